// The calls of the server core into modules that come later on the request road or in
// higher layers, and between the dispatcher and its neighbours (URL mapping, access
// decision, plain files, ServerSupportFunction): each is a function pointer with a
// small default, which the module that provides the step installs (or replaces the
// default of) when it lands. Replace a default rather than adding calls around it.
// Tests install their own facts through the same pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "tnxkova/isapi.h"

struct WorkingSet;
struct HttpRequest;
struct KOVAIsapiReference;
struct HttpClient;

struct ServerHooks {
  // Start-up, with CS_SERVER held: read the shared configuration file and take over
  // the instance's identity; write it with the instance's record.
  void (*ReadConfiguration)(WorkingSet *ws);
  void (*WriteConfiguration)(WorkingSet *ws);
  // Withdraws the record of name (the instance's own KOVAName at an uninstalling
  // shutdown) from the shared configuration file. CS_SERVER is not held.
  void (*WithdrawRecord)(WorkingSet *ws, const char *name);

  // Configure step: reset the user options, read the ini files, read the ACL file.
  void (*ResetUserOptions)(WorkingSet *ws);
  void (*LoadIniFiles)(WorkingSet *ws);
  // Writes the generated ini files from the instance's options (and, on the main port,
  // asks the other instances to reload them). Never called while CS_NAMEDFORM is held.
  void (*SaveIniFiles)(WorkingSet *ws);
  // Applies one option pair and records it when accepted; the answer is not used.
  int (*ConfigureUserOptions)(WorkingSet *ws, const char *key, const char *value);
  // The options code would act on key (the settings form hands it on then).
  bool (*IsKnownOptionKey)(const char *key);
  // Sets the discovery thresholds of every address back to 5; CS_SERVER is held.
  void (*ResetDiscoveryThresholds)(WorkingSet *ws);
  // Recomputes the discovery master of address and runs the management-server
  // notifier, waiting for its end when wait is non-zero. No lock is held.
  void (*BroadcastAndNotifyServer)(WorkingSet *ws, int address, int wait);
  void (*ReadAclFile)(WorkingSet *ws);
  // Builds (configure step) and deletes (shutdown of the main-port instance) the agent
  // configuration.
  void (*BuildAgentConfiguration)(WorkingSet *ws);
  void (*DeleteAgentConfiguration)(WorkingSet *ws);
  // Starts the scheduler thread; 0 or a start-up result.
  int (*StartScheduler)(WorkingSet *ws);
  // Called by a listener right after it set the release-memory-now bit. The default
  // returns the free pools at once and clears the bit, so a burst of requests cannot
  // lock the instance out until the scheduler's next tick.
  void (*ReleaseMemoryNow)(WorkingSet *ws);

  // The accessors of the client behind ClientGetUrl, for the server's own callbacks:
  // the module that installs a client there installs its accessors here with it.
  int (*ClientState)(HttpClient *client);
  int (*ClientStatus)(HttpClient *client);
  void *(*ClientUserObject)(HttpClient *client);

  // Allocates the per-address arrays of the discovery code (all but DiscoverySockets,
  // DiscoveryInterval, DiscoveryGroups, AddressTexts and ManagementServers); 0 or 1
  // (memory).
  int (*AllocateAddressArrays)(WorkingSet *ws);

  // Builds and frees the client TLS context.
  void (*BuildClientSslContext)(WorkingSet *ws);
  void (*FreeClientSslContext)(WorkingSet *ws);
  // Rebuilds the CA file from the trust list, reloads the client TLS context and, on the
  // main port, tells the other instances to reload theirs. No numbered lock but
  // CS_LISTENER may be held.
  void (*InitializeClientSSLContext)(WorkingSet *ws);
  // The server's own GET of url with its time limits in ms (0: the instance's), run on
  // the calling thread; the callback follows the request's states. The default makes
  // no request: it reports state 0 only and answers 0, as a request that found no
  // connection.
  int (*ClientGetUrl)(WorkingSet *ws, const char *url, int connectMs, int waitMs, int (*callback)(HttpClient *),
                      void *object);

