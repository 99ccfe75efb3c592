// The empty defaults of the life cycle's calls into later modules.
#include "server/server_hooks.h"

#include "server/config_file.h"
#include "server/extension_registry.h"

namespace {

void NoStep(WorkingSet *) {}
void WithdrawRecord(WorkingSet *ws, const char *name) { TnxKovaDeleteConfigurationRecord(ws, name); }
int NoThread(WorkingSet *) { return 0; }
int NoArrays(WorkingSet *) { return 0; }

}  // namespace

const ServerHooks kDefaultServerHooks = {
    .ReadConfiguration = TnxKovaTakeOverConfiguration,
    .WriteConfiguration = TnxKovaRunConfigurationPass,
    .WithdrawRecord = WithdrawRecord,
    .ResetUserOptions = NoStep,
    .LoadIniFiles = NoStep,
    .ReadAclFile = NoStep,
    .BuildAgentConfiguration = NoStep,
    .DeleteAgentConfiguration = NoStep,
    .StartScheduler = NoThread,
    .AllocateAddressArrays = NoArrays,
    .BuildClientSslContext = NoStep,
    .FreeClientSslContext = NoStep,
    .RegisterRootExtension = TnxKovaRegisterRootExtension,
    .TerminateExtensions = TnxKovaTerminateExtensions,
    .StopSslListener = NoStep,
    .AbortConnections = NoStep,
    .SignalFileSearch = NoStep,
    .ExamineHomePageFiles = NoStep,
    .DeleteOldDebugFiles = NoStep,
};

ServerHooks TnxKovaServerHooks = kDefaultServerHooks;
