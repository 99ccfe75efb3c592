// The empty defaults of the life cycle's calls into later modules.
#include "server/server_hooks.h"

#include "server/http_request.h"
#include "server/listener.h"
#include "server/request_hook_defaults.h"

namespace {

void NoStep(WorkingSet *) {}
void NoWithdrawal(WorkingSet *, const char *) {}
int NoThread(WorkingSet *) { return 0; }
int NoArrays(WorkingSet *) { return 0; }
// Until the extension registry lands there is nothing to register; the instance still
// counts as needing registration with the main-port instance.
int NoRootExtension(WorkingSet *) { return 0; }

}  // namespace

const ServerHooks kDefaultServerHooks = {
    .ReadConfiguration = NoStep,
    .WriteConfiguration = NoStep,
    .WithdrawRecord = NoWithdrawal,
    .ResetUserOptions = NoStep,
    .LoadIniFiles = NoStep,
    .ReadAclFile = NoStep,
    .BuildAgentConfiguration = NoStep,
    .DeleteAgentConfiguration = NoStep,
    .StartScheduler = NoThread,
    .AllocateAddressArrays = NoArrays,
    .BuildClientSslContext = NoStep,
    .FreeClientSslContext = NoStep,
    .RegisterRootExtension = NoRootExtension,
    .TerminateExtensions = NoStep,
    .StopSslListener = StopSSLServerListener,
    .AbortConnections = TnxKovaAbortConnections,
    .SignalFileSearch = NoStep,
    .ExamineHomePageFiles = NoStep,
    .DeleteOldDebugFiles = NoStep,
    .SelectRequestLanguage = DefaultSelectRequestLanguage,
    .MapUrlToPath = DefaultMapUrlToPath,
    .RestrictAccess = DefaultRestrictAccess,
    .ProcessHttpFile = DefaultProcessHttpFile,
    .ServerSupportFunction = DefaultServerSupportFunction,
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
