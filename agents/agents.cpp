// Installs the agents folder's entries: the agent configuration's build and release.
#include "agents/agents.h"

#include "agents/agent_config.h"
#include "server/server_hooks.h"

void InstallAgentHooks() {
  TnxKovaServerHooks.BuildAgentConfiguration = SetupAgentConfiguration;
  TnxKovaServerHooks.DeleteAgentConfiguration = DeleteAgentConfiguration;
}

namespace {
const bool g_registered = TnxKovaAddHookInstaller(InstallAgentHooks);
}  // namespace
