// The built-in extension "/": its entry points, its registration record, and the route
// table of its procedure with the handlers of the server's own pages and operations.
#include "agents/proxy_extension.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "agents/cert_pages.h"
#include "agents/cim_provider.h"
#include "agents/forwarding.h"
#include "foundation/debug.h"
#include "foundation/foundation.h"
#include "foundation/text_escape.h"
#include "pages/form_data.h"
#include "pages/page_search.h"
#include "pages/settings_form.h"
#include "security/login_pages.h"
#include "security/sessions.h"
#include "security/sso_ste.h"
#include "server/cache_delete.h"
#include "server/certificate_pages.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/instance_requests.h"
#include "server/mapping_hooks.h"
#include "server/same_origin.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "services/http_client.h"

namespace {

// Serves the requests that reach the built-in extension "/". TnxKovaGenericProxyServer fills a
// ProxyCall, and FindProxyRoute picks a handler from kRoutes; a path without a route goes to
// Forward. The field work ties the parts together: a handler that leaves a path there with a
// success result has that page sent at the end of the call, while one that answers by itself must
// empty it. RegisterProxyRootExtension gives the registry the entry points and the properties
// whose rights Granted asks for by name.
constexpr const char *kLabel = "proxy";
constexpr DWORD kBothRights = 0x80000003u;
constexpr const char kNotResponding[] =
    "<B>%s</B> <!=NotResponding>is not responding.<!/NotResponding> <!=TryAgain>Try again later.<!/TryAgain>";
constexpr const char kPurgeUnknown[] = "<P><B><!=PurgeUnknown>Unknown option<!/PurgeUnknown> '%s'</B>";

void SendResponse(ProxyCall &call, const char *message) {
  TnxKovaServerHooks.SendResponsePage(call.ecb, nullptr, message);
}
// Whether this instance is not the one on the main port: its whole port word, flag bits
// included, differs from the main port.
bool NotOnMainPort(const WorkingSet *ws) { return ws->Port.load() != static_cast<uint32_t>(ws->WBEMPort); }

std::string ExtensionBase(const WorkingSet *ws) {
  // The copy is bounded by the array's size, so a base that fills the array without a NUL is still
  // read correctly.
  if (!ws->Parameters) return std::string();
  return std::string(ws->Parameters->ExtensionBase, strnlen(ws->Parameters->ExtensionBase, sizeof ws->Parameters->ExtensionBase));
}

void SetWork(ProxyCall &call, const char *page) {
  snprintf(call.work, sizeof call.work, "%s/%s", ExtensionBase(call.ws).c_str(), page);
}

BOOL Redirect(ProxyCall &call, const char *location) {
  DWORD size = static_cast<DWORD>(strlen(location));
  return call.ecb->ServerSupportFunction(call.ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP,
                                         const_cast<char *>(location), &size, nullptr);
}

// The rights of the built-in record's property name: true when both are granted.
bool Granted(ProxyCall &call, const char *property) {
  // Starting from 0 means that a check which writes nothing counts as a refusal. The whole mask
  // must match, so one right alone is not enough.
  DWORD rights = 0;
  call.ecb->ServerSupportFunction(call.ecb->ConnID, HSE_REQ_CHECK_SECURITY, const_cast<char *>(property), nullptr,
                                  &rights);
  return rights == kBothRights;
}

// The operations that change the server act only on requests that no other site made.
bool RefusedCrossSite(ProxyCall &call) {
  // True means the 403 has already been sent, so the caller must stop without sending a second
  // answer. Callers empty work beforehand, which keeps the end of the call from adding a page.
  if (IsSameOriginRequest(call.request)) return false;
  call.ecb->dwHttpStatusCode = 403;
  SendEmptyResponse(call);
  return true;
}

// ---- Routes ----

DWORD ServerPage(ProxyCall &call, const char *page) {
  SetWork(call, page);
  return HSE_STATUS_SUCCESS;
}

// The settings pages apply their form data before they are shown.
DWORD SettingsPage(ProxyCall &call, const char *page) {
  // The form is applied while work still holds the path mapped for this request; SetWork then
  // replaces it with the page to show. The page is sent only if this result is HSE_STATUS_SUCCESS.
  const DWORD result = static_cast<DWORD>(SetObjectWorkingSet(call.ecb, GetFormData(call.ecb), call.work));
  SetWork(call, page);
  return result;
}

DWORD LoginPage(ProxyCall &call) {
  // The length is checked first, so a refused request applies nothing.
  const char *query = call.ecb->lpszQueryString;
  if (query && strlen(query) > 259) {
    call.work[0] = '\0';
    call.ecb->dwHttpStatusCode = 400;
    SendEmptyResponse(call);
    return HSE_STATUS_SUCCESS;
  }
  return SettingsPage(call, "tnxlogin.htm");
}
DWORD OptionsPage(ProxyCall &call) { return SettingsPage(call, "tnxopts.htm"); }
DWORD DevicePage(ProxyCall &call) { return SettingsPage(call, "tnxdev.htm"); }

DWORD Logout(ProxyCall &call) {
  // The session is reset first, and then the flags decide where the now anonymous client goes: to
  // the home page if anonymous access is on, or if the client is local and local anonymous access
  // is enabled; otherwise to the login page.
  ResetSessionToAnonymous(call.request);
  const uint32_t flags = call.ws->Flags.load();
  const bool anonymous = !(flags & OPTION_ANONYMOUS_ACCESS_OFF);
  const bool local = (flags & OPTION_LOCAL_ACCESS_ENABLED) && (flags & OPTION_LOCAL_ACCESS_ANONYMOUS) &&
                     TnxKovaMappingHooks.IsLocalClient(call.request);
  if (anonymous || local) return ServerPage(call, "default.htm");
  call.work[0] = '\0';
  Redirect(call, "/tnxlogin.htm?redirecturl=");
  return HSE_STATUS_SUCCESS;
}

DWORD ConfigUi(ProxyCall &call) {
  call.work[0] = '\0';
  Redirect(call, "/?chppath=settings::http%20server&chppage=options");
  return HSE_STATUS_SUCCESS;
}

DWORD SslLogin(ProxyCall &call) {
  call.work[0] = '\0';
  return ProcessSSLLogin(call.ecb);
}
DWORD SslPwdChange(ProxyCall &call) {
  call.work[0] = '\0';
  return ProcessSSLPwdChange(call.ecb);
}

DWORD ResetClientCAs(ProxyCall &call) {
  call.work[0] = '\0';
  if (NotOnMainPort(call.ws)) TnxKovaServerHooks.InitializeClientSSLContext(call.ws);
  return 200;
}

DWORD ReloadIniFile(ProxyCall &call) {
  call.work[0] = '\0';
  // The main port's instance writes the generated files and sends this request to the others, so
  // it has nothing to load itself. It answers with the same 200.
  if (NotOnMainPort(call.ws)) TnxKovaServerHooks.LoadIniFiles(call.ws);
  return 200;
}

DWORD Reconnect(ProxyCall &call) {
  call.work[0] = '\0';
  // ReconnectResult sets the status only when it refuses; 0 leaves the control block's status code
  // as it was.
  DWORD status = 0;
  const DWORD result = ReconnectResult(call.ws, FormOf(call), &status);
  if (status) call.ecb->dwHttpStatusCode = status;
  SendEmptyResponse(call);
  return result;
}

// The origin is checked before the right, so a cross-site request gets its 403 whatever rights the
// user has. The message goes out before the result is returned, because that result is what tells
// the server to shut down.
DWORD Shutdown(ProxyCall &call, const char *message, DWORD result) {
  call.work[0] = '\0';
  if (RefusedCrossSite(call)) return HSE_STATUS_SUCCESS;
  if (!Granted(call, "Shutdown")) return HSE_STATUS_AUTHORIZATION;
  SendResponse(call, message);
  return result;
}
DWORD ShutdownHttp(ProxyCall &call) {
  return Shutdown(call, "<P><B><!=ShutdownServer>Shutdown HTTP Server<!/ShutdownServer></B>", HSE_STATUS_SHUTDOWN_HTTP);
}
DWORD ShutdownProxy(ProxyCall &call) {
  return Shutdown(call, "<P><B><!=ShutdownProxy>Shutdown HTTP Proxy<!/ShutdownProxy></B>", HSE_STATUS_SHUTDOWN_PROXY);
}

DWORD Registration(ProxyCall &call) {
  call.work[0] = '\0';
  call.ecb->ServerSupportFunction(call.ecb->ConnID, HSE_REQ_ISAPI_REGISTRATION, nullptr, nullptr, nullptr);
  SendEmptyResponse(call);
  return HSE_STATUS_SUCCESS;
}

DWORD CertificateRequest(ProxyCall &call) {
  call.work[0] = '\0';
  CertificateRequestPage(call.ecb);
  return HSE_STATUS_SUCCESS;
}
DWORD CertificateImport(ProxyCall &call) {
  call.work[0] = '\0';
  CertificateImportPage(call.ecb);
  return HSE_STATUS_SUCCESS;
}

// The trusted-certificate actions of the options page. The query goes on undecoded:
// the page splits it into its pairs first and decodes each value, so an encoded '&'
// stays inside its value.
DWORD TrustedCertificateForm(ProxyCall &call) {
  call.work[0] = '\0';
  const char *query = call.ecb->lpszQueryString ? call.ecb->lpszQueryString : "";
  // The longest query that passes has 258 characters.
  if (strlen(query) >= 259) {
    call.ecb->dwHttpStatusCode = 400;
    SendEmptyResponse(call);
    return HSE_STATUS_SUCCESS;
  }
  return ProcessZRCertForm(call.ecb, query);
}

DWORD AddTrustedCertificate(ProxyCall &call) {
  call.work[0] = '\0';
  AddZRCertPost(call.ecb);
  return HSE_STATUS_SUCCESS;
}

DWORD LogFile(ProxyCall &call) { return ServerPage(call, "logfile.htm"); }

DWORD Cimom(ProxyCall &call) {
  // Non-zero means the request needs no page from here. On 0 work keeps the mapped path, which is
  // sent at the end of the call.
  if (ProcessProxyCimomRequest(call.ecb) != 0) call.work[0] = '\0';
  return HSE_STATUS_SUCCESS;
}

DWORD GetKey(ProxyCall &call) {
  call.work[0] = '\0';
  char text[16];
  // The answer is the current time in seconds; a 32-bit number has at most ten digits, which fit
  // with the NUL.
  snprintf(text, sizeof text, "%u", static_cast<unsigned>(time(nullptr)));
  TnxKovaServerHooks.SendFormPage(call.ecb, nullptr, text);
  return HSE_STATUS_SUCCESS;
}

DWORD SingleLogin(ProxyCall &call) {
  call.work[0] = '\0';
  return ProcessSingleLogin(call.ecb);
}

DWORD ActiveDiscovery(ProxyCall &call) {
  call.work[0] = '\0';
  if (DebugCategory(DEBUG_BASIC)) DebugOutput("ActiveDiscovery: %s\n", FormOf(call));
  SendEmptyResponse(call);
  return HSE_STATUS_SUCCESS;
}

DWORD Version(ProxyCall &call) {
  call.work[0] = '\0';
  SendEmptyResponse(call);
  return HSE_STATUS_SUCCESS;
}

DWORD Verify(ProxyCall &call) {
  call.work[0] = '\0';
  const char *form = FormOf(call);
  const char *own = call.ws->Parameters ? call.ws->Parameters->KOVAName : "";
  // The key is matched without case but the name exactly and to its end: for an instance named
  // "alpha", "name=alpha" gives 200, while "Name=Alpha" and "Name=alpha2" give 404. An instance
  // without Parameters has the empty name.
  const bool same = FormBeginsWith(form, "Name=") && strcmp(form + 5, own) == 0;
  call.ecb->dwHttpStatusCode = same ? 200 : 404;
  if (DebugCategory(DEBUG_CONFIGURATION))
    DebugOutput("TnxKovaGenericProxyServer[%d]: %s %c= %s\n", call.request ? call.request->LogSocket : 0,
                FormBeginsWith(form, "Name=") ? form + 5 : form, same ? '=' : '!', own);
  SendEmptyResponse(call);
  // No numbered lock is held here.
  if (NotOnMainPort(call.ws)) RequestMainPortReconnect(call.ws);
  return HSE_STATUS_SUCCESS;
}

DWORD StatusDetail(ProxyCall &call) {
  call.work[0] = '\0';
  SendStatusDetail(call.ecb);
  return HSE_STATUS_SUCCESS;
}

DWORD StatusReport(ProxyCall &call) {
  call.work[0] = '\0';
  const char *form = FormOf(call);
  if (FormBeginsWith(form, "Type=summary")) {
    SendStatusSummary(call.ecb);
  } else if (FormBeginsWith(form, "Type=detail")) {
    SendStatusDetail(call.ecb);
  } else {
    SendEmptyResponse(call);
  }
  return HSE_STATUS_SUCCESS;
}

DWORD Purge(ProxyCall &call) {
  call.work[0] = '\0';
  if (RefusedCrossSite(call)) return HSE_STATUS_SUCCESS;
  const std::string form = FormOf(call);
  // The echo is escaped: the message is read again as a page text.
  std::string message;
  {
    const std::string echo = EscapeHtmlText(form);
    // The size of the format counts its NUL and the two characters of "%s", so the buffer always
    // exceeds the filled text. This message stands unless a branch below recognises the option and
    // replaces it.
    std::string text(sizeof kPurgeUnknown + echo.size(), '\0');
    snprintf(text.data(), text.size(), kPurgeUnknown, echo.c_str());
    // Assigning from c_str stops at the first NUL, which drops the unused tail of the buffer.
    message = text.c_str();
  }
  if (FormBeginsWith(form.c_str(), "User=Current")) {
    // No Purge right is asked for here, since only the requesting user's own entry is named. The
    // branches that reach beyond it check the right first.
    RemoveSessionCache(call.ws, call.request ? call.request->UserId : 0);
    message = "<P><B><!=PurgeUser>Purge USER<!.StringHttpRequest=UserId> complete<!/PurgeUser></B>";
  } else if (FormBeginsWith(form.c_str(), "User=All")) {
    if (!Granted(call, "Purge")) return HSE_STATUS_AUTHORIZATION;
    TnxKovaServerHooks.CleanUserCacheByAge(call.ws, 0);
    message = "<P><B><!=PurgeAll>Purge all complete<!/PurgeAll></B>";
  } else if (FormBeginsWith(form.c_str(), "Extension=") && form.size() - 10 < 259) {
    // One leading '/' goes, as at a withdrawal; an empty rest names no extension.
    std::string name = form.substr(10);
    // "Extension=/tools" purges "tools". An empty rest, or a name of 259 characters or more,
    // purges nothing and gets the unknown-option message.
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    if (!name.empty()) {
      if (!Granted(call, "Purge")) return HSE_STATUS_AUTHORIZATION;
      DeleteUserCache(call.ws, name.c_str());
      message = "<P><B><!=PurgeAll>Purge complete<!/PurgeAll></B>";
    }
  }
  SendResponse(call, message.c_str());
  return HSE_STATUS_SUCCESS;
}

DWORD AbsoluteUrl(ProxyCall &call) {
  call.work[0] = '\0';
  // The request ends with an error and no page: an absolute URL is not fetched on the client's
  // behalf.
  return HSE_STATUS_ERROR;
}

// Every other path: an extension of another instance is its owner's to serve; this
// instance's own pages are sent from their mapped path at the end of the call.
DWORD Forward(ProxyCall &call) {
  if (call.request == nullptr) return HSE_STATUS_SUCCESS;
  // The result can be ignored: if the step answered, it has emptied work, and if not, the mapped
  // path in work is still there to be sent.
  ForwardingStep(call, TnxKovaClientConnectExtension(call.request));
  return HSE_STATUS_SUCCESS;
}

// Scanned from the top without regard to case, and the first match wins, so a new prefix route
// (true) must stand below every exact path it would cover. A path that matches no row is treated
// as an extension or a page. Each handler has to follow the rule for work, either leaving a page
// path or emptying it.
const ProxyRoute kRoutes[] = {
    {"/tnxlogin.htm", false, LoginPage},
    {"/tnxopts.htm", false, OptionsPage},
    {"/tnxdev.htm", false, DevicePage},
    {"/tnxlogout.htm", false, Logout},
    {"/proxy/configui", false, ConfigUi},
    {"/Proxy/SSLLogin", false, SslLogin},
    {"/Proxy/SSLPwdChange", false, SslPwdChange},
    {"/Proxy/ResetClientCAs", false, ResetClientCAs},
    {"/Proxy/ReloadIniFile", false, ReloadIniFile},
    {"/Proxy/Reconnect", false, Reconnect},
    {"/Proxy/ShutdownHttp", false, ShutdownHttp},
    {"/Proxy/ShutdownProxy", false, ShutdownProxy},
    {"/Proxy/Registration", false, Registration},
    {"/proxy/tnxgen_c.htm", false, CertificateRequest},
    {"/proxy/tnximp_c.htm", false, CertificateImport},
    {"/proxy/ZRCert.htm", false, TrustedCertificateForm},
    {"/proxy/addZRCert", false, AddTrustedCertificate},
    {"/proxy/logfile.htm", false, LogFile},
    {"/proxy/cimom", false, Cimom},
    {"/Proxy/GetKey", false, GetKey},
    {"/Proxy/SSO", false, SingleLogin},
    {"/ActiveDiscovery", false, ActiveDiscovery},
    {"/Proxy/Version", false, Version},
    {"/Proxy/Verify", false, Verify},
    {"/Proxy/ZRStatusReport", false, StatusDetail},
    {"/Proxy/StatusReport", false, StatusReport},
    {"/Proxy/TranslateTag", true, TranslateTag},
    {"/Proxy/LookupTag", true, LookupTag},
    {"/Proxy/Purge", false, Purge},
    {"http://", true, AbsoluteUrl},
};

// This array and the ones below are static because the registration record keeps pointers to them,
// not their contents. Each ends with a zero row.
KOVAMessage g_homeDescription[] = {
    {sizeof(KOVAMessage), const_cast<char *>("ENG"),
     const_cast<char *>("<A HREF=/><!=HomePage=tnxpdmsg>System Management Homepage<!/HomePage></A>")},
    {0, nullptr, nullptr},
};
KOVAMessage g_shutdownText[] = {
    {sizeof(KOVAMessage), const_cast<char *>("ENG"),
     const_cast<char *>("<!=Shutdown=tnxpdmsg>Allow Shutdown of the local HTTP Server<!/Shutdown>")},
    {0, nullptr, nullptr},
};
KOVAMessage g_debugText[] = {
    {sizeof(KOVAMessage), const_cast<char *>("ENG"),
     const_cast<char *>("<!=Debug=tnxpdmsg>Allow debug bootstrap of the local HTTP Server<!/Debug>")},
    {0, nullptr, nullptr},
};
KOVAMessage g_purgeText[] = {
    {sizeof(KOVAMessage), const_cast<char *>("ENG"),
     const_cast<char *>("<!=Purge=tnxpdmsg>Allow purge of information from the local HTTP Server cache<!/Purge>")},
    {0, nullptr, nullptr},
};
// The names "Shutdown" and "Purge" must stay equal to the strings that the handlers pass to
// Granted, or those checks would ask for a property that is not registered.
KOVAProperty g_properties[] = {
    {sizeof(KOVAProperty), const_cast<char *>("Shutdown"), 2, g_shutdownText, 2, 4},
    {sizeof(KOVAProperty), const_cast<char *>("Debug"), 2, g_debugText, 2, 4},
    {sizeof(KOVAProperty), const_cast<char *>("Purge"), 2, g_purgeText, 2, 4},
    {0, nullptr, 0, nullptr, 0, 0},
};

}  // namespace