  // Registers the built-in extension "/" (with CS_SERVER held); 0 on success.
  int (*RegisterRootExtension)(WorkingSet *ws);
  // Calls every registered extension's TerminateExtension (with CS_SERVER held).
  void (*TerminateExtensions)(WorkingSet *ws);

  // Shutdown: stop the TLS listener; abort the sockets of current requests (with
  // CS_SERVER held); signal the file-search thread.
  void (*StopSslListener)(WorkingSet *ws);
  void (*AbortConnections)(WorkingSet *ws);
  void (*SignalFileSearch)(WorkingSet *ws);

  // Home-page files and old debug files.
  void (*ExamineHomePageFiles)(WorkingSet *ws);
  void (*DeleteOldDebugFiles)(WorkingSet *ws);
  // Removes the user caches unused for seconds; 0 removes every cache directory.
  void (*CleanUserCacheByAge)(WorkingSet *ws, time_t seconds);
  // The next [HomePageFiles] record of the agent's ini file: the file name into value
  // (size bytes) with its mode mask (1 always, 2 when newer, 4 by version); *length is
  // 0 once the section has ended. *cursor starts NULL. Returns value.
  char *(*GetHomePageFileRecord)(WorkingSet *ws, void **cursor, int *length, char *value, int size, int *mode);

  // ---- Request road: beside the dispatcher ----
  // Sets the request's Language.
  void (*SelectRequestLanguage)(HttpRequest *request, KOVAIsapiReference *extension);
  // Maps FullUri under the extension's UrlBase into PATH_TRANSLATED and MappedUrl;
  // answers whether an extension was given. Sets Error 1016 for an over-long path.
  bool (*MapUrlToPath)(HttpRequest *request, KOVAIsapiReference *extension);
  // True when the request may go on; may set *result to 4 or 1015.
  bool (*RestrictAccess)(HttpRequest *request, int *result);
  // Prepares the response for ResponsePath (content type and length, 404, 304); 0.
  int (*ProcessHttpFile)(HttpRequest *request);
  // The fourth callback of the control block.
  BOOL (*ServerSupportFunction)(HCONN connection, DWORD code, void *buffer, DWORD *size, void *dataType);

  // ---- Request road: above the server core ----
  // Establishes the request's user (session, token, user id and group).
  void (*UpdateUserToken)(HttpRequest *request);
  // Turns the request's anonymous session into a login in progress; false when it had
  // none or another user. Takes CS_TOKENS: never called while CS_NAMEDFORM is held.
  bool (*SetLoginInProgress)(HttpRequest *request);
  // The request's single-login parameters (SsoSteParameters), allocated per request.
  void (*AllocateSsoSteParameters)(HttpRequest *request);
  // The secure-task request "/PROXY/STE": recognise, validate, rewrite, give its user.
  bool (*IsSteRequest)(HttpRequest *request);
  bool (*ValidateSsoSteRequest)(HttpRequest *request);
  void (*RewriteSteRequest)(HttpRequest *request);
  void (*GenerateSSOSTEUserToken)(HttpRequest *request);
  // A parameter of the validated task request ("ZR", "UN", "UA"); never NULL.
  const char *(*SteParameter)(HttpRequest *request, const char *name);
  // The page engine: interprets the form at path and leaves its output as the file
  // to send (path is updated in place, at least 260 bytes). 0 on success.
  int (*ProcessHtmlForm)(EXTENSION_CONTROL_BLOCK *ecb, DWORD mode, int search, char *path, void *arguments);
  // Closes every managed file that belongs to the request; called under CS_FORM.
  void (*CloseManagedFiles)(HttpRequest *request);
  // The user's cache directory for the request's extension, with its trailing '/',
  // created; out holds at least 260 bytes. 0 on success.
  int (*MakeExtensionCachePath)(EXTENSION_CONTROL_BLOCK *ecb, char *out);
  // Remembers a file to delete when the request ends; DeleteTempFiles deletes and
  // forgets every one of them.
  int (*PushTempFile)(HttpRequest *request, const char *path);
  void (*DeleteTempFiles)(HttpRequest *request);
  // The session's user name and group for the access log; "" when there is none.
  void (*SessionUserAndGroup)(HttpRequest *request, const char **user, const char **group);
  // A value option of the instance (ForceBadPostFailure) is on.
  bool (*IsOptionEnabled)(WorkingSet *ws, const char *name);
  // The built-in /Proxy procedure, bound to an "OPTIONS *" extension without its own.
  DWORD (*GenericProxyServer)(EXTENSION_CONTROL_BLOCK *ecb);
  // The server's own pages: the canned page of status (413, 403, 500), a page text
  // with a user tag table, and the built-in response page showing message (kept by
  // pointer until the response is written). Each answers 1 / TRUE once sent.
  int (*SendStatusPage)(EXTENSION_CONTROL_BLOCK *ecb, int status);
  BOOL (*SendFormPage)(EXTENSION_CONTROL_BLOCK *ecb, void *userTable, const char *pageText);
  BOOL (*SendResponsePage)(EXTENSION_CONTROL_BLOCK *ecb, void *userTable, const char *message);
  // Fetches a tag or translation from the instance on port with requestLine; path (at
  // least 260 bytes) receives the fetched file, already on the request's temporary-file
  // stack. The HTTP status, 0 when nothing could be fetched.
  int (*FetchTagFile)(EXTENSION_CONTROL_BLOCK *ecb, int port, const char *requestLine, char *path);

