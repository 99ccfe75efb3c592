// Signed single-login and secure-task requests: the parameters, their validation
// against the trust list, the replay cache, the rewrite of a task request and the
// session that a valid request receives.
#include "security/sso_ste.h"

#include <netdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "foundation/foundation.h"
#include "security/event_text.h"
#include "security/replay_cache.h"
#include "security/security_clock.h"
#include "security/sessions.h"
#include "security/token_codec.h"
#include "security/trust_list.h"
#include "security/trust_options.h"
#include "security/user_check.h"
#include "security/user_options.h"
#include "security/user_table.h"
#include "server/header_table.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/request_hook_defaults.h"
#include "server/request_reader.h"
#include "server/server_hooks.h"
#include "server/url_text.h"
#include "server/working_set.h"

namespace {

// Splits the parameter text of a signed request into rows, tests them and, when they pass, gives
// the request a session with a cookie. The rows live in an SsoSteParameters block that hangs on
// the request, so validation has to run before the rewrite, the session or SteParameter find
// values there. Testing stops at the first failure, and the replay cache is asked last because
// asking it records the request. A single login ends in a redirect, while the other steps are
// handed out as server hooks. Changes to a session are made under CS_TOKENS.
constexpr const char *kLabel = "ssoste";
constexpr const char *kRowNames[] = {"TKN", "KEY", "ZR", "UN", "UA", "URL"};
enum Row { ROW_TKN, ROW_KEY, ROW_ZR, ROW_UN, ROW_UA, ROW_URL, ROW_COUNT };

bool Traced() { return DebugCategory(DEBUG_SSO_STE) != 0; }

MemoryRoot *RootOf(HttpRequest *request) { return &request->WorkingSet->MemoryRoot; }

const char *Value(const SsoSteParameters *p, int row) {
  return p != nullptr && p->Rows[row].Value != nullptr ? p->Rows[row].Value : "";
}

// The host text goes on after a compared name with nothing or '.', ':', '/', '?'; after
// an address without '.'.
bool EndsName(char c) { return c == '\0' || c == '.' || c == ':' || c == '/' || c == '?'; }
bool EndsAddress(char c) { return c == '\0' || c == ':' || c == '/' || c == '?'; }

bool IsServerName(const char *host, const char *name) {
  const size_t length = strlen(name);
  if (length == 0) return false;
  if (length >= 15) return strncasecmp(host, name, 15) == 0;
  return strncasecmp(host, name, length) == 0 && EndsName(host[length]);
}

bool IsNameListed(const char *zr) {
  std::string list = TnxKovaCopyZRNameList();
  size_t at = 0;
  while (at <= list.size()) {
    const size_t end = list.find_first_of(",; \t", at);
    const std::string name = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!name.empty() && strcasecmp(name.c_str(), zr) == 0) {
      if (Traced()) DebugOutput("SSOSTE: TrustByName-> Found %s in the namelist. \n", zr);
      return true;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

// Splits the parameter text into the rows; the count of rows with values in table order.
int SplitParameters(HttpRequest *request, SsoSteParameters *p, const char *text, const char **reason) {
  // The rows point into this copy. It gets zero bytes written into it, so request->Request keeps
  // its own text.
  p->Text = DuplicatePoolString(text, RootOf(request), &request->MemoryGroup, kLabel, __LINE__);
  if (p->Text == nullptr) return 0;
  char *url = strstr(p->Text, "&url=");
  if (url == nullptr) url = strstr(p->Text, "&URL=");
  if (url == nullptr) {
    *reason = "Missing URL parameter.";
    if (Traced()) DebugOutput("SSOSTE: Missing URL querystring parameter.\n");
    return -1;
  }
  *url = '\0';
  char *urlValue = url + 5;
  // What follows a line end is dropped, because this value later goes into a request line and a
  // redirect location.
  urlValue[strcspn(urlValue, "\r\n")] = '\0';
  char *tokens[64] = {};
  const int count = TokenizeStringAll(p->Text, tokens, "&");
  for (int i = 0; i < count; ++i) {
    char *pair[2] = {};
    if (TokenizeStringMax(tokens[i], pair, "=", 2) != 2) continue;
    // ROW_URL is left out, so a pair named url in the first part sets nothing. A repeated name
    // keeps its last value: "UA=1&UA=2" leaves 2.
    for (int row = 0; row < ROW_URL; ++row)
      if (strcasecmp(pair[0], kRowNames[row]) == 0) p->Rows[row].Value = pair[1];
  }
  p->Rows[ROW_URL].Value = urlValue;
  // Counting stops at the first row without a value, so with ZR missing the result is 2 even when
  // UN, UA and URL are there; the caller accepts only all six.
  int present = 0;
  while (present < ROW_COUNT && p->Rows[present].Value != nullptr) ++present;
  return present;
}

bool VerifySignature(const TrustedCertificate &entry, const std::string &signedText, const SsoSteParameters *p,
                     const char **reason) {
  if (Traced()) DebugOutput("SSOSTE: public certificate=%s \n", entry.StoredPath.c_str());
  X509 *certificate = ReadTrustedCertificateFile(entry.StoredPath.c_str());
  if (certificate == nullptr) {
    if (Traced()) DebugOutput("SSOSTE: Failed reading base64 cert.\nSSOSTE: Cannot open certificate file. \n");
    *reason = "Error opening certificate file.";
    return false;
  }
  if (Traced()) DebugOutput("SSOSTE: Successfully read base64 cert.\n");
  bool valid = false;
  // The key is only lent: it belongs to the certificate, so it is not freed here and must not be
  // used after X509_free.
  EVP_PKEY *key = X509_get0_pubkey(certificate);
  const int validity = key != nullptr ? TrustValidityNow(certificate) : -1;
  if (key == nullptr) {
    if (Traced()) DebugOutput("SSOSTE: Invalid pkey. \n");
    *reason = "Error reading certificate.";
  } else if (validity == 1) {
    if (Traced()) DebugOutput("SSOSTE: Failed Not-Before-Date certificate validation.\n");
    *reason = "Failed Not-Before-Date certificate validation.";
  } else if (validity == 2) {
    if (Traced()) DebugOutput("SSOSTE: Expired certificate.\n");
    *reason = "Expired certificate.";
  } else {
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // Only 1 is a valid signature: 0 is a mismatch and a negative answer an error.
    valid = p->SignatureLength > 0 && context != nullptr &&
            EVP_DigestVerifyInit(context, nullptr, EVP_sha1(), nullptr, key) == 1 &&
            EVP_DigestVerifyUpdate(context, signedText.data(), signedText.size()) == 1 &&
            EVP_DigestVerifyFinal(context, p->Signature, p->SignatureLength) == 1;
    EVP_MD_CTX_free(context);
    if (!valid) {
      if (Traced()) DebugOutput("SSOSTE: Signed token validation process failed.\n");
      TrustDebugErrors();
      *reason = "Failed signature validation.";
    }
  }
  X509_free(certificate);
  return valid;
}

// Takes the bytes in memory order, so an address in network order gives its dotted numbers from
// left to right on any host.
void Octets(uint32_t address, int out[4]) {
  const unsigned char *b = reinterpret_cast<const unsigned char *>(&address);
  for (int i = 0; i < 4; ++i) out[i] = b[i];
}

// Joins installation id (high half) and user number (low half): 0x12 and 5 give 0x1200000005. 0
// stands for no session, and CheckRequest does not take it for a match.
uint64_t SessionTag(const HttpRequest *request) {
  if (request->Session == nullptr) return 0;
  return (uint64_t{request->WorkingSet->InstallationId} << 32) | request->Session->UserNumber;
}

// Uses the decoded bytes, so a token repeated with its hexadecimal letters in the other case still
// gets the same key. A TKN that did not decode gets this far only with an unlisted sender; its
// text is lowered for the same reason.
std::string ReplayKey(const SsoSteParameters *p) {
  if (p->SignatureLength > 0) return std::string(reinterpret_cast<const char *>(p->Signature), p->SignatureLength);
  std::string text = Value(p, ROW_TKN);
  for (char &c : text) c = AsciiLower(c);
  return "text:" + text;
}

// Every test of the request; the reason of the first that fails.
bool CheckRequest(HttpRequest *request, SsoSteParameters *p, const char **reason) {
  WorkingSet *ws = request->WorkingSet;
  const int method = request->Method;
  const bool query = method == METHOD_GET || method == METHOD_MGET;
  const bool body = method == METHOD_POST || method == METHOD_MPOST;
  if ((!query && !body) || request->Request == nullptr) return false;

  const int present = SplitParameters(request, p, request->Request, reason);
  if (present < 0) return false;
  bool lengths = present == ROW_COUNT;
  for (int row = 0; lengths && row < ROW_URL; ++row)
    lengths = strlen(Value(p, row)) < (row == ROW_TKN ? kMaxSignatureDigits + 1 : 260);
  if (!lengths) {
    if (Traced()) DebugOutput("SSOSTE: Incorrect number of querystring parameters (%d).\n", present);
    return false;
  }
  size_t count = 0;
  // 1024 digits fill the 512 bytes exactly. A TKN that does not decode is not refused yet: its
  // length stays 0, which VerifySignature rejects for a listed sender.
  if (HexToBytes(Value(p, ROW_TKN), p->Signature, sizeof p->Signature, &count)) p->SignatureLength = count;

  const char *url = Value(p, ROW_URL);
  const char *slashes = strstr(url, "//");
  bool named = false;
  if (slashes != nullptr) {
    const char *host = slashes + 2;
    named = IsServerName(host, ws->HostName) || IsListedAddress(host, request);
  }
  if (Traced()) DebugOutput("SSOSTE: check url against hostname... Valid=%d.\n", named ? 1 : 0);
  if (!named) {
    *reason = "Failed system name validation.";
    return false;
  }

  const uint32_t window = static_cast<uint32_t>(TnxKovaKeyExpirationMins.load()) * 60u;
  const uint32_t now = static_cast<uint32_t>(SecurityNow());
  const bool expiring = (ws->Flags.load() & OPTION_KEY_EXPIRATION_OFF) == 0;
  const uint32_t key = static_cast<uint32_t>(strtoul(Value(p, ROW_KEY), nullptr, 10));
  if (expiring) {
    // KEY, a time in seconds, has to lie between now - window and now. With a window of 300 and
    // now = 1000, KEY 700 gives end 1000 and passes, 699 gives 999 and fails, and 1001 gives 1301,
    // past 1300, and fails.
    const uint32_t end = key + window;
    if (end < now || end > now + window) {
      // The caller logs the reason after this function has returned, so the text must outlive the
      // call; a buffer per thread keeps parallel requests apart. The number shown is the end of
      // the window, not KEY.
      thread_local char reasonText[64];
      snprintf(reasonText, sizeof reasonText, "Failed KEY validation (%d).", static_cast<int>(end));
      *reason = reasonText;
      return false;
    }
  }

  const long level = strtol(Value(p, ROW_UA), nullptr, 10);
  if (level < 1 || level > 4) {
    thread_local char reasonText[64];
    snprintf(reasonText, sizeof reasonText, "Invalid User Access level (%d).", static_cast<int>(level));
    *reason = reasonText;
    return false;
  }

  // Read once, so that both tests of the mode see the same value even if the option changes
  // meanwhile.
  const int32_t mode = TnxKovaTrustMode.load();
  const char *zr = Value(p, ROW_ZR);
  TrustedCertificate entry;
  const bool listed = FindTrustedCertificate(ws, zr, &entry);
  // A listed sender has to pass the signature test even where unverified requests are accepted.
  // Only an unlisted one can go on without it, when the mode is not TRUST_BY_CERT and the option
  // allows it.
  if (listed) {
    std::string signedText = std::string(Value(p, ROW_KEY)) + ":" + zr + ":" + Value(p, ROW_UN) + ":" +
                             Value(p, ROW_UA) + ":" + url;
    if (!VerifySignature(entry, signedText, p, reason)) return false;
  } else if (mode == TRUST_BY_CERT || !TnxKovaTrustUnverifiedRequests.load()) {
    if (Traced()) DebugOutput("SSOSTE: Failed opening certificate file. \n");
    *reason = "Failed opening certificate file.";
    return false;
  }
  // The name list comes on top of the certificate: in this mode a correct signature does not
  // replace a listed name.
  if (mode == TRUST_BY_NAME && !IsNameListed(zr)) {
    *reason = "Failed server name validation.";
    return false;
  }

  // The entry lasts as long as KEY can pass the window test: KEY 800 with a window of 300 expires
  // at 1100, and from 1101 on the request fails for its age. Without expiry it lasts one window
  // from now. Adding in 64 bits keeps the sum from wrapping.
  const time_t expires = static_cast<time_t>(expiring ? uint64_t{key} + window : uint64_t{now} + window);
  uint64_t firstTag = 0;
  // Comes after the other tests because it records the request; one that fails earlier leaves no
  // entry behind.
  if (!ReplayCacheInsert(ReplayKey(p), expires, &firstTag)) {
    // Only a single login may be repeated, since it merely redirects again, while a repeated task
    // would run twice. The answer is false even then; ProcessSingleLogin looks at the flag.
    const bool sso = request->FullUri != nullptr && IsSsoRequest(request->FullUri);
    p->RepeatOfOwnSession = sso && firstTag != 0 && firstTag == SessionTag(request);
    *reason = "Request already used.";
    return false;
  }
  if (!listed) {
    int o[4];
    Octets(request->ClientAddress, o);
    DebugEventLog(EVENT_SECURITY_ERROR, 1,
                  "Unverified Secure Task Execution or Single Login request accepted from %d.%d.%d.%d (%s).\n", o[0],
                  o[1], o[2], o[3], TrustModeText(mode));
  }
  return true;
}

HttpRequest *RequestOf(EXTENSION_CONTROL_BLOCK *ecb) {
  return ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
}

// The URL value's path ("/" when none), never beginning with "//" or "/\".
std::string UrlPath(const char *url) {
  const char *host = nullptr, *path = nullptr;
  size_t hostLength = 0, pathLength = 0;
  if (url == nullptr || !SplitUrlHostPath(url, &host, &hostLength, &path, &pathLength)) return std::string();
  std::string text(path, pathLength);
  // A browser takes a location that begins with "//" for another host. "//other/x" has a lead of 2
  // and becomes "/other/x".
  size_t lead = 0;
  while (lead < text.size() && (text[lead] == '/' || text[lead] == '\\')) ++lead;
  return "/" + text.substr(lead);
}

}  // namespace

void AllocateSsoSteParameters(HttpRequest *request) {
  if (request == nullptr || request->WorkingSet == nullptr || request->SsoSteParameters != nullptr) return;
  auto *p = static_cast<SsoSteParameters *>(
      TnxKovaCallocMemory(RootOf(request), &request->MemoryGroup, 1, sizeof(SsoSteParameters), kLabel, __LINE__));
  if (p == nullptr) return;
  for (int row = 0; row < ROW_COUNT; ++row) p->Rows[row].Name = kRowNames[row];
  request->SsoSteParameters = p;
}

bool IsSteRequest(HttpRequest *request) {
  return request != nullptr && request->FullUri != nullptr && strcasecmp(request->FullUri, "/PROXY/STE") == 0;
}

bool IsSsoRequest(const char *url) { return url != nullptr && strcasecmp(url, "/PROXY/SSO") == 0; }

bool IsListedAddress(const char *host, HttpRequest *request) {
  if (host == nullptr || request == nullptr || request->WorkingSet == nullptr) return false;
  const hostent *entity = request->WorkingSet->HostEntity;
  if (entity == nullptr || entity->h_addr_list == nullptr || entity->h_length != 4) return false;
  for (char **address = entity->h_addr_list; *address != nullptr; ++address) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(*address);
    char text[20];
    const int length = snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    if (strncmp(host, text, static_cast<size_t>(length)) == 0 && EndsAddress(host[length])) return true;
  }
  return false;
}

// Runs the tests and logs a refusal with the client address. A repeat of the request's own login
// also returns false but is not logged; RepeatOfOwnSession tells the two apart.
bool ValidateSsoSteRequest(HttpRequest *request) {
  if (request == nullptr || request->WorkingSet == nullptr) return false;
  AllocateSsoSteParameters(request);
  SsoSteParameters *p = request->SsoSteParameters;
  if (p == nullptr) return false;
  const char *reason = "Invalid parameters.";
  const bool valid = CheckRequest(request, p, &reason);
  if (Traced()) DebugOutput("SSOSTE: valid=%d. \n", valid ? 1 : 0);
  if (!valid && !p->RepeatOfOwnSession) {
    int o[4];
    Octets(request->ClientAddress, o);
    DebugEventLog(EVENT_SECURITY_ERROR, 1, "Invalid Secure Task Execution or Single Login request from %d.%d.%d.%d \n%s \n",
                  o[0], o[1], o[2], o[3], reason);
  }
  return valid;
}

// Turns the request into one for the URL value's path: with the path "/task" and HTTP 1.1, a GET
// is parsed again from "GET /task HTTP/1.1". A POST keeps its parameter text. When the URL cannot
// be split, the request stays as it is.
void RewriteSteRequest(HttpRequest *request) {
  if (request == nullptr || request->SsoSteParameters == nullptr) return;
  const char *host = nullptr, *path = nullptr;
  size_t hostLength = 0, pathLength = 0;
  if (!SplitUrlHostPath(Value(request->SsoSteParameters, ROW_URL), &host, &hostLength, &path, &pathLength)) return;
  const bool post = request->Method == METHOD_POST || request->Method == METHOD_MPOST;
  char version[32];
  snprintf(version, sizeof version, " HTTP/%d.%d", static_cast<int>(request->MajorVersion),
           static_cast<int>(request->MinorVersion));
  const std::string line = std::string(post ? "POST " : "GET ") + std::string(path, pathLength) + version;
  if (!post) {
    // The signed parameters are no query of the rewritten request.
    request->Request = nullptr;
    request->RequestLength = 0;
  }
  ParseHttpMethod(line.c_str(), static_cast<uint32_t>(line.size()), request);
}

// Puts the request's session, opened here if it has none, under the user name of the UA level,
// then adds the session's cookie to the request and sets it for the answer. When no session can be
// had, no cookie is made.
void GenerateSSOSTEUserToken(HttpRequest *request) {
  if (request == nullptr || request->WorkingSet == nullptr) return;
  WorkingSet *ws = request->WorkingSet;
  const char *level = Value(request->SsoSteParameters, ROW_UA);
  // The text is compared, not the number: "3" gives operator, while "1" and anything else, even
  // "03", which CheckRequest reads as 3, gives the anonymous user.
  const char *user = strcmp(level, "4") == 0   ? "administrator"
                     : strcmp(level, "3") == 0 ? "operator"
                     : strcmp(level, "2") == 0 ? "user"
                                               : kAnonymousUser;
  // Held until the request has its copies, because the calls that open the session, rotate and
  // bind its number and copy it expect the caller to hold CS_TOKENS.
  OSCriticalSection(CS_TOKENS, kLabel, __LINE__);
  const bool fresh = request->Session == nullptr;
  HttpSession *session = fresh ? OpenHttpSession(request, 0, 0) : request->Session;
  if (session == nullptr) {
    OSEndCriticalSection(CS_TOKENS, kLabel, __LINE__);
    return;
  }
  request->InstallationId = ws->InstallationId;
  request->UserId = session->UserNumber;
  snprintf(session->UserName, sizeof session->UserName, "%s", user);
  // A user without a record keeps no group of an earlier user.
  if (TnxKovaGetPasswordHash(request, session->UserName) == nullptr) {
    snprintf(session->UserName, sizeof session->UserName, "%s", kAnonymousUser);
    snprintf(session->Group, sizeof session->Group, "%s", kAnonymousUser);
  }
  snprintf(request->UserGroup, sizeof request->UserGroup, "%s", session->Group);
  // The number may have been rotated, so the result goes into both session and request.
  // BindSessionNumberLocked reads number and name from the session and has to come after both are
  // set.
  const uint32_t number = GetSequenceNumber(request, fresh ? 0 : session->SequenceNumber);
  session->SequenceNumber = number;
  request->SequenceNumber = number;
  BindSessionNumberLocked(request);
  CopySessionToRequest(request);
  OSEndCriticalSection(CS_TOKENS, kLabel, __LINE__);
  RemoveSetAsideSessionCache();

  char value[kTokenWorkBytes];
  size_t length = 0;
  BuildSessionCookie(request, value, &length);
  const std::string text = std::string(value, length) + kTokenCookieSuffix;
  const char *had = GetServerVariableValue(request, "HTTP_COOKIE");
  // Later readers of this request's HTTP_COOKIE must find the new session, so its cookie is
  // appended to those already there: "a=1" becomes "a=1; " and the new text.
  const std::string all = request->Cookie != nullptr && had != nullptr && had[0] != '\0' ? std::string(had) + "; " + text : text;
  TnxKovaPutServerVariable(request, "HTTP_COOKIE", nullptr, all.c_str(), 1);
  SetPoolString(&request->SetCookie, text.c_str(), RootOf(request), &request->MemoryGroup, kLabel, __LINE__);
  TnxKovaAddHeaderToTable(request->LogSocket, RootOf(request), &request->MemoryGroup, &request->Headers, "Cookie",
                          text.c_str());
  if (Traced()) DebugOutput("SSOSTE: session %d of user '%s' given its cookie\n", static_cast<int>(session->UserNumber), user);
}

const char *SteParameter(HttpRequest *request, const char *name) {
  if (request == nullptr || request->SsoSteParameters == nullptr || name == nullptr) return "";
  for (int row = 0; row < ROW_COUNT; ++row) {
    if (strcasecmp(name, kRowNames[row]) != 0) continue;
    const std::string text = EventText(Value(request->SsoSteParameters, row));
    // text ends with this function, so the caller gets a copy that belongs to the request's memory
    // group.
    char *copy = DuplicatePoolString(text.c_str(), RootOf(request), &request->MemoryGroup, kLabel, __LINE__);
    return copy != nullptr ? copy : "";
  }
  return "";
}

// A valid request gets its session and a redirect. A repeat of the own login, such as a reload,
// skips the session and the event and is only redirected. Any other request is rewritten to the
// URL's path and returns HSE_STATUS_AUTHORIZATION.
DWORD ProcessSingleLogin(EXTENSION_CONTROL_BLOCK *ecb) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || request->WorkingSet == nullptr) return HSE_STATUS_ERROR;
  const bool valid = ValidateSsoSteRequest(request);
  SsoSteParameters *p = request->SsoSteParameters;
  if (!valid && (p == nullptr || !p->RepeatOfOwnSession)) {
    RewriteSteRequest(request);
    return HSE_STATUS_AUTHORIZATION;
  }
  if (valid) {
    GenerateSSOSTEUserToken(request);
    // Follows the session's creation, since the tag names that session; CheckRequest compares it
    // when the same request comes again.
    ReplayCacheTag(ReplayKey(p), SessionTag(request));
    DebugEventLog(EVENT_SECURITY_INFORMATION, 0,
                  "Single Login request processed.\nMgmtServer=%s, UserName=%s, UserAccesslevel=%s.\n",
                  SteParameter(request, "ZR"), SteParameter(request, "UN"), SteParameter(request, "UA"));
  }
  std::string location = UrlPath(Value(p, ROW_URL));
  if (location.empty()) location = "/";
  DWORD size = 0;
  return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, const_cast<char *>(location.c_str()),
                                    &size, nullptr);
}

void InstallTrustHooks() {
  TnxKovaServerHooks.AllocateSsoSteParameters = AllocateSsoSteParameters;
  TnxKovaServerHooks.ValidateSsoSteRequest = ValidateSsoSteRequest;
  TnxKovaServerHooks.RewriteSteRequest = RewriteSteRequest;
  TnxKovaServerHooks.GenerateSSOSTEUserToken = GenerateSSOSTEUserToken;
  TnxKovaServerHooks.SteParameter = SteParameter;
}

namespace {
const bool g_registered = TnxKovaAddHookInstaller(InstallTrustHooks);
}  // namespace