void SendEmptyResponse(ProxyCall &call) { TnxKovaServerHooks.SendResponsePage(call.ecb, nullptr, ""); }

const char *FormOf(ProxyCall &call) {
  // Missing form data becomes the empty text, so handlers can compare, copy and print the form
  // without a null test.
  const char *form = GetFormData(call.ecb);
  return form ? form : "";
}

// Callers step over the key by a fixed count, such as form + 5 for "Name=", and may do so only
// after this has returned true. A null form begins with nothing.
bool FormBeginsWith(const char *form, const char *key) {
  return form && strncasecmp(form, key, strlen(key)) == 0;
}

// True means the request has been answered and work is empty. With a client the request goes on to
// the owner. Without one, a path that belongs to another instance gets a 503 page, and any other
// path returns false with work untouched, so the caller can still send the local page.
bool ForwardingStep(ProxyCall &call, HttpClient *client) {
  if (client != nullptr) {
    call.work[0] = '\0';
    ForwardToOwner(call.request, client);
    return true;
  }
  uint32_t address = 0;
  uint16_t port = 0;
  if (call.request == nullptr || !TnxKovaClientCheckRedirect(call.request, &address, &port)) return false;
  call.work[0] = '\0';
  call.ecb->dwHttpStatusCode = 503;
  // The path comes from the request and is placed in HTML, so it is escaped first.
  const std::string escaped = EscapeHtmlText(call.path);
  std::string message(sizeof kNotResponding + escaped.size(), '\0');
  snprintf(message.data(), message.size(), kNotResponding, escaped.c_str());
  SendResponse(call, message.c_str());
  return true;
}

