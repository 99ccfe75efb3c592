// Installs the agents folder's entries: the built-in extension's procedure and record,
// and the agent configuration's build and release.
#include "agents/agents.h"

#include "agents/agent_config.h"
#include "agents/proxy_extension.h"
#include "server/extension_registry.h"
#include "server/server_hooks.h"

void InstallProxyExtensionHooks() {
  g_TnxKovaGenericProxyServer = TnxKovaGenericProxyServer;
  TnxKovaServerHooks.RegisterRootExtension = RegisterProxyRootExtension;
}

void InstallAgentHooks() {
  InstallProxyExtensionHooks();
  TnxKovaServerHooks.BuildAgentConfiguration = SetupAgentConfiguration;
  TnxKovaServerHooks.DeleteAgentConfiguration = DeleteAgentConfiguration;
}

namespace {
const bool g_registered = TnxKovaAddHookInstaller(InstallAgentHooks);
}  // namespace
