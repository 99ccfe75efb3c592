// Installs the agents folder's entries: the built-in extension's procedure and record,
// the agent configuration's build and release, and the forwarder of requests to other
// instances.
#include "agents/agents.h"

#include "agents/agent_config.h"
#include "agents/forwarding.h"
#include "agents/proxy_extension.h"
#include "server/extension_registry.h"
#include "server/server_hooks.h"
#include "services/services.h"

void InstallProxyExtensionHooks() {
  g_TnxKovaGenericProxyServer = TnxKovaGenericProxyServer;
  TnxKovaServerHooks.RegisterRootExtension = RegisterProxyRootExtension;
}

void InstallAgentHooks() {
  InstallProxyExtensionHooks();
  TnxKovaServerHooks.BuildAgentConfiguration = SetupAgentConfiguration;
  TnxKovaServerHooks.DeleteAgentConfiguration = DeleteAgentConfiguration;
  g_TnxKovaSetupProxy = TnxKovaSetupProxy;
}

namespace {
const bool g_registered = TnxKovaAddHookInstaller(InstallAgentHooks);
}  // namespace