const ProxyRoute *FindProxyRoute(const char *path) {
  for (const ProxyRoute &route : kRoutes) {
    const bool match = route.prefix ? strncasecmp(path, route.path, strlen(route.path)) == 0
                                    : strcasecmp(path, route.path) == 0;
    if (match) return &route;
  }
  return nullptr;
}

// Decides whether a caller may make this instance reconnect. A reselect flag, a form without a
// version or a higher version leads to a reconnect; an equal or lower version is refused with
// status 400.
DWORD ReconnectResult(WorkingSet *ws, const char *form, DWORD *status) {
  if (FormBeginsWith(form, "Flag=Reselect")) {
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    // Set under CS_SERVER. NotOnMainPort compares the whole port word, so an added flag bit makes
    // it differ from the plain main port.
    ws->Port |= PORT_RESELECT;
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
    return HSE_STATUS_RECONNECT;
  }
  if (!FormBeginsWith(form, "Version=")) return HSE_STATUS_RECONNECT;
  int theirs[4] = {0, 0, 0, 0};
  // Parts that are missing or unreadable stay 0, so "Version=5.3" is read as 5.3.0.0.
  sscanf(form + 8, "%d.%d.%d.%d", &theirs[0], &theirs[1], &theirs[2], &theirs[3]);
  const int ours[4] = {ws->MajorVersion, ws->MinorVersion, ws->BuildVersion, ws->FinalRelease};
  for (int i = 0; i < 4; ++i) {
    if (theirs[i] > ours[i]) return HSE_STATUS_RECONNECT;
    if (theirs[i] < ours[i]) break;
  }
  *status = 400;
  return HSE_STATUS_SUCCESS;
}

