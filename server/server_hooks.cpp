// The empty defaults of the life cycle's calls into later modules.
#include "server/server_hooks.h"

#include "foundation/foundation.h"

#include "server/cache_cleanup.h"
#include "server/config_file.h"
#include "server/extension_registry.h"
#include "server/homepage_check.h"
#include "server/http_request.h"
#include "server/listener.h"
#include "server/access_restriction.h"
#include "server/plain_file.h"
#include "server/scheduler.h"
#include "server/request_hook_defaults.h"
#include "server/working_set.h"
#include "server/support_function.h"
#include "server/url_mapping.h"

#include <atomic>

namespace {

// Keeps the table of function pointers through which the server core reaches its other modules,
// filled so that each entry can be called before a module has put its own step there. Some entries
// lead to working functions of the core; others lead to small functions here that do nothing or
// answer with zero, false or empty text. Modules add installers to a fixed array of atomic slots,
// and TnxKovaRunHookInstallers calls them so that they can overwrite entries of the live table. An
// installer added after that run is not called by it.
constexpr int kMaxHookInstallers = 16;
constinit std::atomic<TnxKovaHookInstaller> g_installers[kMaxHookInstallers] = {};
// Counts slots handed out, not slots filled: the number goes up before the pointer is stored.
constinit std::atomic<int> g_installer_count{0};

// The pools are released before CS_SERVER is taken, so the release does not run under that lock
// and the bit stays set until it is done. The lock covers the read, mask and write of Flags, which
// also holds other bits.
void ReleaseFreePoolsNow(WorkingSet *ws) {
  TnxKovaReleaseMemoryPool(-1, "server", __LINE__);
  OSCriticalSection(CS_SERVER, "server", __LINE__);
  ws->Flags &= ~static_cast<uint32_t>(WS_RELEASE_MEMORY);
  OSEndCriticalSection(CS_SERVER, "server", __LINE__);
}

void NoStep(WorkingSet *) {}

// The client of the default: created, never connected.
struct UnconnectedClient {
  void *Object;
};
// The client lives on this stack frame, so a callback may use the pointer only until it returns.
// ClientState and ClientStatus answer 0 for it, and ClientUserObject gives back the object passed
// in here. The casts fit only these accessors, so replace ClientGetUrl and the three accessors
// together.
int ReportNoConnection(WorkingSet *, const char *, int, int, int (*callback)(HttpClient *), void *object) {
  UnconnectedClient client{object};
  if (callback) callback(reinterpret_cast<HttpClient *>(&client));
  return 0;
}
int UnconnectedState(HttpClient *) { return 0; }
int UnconnectedStatus(HttpClient *) { return 0; }
void *UnconnectedObject(HttpClient *client) {
  return client ? reinterpret_cast<UnconnectedClient *>(client)->Object : nullptr;
}
int NoOption(WorkingSet *, const char *, const char *) { return 0; }
bool NoOptionKey(const char *) { return false; }
void WithdrawRecord(WorkingSet *ws, const char *name) { TnxKovaDeleteConfigurationRecord(ws, name); }
int NoArrays(WorkingSet *) { return 0; }
void NoNotification(WorkingSet *, int, int) {}
bool NoLoginInProgress(HttpRequest *) { return false; }
// The first call already reports length 0, the sign for the end of the section, so a loop over the
// records stops without a pass. The size test keeps the NUL out of a buffer of no bytes.
char *NoHomePageFileRecord(WorkingSet *, void **, int *length, char *value, int size, int *mode) {
  if (length) *length = 0;
  if (value && size > 0) value[0] = '\0';
  if (mode) *mode = 0;
  return value;
}

}  // namespace