  // ---- Values the page engine's tags show, kept by higher layers ----
  // Each copies under its owner's lock into the caller's buffer; none is called with a
  // numbered lock held.
  // The request's security-token cookie value into buffer (size bytes); "" when none.
  void (*SessionCookie)(HttpRequest *request, char *buffer, size_t size);
  bool (*IsLocalAdministrator)(HttpRequest *request);
  // The stored hash (33 bytes) of the record named name exactly; false without one.
  // Touches no session.
  bool (*StoredPasswordHash)(WorkingSet *ws, const char *name, char *hash);
  // The first record of the group "administrator" has a password hash.
  bool (*AdministratorHashSet)(WorkingSet *ws);
  // The option texts TrustMode and ZRNameList, and KeyExpirationMins.
  void (*CopyTrustMode)(char *buffer, size_t size);
  void (*CopyZRNameList)(char *buffer, size_t size);
  int (*KeyExpirationMins)();
  // -1 when no flag option row (server, then logging) has exactly name, else 0 or 1.
  int (*FlagOptionState)(WorkingSet *ws, const char *name);
  // Up to maxPairs {low, high} pairs (network byte order) of the IP set of role
  // (0 administrator, 1 operator, 2 user) and kind; the set's count.
  int (*CopyIpRangePairs)(WorkingSet *ws, int role, bool include, uint32_t *pairs, int maxPairs);
  // Calls row once per trusted certificate, in list order, with its stored path and CN;
  // row only copies.
  void (*ForEachTrustListRow)(WorkingSet *ws, void (*row)(void *context, const char *path, const char *cn),
                              void *context);
  // Reads a navigation file whole: a NUL-ended text in ws's memory (freed with
  // TnxKovaFreeMemory), or NULL when it cannot be read.
  char *(*ReadNavigationFile)(WorkingSet *ws, const char *path);
};

// The hooks in force; tests may replace single entries and restore them.
extern ServerHooks TnxKovaServerHooks;
// The empty defaults, for restoring.
extern const ServerHooks kDefaultServerHooks;

// Higher folders fill their entries of these tables with an installer that a static
// registrar of their own adds here; the first start-up of the process runs every
// installer once, in the order added, right after the platform hooks. The list needs
// no constructor, so registrars may run in any order of static initialisation.
using TnxKovaHookInstaller = void (*)();
// False when the list is full (it holds 16).
bool TnxKovaAddHookInstaller(TnxKovaHookInstaller installer);
void TnxKovaRunHookInstallers();