BOOL TnxKovaProxyGetExtensionVersion(HSE_VERSION_INFO *version) {
  if (!version) return FALSE;
  version->dwExtensionVersion = 0x855E0000u;
  snprintf(version->lpszExtensionDesc, sizeof version->lpszExtensionDesc, "Tarnex HTTP Server %d.%d.%d%s",
           kServerMajorVersion, kServerMinorVersion, kServerBuildVersion, "");
  return TRUE;
}

BOOL TnxKovaProxyTerminateExtension(DWORD) { return TRUE; }

// The server calls this for each request to "/". Without a path, a request or a working set it
// reports success and sends nothing.
DWORD TnxKovaGenericProxyServer(EXTENSION_CONTROL_BLOCK *ecb) {
  if (!ecb || !ecb->lpszPathInfo) return HSE_STATUS_SUCCESS;
  // The path is changed in the control block itself, so a route is found for "\Proxy\Purge" too,
  // and later users of the path see forward slashes.
  for (char *p = ecb->lpszPathInfo; *p; ++p)
    if (*p == '\\') *p = '/';
  ProxyCall call{};
  call.ecb = ecb;
  call.request = static_cast<HttpRequest *>(ecb->ConnID);
  call.ws = call.request ? call.request->WorkingSet : nullptr;
  call.path = ecb->lpszPathInfo;
  if (!call.ws) return HSE_STATUS_SUCCESS;
  // Work starts as the path the server mapped, which is what a request without a route sends. A
  // missing mapping leaves it empty, and then no page follows.
  snprintf(call.work, sizeof call.work, "%s", ecb->lpszPathTranslated ? ecb->lpszPathTranslated : "");
  const ProxyRoute *route = FindProxyRoute(call.path);
  const DWORD result = route ? route->handler(call) : Forward(call);
  // Both conditions matter: results such as a shutdown or a refused right must not be followed by
  // a page, and an empty work means that the handler has already answered.
  if (result == HSE_STATUS_SUCCESS && call.work[0] != '\0') {
    DWORD size = static_cast<DWORD>(strlen(call.work));
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_GENERIC_FORM, nullptr, &size, call.work);
  }
  return result;
}

int RegisterProxyRootExtension(WorkingSet *ws) {
  KOVAIsapiReference record;
  TnxKovaInitIsapiReference(&record);
  record.Name[0] = '/';
  if (ws && ws->Parameters) snprintf(record.UrlBase, sizeof record.UrlBase, "%s", ExtensionBase(ws).c_str());
  // The counts include the closing zero row: one text and its end make 2, three properties and
  // their end make 4. Adding a property means raising the count below as well.
  record.DescriptionCount = 2;
  record.Description = g_homeDescription;
  record.PropertiesCount = 4;
  record.Properties = g_properties;
  record.StatusCount = 0;
  record.Status = nullptr;
  record.GetExtensionVersion = TnxKovaProxyGetExtensionVersion;
  record.HttpExtensionProc = TnxKovaGenericProxyServer;
  record.TerminateExtension = TnxKovaProxyTerminateExtension;
  return TnxKovaRegisterIsapiReference(ws, &record, nullptr);
}