// Entries must stand in the order in which ServerHooks declares them. A member left out here would
// become a null pointer, and callers such as TnxKovaRunDeferredSettingsSteps call without a test.
const ServerHooks kDefaultServerHooks = {
    .ReadConfiguration = TnxKovaTakeOverConfiguration,
    .WriteConfiguration = TnxKovaRunConfigurationPass,
    .WithdrawRecord = WithdrawRecord,
    .ResetUserOptions = NoStep,
    .LoadIniFiles = NoStep,
    .SaveIniFiles = NoStep,
    .ConfigureUserOptions = NoOption,
    .IsKnownOptionKey = NoOptionKey,
    .ResetDiscoveryThresholds = NoStep,
    .BroadcastAndNotifyServer = NoNotification,
    .ReadAclFile = NoStep,
    .BuildAgentConfiguration = NoStep,
    .DeleteAgentConfiguration = NoStep,
    .StartScheduler = StartScheduler,
    .ReleaseMemoryNow = ReleaseFreePoolsNow,
    .ClientState = UnconnectedState,
    .ClientStatus = UnconnectedStatus,
    .ClientUserObject = UnconnectedObject,
    .AllocateAddressArrays = NoArrays,
    .BuildClientSslContext = NoStep,
    .FreeClientSslContext = NoStep,
    .InitializeClientSSLContext = NoStep,
    .ClientGetUrl = ReportNoConnection,
    .RegisterRootExtension = TnxKovaRegisterRootExtension,
    .TerminateExtensions = TnxKovaTerminateExtensions,
    .StopSslListener = StopSSLServerListener,
    .AbortConnections = TnxKovaAbortConnections,
    .SignalFileSearch = NoStep,
    .ExamineHomePageFiles = ExamineHomePageFiles,
    .DeleteOldDebugFiles = DeleteOldDebugFiles,
    .CleanUserCacheByAge = CleanUserCacheByAge,
    .GetHomePageFileRecord = NoHomePageFileRecord,
    .SelectRequestLanguage = SelectRequestLanguage,
    .MapUrlToPath = TnxKovaMapUrlToPath,
    .RestrictAccess = TnxKovaRestrictAccess,
    .ProcessHttpFile = ProcessHttpFile,
    .ServerSupportFunction = ServerSupportFunction,
    .UpdateUserToken = DefaultUpdateUserToken,
    .SetLoginInProgress = NoLoginInProgress,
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
    .SendStatusPage = DefaultSendStatusPage,
    .SendFormPage = DefaultSendFormPage,
    .SendResponsePage = DefaultSendResponsePage,
    .FetchTagFile = DefaultFetchTagFile,
    .SessionCookie = DefaultSessionCookie,
    .IsLocalAdministrator = DefaultIsLocalAdministrator,
    .StoredPasswordHash = DefaultStoredPasswordHash,
    .AdministratorHashSet = DefaultAdministratorHashSet,
    .CopyTrustMode = DefaultCopyTrustMode,
    .CopyZRNameList = DefaultCopyZRNameList,
    .KeyExpirationMins = DefaultKeyExpirationMins,
    .FlagOptionState = DefaultFlagOptionState,
    .CopyIpRangePairs = DefaultCopyIpRangePairs,
    .ForEachTrustListRow = DefaultForEachTrustListRow,
    .ReadNavigationFile = DefaultReadNavigationFile,
};

ServerHooks TnxKovaServerHooks = kDefaultServerHooks;

bool TnxKovaAddHookInstaller(TnxKovaHookInstaller installer) {
  if (!installer) return false;
  // The slot is reserved in one atomic step, so two callers cannot get the same one. With 16
  // installers added, the next caller gets slot 16, gives the count back and answers false.
  const int slot = g_installer_count.fetch_add(1);
  if (slot >= kMaxHookInstallers) {
    g_installer_count.fetch_sub(1);
    return false;
  }
  g_installers[slot].store(installer);
  return true;
}

void TnxKovaRunHookInstallers() {
  const int count = g_installer_count.load();
  // The second bound matters while a refused caller has raised the count past 16 for a moment.
  for (int i = 0; i < count && i < kMaxHookInstallers; ++i) {
    // A slot that is counted but not yet stored reads as null and is skipped.
    if (TnxKovaHookInstaller installer = g_installers[i].load()) installer();
  }
}
