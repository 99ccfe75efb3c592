// The administrator's certificate pages and the installer of the trust entries.
#include "agents/cert_pages.h"

#include "agents/agent_configuration.h"
#include "agents/trust_refresh.h"
#include "server/server_hooks.h"

void InstallCertPageHooks() {
  TnxKovaServerHooks.BuildAgentConfiguration = BuildAgentConfiguration;
  TnxKovaServerHooks.DeleteAgentConfiguration = DeleteAgentConfiguration;
  TnxKovaServerHooks.InitializeClientSSLContext = InitializeClientSSLContext;
}

namespace {
const bool g_registered = TnxKovaAddHookInstaller(InstallCertPageHooks);
}  // namespace
