// The empty defaults of the life cycle's calls into later modules.
#include "server/server_hooks.h"

#include "foundation/foundation.h"

#include "server/config_file.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/listener.h"
#include "server/access_restriction.h"
#include "server/plain_file.h"
#include "server/request_hook_defaults.h"
#include "server/working_set.h"
#include "server/support_function.h"
#include "server/url_mapping.h"

namespace {

void ReleaseFreePoolsNow(WorkingSet *ws) {
  TnxKovaReleaseMemoryPool(-1, "server", __LINE__);
  OSCriticalSection(CS_SERVER, "server", __LINE__);
  ws->Flags &= ~static_cast<uint32_t>(WS_RELEASE_MEMORY);
  OSEndCriticalSection(CS_SERVER, "server", __LINE__);
}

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
    .ReleaseMemoryNow = ReleaseFreePoolsNow,
    .AllocateAddressArrays = NoArrays,
    .BuildClientSslContext = NoStep,
    .FreeClientSslContext = NoStep,
    .RegisterRootExtension = TnxKovaRegisterRootExtension,
    .TerminateExtensions = TnxKovaTerminateExtensions,
    .StopSslListener = StopSSLServerListener,
    .AbortConnections = TnxKovaAbortConnections,
    .SignalFileSearch = NoStep,
    .ExamineHomePageFiles = NoStep,
    .DeleteOldDebugFiles = NoStep,
    .SelectRequestLanguage = SelectRequestLanguage,
    .MapUrlToPath = TnxKovaMapUrlToPath,
    .RestrictAccess = TnxKovaRestrictAccess,
    .ProcessHttpFile = ProcessHttpFile,
    .ServerSupportFunction = ServerSupportFunction,
    .UpdateUserToken = DefaultUpdateUserToken,
    .AllocateSsoSteParameters = DefaultAllocateSsoSteParameters,
    .IsSteRequest = DefaultIsSteRequest,
    .ValidateSsoSteRequest = DefaultValidateSsoSteRequest,
    .RewriteSteRequest = DefaultRewriteSteRequest,
    .GenerateSSOSTEUserToken = DefaultGenerateSSOSTEUserToken,
    .SteParameter = DefaultSteParameter,
    .ProcessHtmlForm = DefaultProcessHtmlForm,
    .CloseManagedFiles = DefaultCloseManagedFiles,
    .MakeExtensionCachePath = DefaultMakeExtensionCachePath,
    .PushTempFile = DefaultPushTempFile,
    .DeleteTempFiles = DefaultDeleteTempFiles,
    .SessionUserAndGroup = DefaultSessionUserAndGroup,
    .IsOptionEnabled = DefaultIsOptionEnabled,
    .GenericProxyServer = DefaultGenericProxyServer,
};

ServerHooks TnxKovaServerHooks = kDefaultServerHooks;
