// The login and password-change operations: posted form values, the same-origin and
// lockout refusals, the special token put into the request and the user check run
// once more, the redirect or the response page, and the event-log entry.
#include "security/login_pages.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "foundation/foundation.h"
#include "pages/form_data.h"
#include "security/event_text.h"
#include "security/ip_ranges.h"
#include "security/login_limits.h"
#include "security/sessions.h"
#include "security/token_codec.h"
#include "security/user_check.h"
#include "security/user_table.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/request_reader.h"
#include "server/same_origin.h"
#include "server/server_hooks.h"
#include "server/url_text.h"
#include "server/working_set.h"

namespace {

// Handles the posted login and password-change forms. Each operation reads its fields from the
// request body, goes through an ordered chain of refusals, then puts a special token into the
// request as its cookie and lets RunInnerUserCheck decide. The inner check takes its input from
// the request, so the token and the user names must be set before it runs. A login ends in a
// redirect or a rejection page, a password change in a message page. The outcome goes to the event
// log, except for repeated refusals within one lockout.
constexpr const char *kLabel = "login";
constexpr const char kRejected[] =
    "<font size=4><br><center><b>Your login attempt was rejected.</b></center></font>";
// The visible words are those of kRejected; the address restriction is named only in the event.
constexpr const char kRestricted[] =
    "<font size=4><br><center><b>Your login attempt was rejected.</center></b></font>";
constexpr const char kLoginHeader[] = "TnxNym-Login: success\r\n";

HttpRequest *RequestOf(EXTENSION_CONTROL_BLOCK *ecb) {
  return ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
}

// A form value as a std::string, "" when missing.
std::string Field(EXTENSION_CONTROL_BLOCK *ecb, const char *name) {
  char *value = GetRequestFieldValue(ecb, name);
  std::string text = value != nullptr ? value : "";
  // The pool copy is freed as soon as the std::string holds the text. A missing field and an empty
  // one look the same to the caller.
  if (value != nullptr) TnxKovaFreeMemory(value, kLabel, __LINE__);
  return text;
}

std::string Decoded(std::string text, const char *plusSet) {
  if (!text.empty()) {
    char *end = UnescapeUrlValue(text.data(), plusSet);
    if (end != nullptr) text.resize(static_cast<size_t>(end - text.data()));
    // An escape can decode to a NUL; the text is cut there so that its length agrees with what C
    // string functions see.
    text.resize(strlen(text.c_str()));
  }
  return text;
}

// Two passes turn "%252F" into "%2F" and then "/". The filter runs after both, so it sees the
// characters that really go into the redirect.
std::string TwiceDecodedFiltered(const char *value) {
  std::string text = Decoded(Decoded(value != nullptr ? value : "", ""), "");
  text.resize(FilterUrlCharacters(text.data(), URL_FILTER_QUERY));
  return text;
}

void SetRequestText(HttpRequest *request, char **field, const char *text) {
  SetPoolString(field, text, &request->WorkingSet->MemoryRoot, &request->MemoryGroup, kLabel, __LINE__);
}

// The address is in network byte order, so its bytes in memory are already the octets from left to
// right on any host.
void Octets(uint32_t address, int out[4]) {
  const unsigned char *b = reinterpret_cast<const unsigned char *>(&address);
  for (int i = 0; i < 4; ++i) out[i] = b[i];
}

// user comes from the form and passes through EventText, so it cannot start a new log line. A
// reason is put on a line of its own; null adds nothing.
void LoginEvent(HttpRequest *request, bool succeeded, const std::string &user, const char *reason) {
  int o[4];
  Octets(request->ClientAddress, o);
  DebugEventLog(succeeded ? EVENT_SECURITY_INFORMATION : EVENT_SECURITY_ERROR, succeeded ? 0 : 1,
                "Login %s: as user '%s' from %d.%d.%d.%d %s%s\n", succeeded ? "Succeeded" : "Failed",
                EventText(user.c_str()).c_str(), o[0], o[1], o[2], o[3], reason != nullptr ? "\n" : "",
                reason != nullptr ? reason : "");
}

void PasswordEvent(HttpRequest *request, bool succeeded, const std::string &user, const char *reason) {
  int o[4];
  Octets(request->ClientAddress, o);
  DebugEventLog(succeeded ? EVENT_SECURITY_INFORMATION : EVENT_SECURITY_ERROR, succeeded ? 0 : 1,
                "Password Change %s: for user '%s'\nfrom %d.%d.%d.%d  %s %s\n", succeeded ? "Succeeded" : "Failed",
                EventText(user.c_str()).c_str(), o[0], o[1], o[2], o[3], reason != nullptr ? "-" : "",
                reason != nullptr ? reason : "");
}

bool IsPost(EXTENSION_CONTROL_BLOCK *ecb) { return ecb->lpszMethod != nullptr && strcmp(ecb->lpszMethod, "POST") == 0; }

}  // namespace

// Returns the first entry whose name matches without case, still URL-encoded, in memory the caller
// frees. For "user=bob&password=x" and "user" the value starts at 5 and has 3 characters. Null
// means no POST, no body, no such field or no memory; "user=" gives an empty string instead. The
// request's WorkingSet must be set.
char *GetRequestFieldValue(EXTENSION_CONTROL_BLOCK *ecb, const char *name) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || name == nullptr || !IsPost(ecb) || ecb->lpbData == nullptr) return nullptr;
  const char *text = reinterpret_cast<const char *>(ecb->lpbData);
  // The body need not end in a NUL, so the scan is bounded by cbAvailable.
  const size_t length = strnlen(text, ecb->cbAvailable);
  const size_t nameLength = strlen(name);
  size_t at = 0;
  while (at < length) {
    size_t end = at;
    while (end < length && text[end] != '&' && text[end] != '\r') ++end;
    // The length test comes first: it ensures that the character compared with '=' lies inside
    // this entry, and it keeps "user" from matching a shorter name.
    if (end - at > nameLength && strncasecmp(text + at, name, nameLength) == 0 && text[at + nameLength] == '=') {
      const size_t start = at + nameLength + 1;
      const size_t size = end - start;
      // The extra zeroed byte ends the string, as memcpy copies only the value.
      char *value = static_cast<char *>(TnxKovaCallocMemory(&request->WorkingSet->MemoryRoot, &request->MemoryGroup, 1,
                                                            size + 1, kLabel, __LINE__));
      if (value != nullptr) memcpy(value, text + start, size);
      return value;
    }
    if (end < length && text[end] == '\r') {
      // A carriage return ends the value; the next entry begins after its '&'.
      while (end < length && text[end] != '&') ++end;
    }
    at = end + 1;
  }
  return nullptr;
}

std::string BuildLoginRedirect(const char *redirectUrl, const char *redirectQuery) {
  const char *url = redirectUrl != nullptr ? redirectUrl : "";
  // Going back to the login or logout page after a login makes no sense, so these two names lead
  // to "/". They are compared as posted, before decoding.
  if (strcasecmp(url, "tnxlogin.htm") == 0 || strcasecmp(url, "tnxlogout.htm") == 0) url = "";
  std::string path = TwiceDecodedFiltered(url);
  // "//host" or "/\host" would send the browser to another server.
  size_t lead = 0;
  while (lead < path.size() && (path[lead] == '/' || path[lead] == '\\')) ++lead;
  // Exactly one '/' is put in front of what is left: "//host/a" becomes "/host/a", and an empty
  // path or one of slashes alone becomes "/".
  std::string location = "/" + path.substr(lead);
  if (redirectQuery != nullptr && redirectQuery[0] != '\0') location += "?" + TwiceDecodedFiltered(redirectQuery);
  return location;
}

DWORD ProcessSSLLogin(EXTENSION_CONTROL_BLOCK *ecb) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || request->WorkingSet == nullptr) return 0;
  const std::string user = Field(ecb, "user");
  const std::string password = Decoded(Field(ecb, "password"), "+");
  const std::string redirectUrl = Field(ecb, "redirecturl");
  const std::string redirectQuery = Field(ecb, "redirectquerystring");

  const char *reason = nullptr;
  // reason goes to the event log and page to the browser, so the refusals below can differ in the
  // log while the browser gets the general text.
  const char *page = kRejected;
  bool writeEvent = true;
  bool checked = false;
  // The order matters: a request that was not posted or came from another site is refused before
  // CheckLoginLockout, so it cannot use up the lockout's FirstRefusal. A locked-out address never
  // gets as far as having its password tested.
  if (!IsPost(ecb)) {
    reason = "Login request was not posted.";
  } else if (!IsSameOriginRequest(request)) {
    reason = "Cross-site request refused.";
  } else if (const LoginLockout lockout = CheckLoginLockout(request->ClientAddress); lockout.Locked) {
    reason = "Too many failed attempts.";
    // Only the first refusal of a lockout is logged, so further attempts do not fill the event
    // log.
    writeEvent = lockout.FirstRefusal;
  } else if (IsLoginIPRestricted(request, user.c_str())) {
    reason = "IP address restricted";
    page = kRestricted;
  } else {
    checked = true;
  }

  bool accepted = false;
  // The token is made from the request's cookie. Without one the inner check is not run, and the
  // login goes on to the failure path as a failed attempt.
  if (checked && request->Cookie != nullptr && request->Cookie[0] != '\0') {
    char token[kTokenTextBytes] = "";
    TnxKovaManufactureSecurityToken(request->Cookie, user.c_str(), password.c_str(), token);
    // Must come before RunInnerUserCheck, which works on the request as it stands, with this token
    // in place of the browser's cookie.
    TnxKovaPutServerVariable(request, "HTTP_COOKIE", nullptr, token, 1);
    SetRequestText(request, &request->WbemUserName, user.c_str());
    accepted = RunInnerUserCheck(request, INNER_CHECK_LOGIN);
  }

  DWORD result = 0;
  if (accepted) {
    // A success wipes the earlier failures, so occasional typing errors do not add up to a
    // lockout.
    ClearLoginFailures(request->ClientAddress);
    const std::string location = BuildLoginRedirect(redirectUrl.c_str(), redirectQuery.c_str());
    // size is the length of the extra header, not of location.
    DWORD size = static_cast<DWORD>(strlen(kLoginHeader));
    result = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP,
                                        const_cast<char *>(location.c_str()), &size, const_cast<char *>(kLoginHeader));
    LoginEvent(request, true, user, nullptr);
    return result;
  }
  // The name set for the inner check is taken back on every refusal, and before the token update
  // below, which would otherwise run with the refused name.
  SetRequestText(request, &request->WbemUserName, kAnonymousUser);
  if (checked) {
    reason = "User authentication failed.";
    // The response carries a cookie of the session as it now stands: anonymous.
    TnxKovaUpdateUserToken(request);
    // Only a tested login counts as a failure; the refusals above it leave the address's count
    // alone.
    RecordLoginFailure(request->ClientAddress);
  }
  TnxKovaServerHooks.SendResponsePage(ecb, nullptr, page);
  if (writeEvent) LoginEvent(request, false, user, reason);
  return result;
}

DWORD ProcessSSLPwdChange(EXTENSION_CONTROL_BLOCK *ecb) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || request->WorkingSet == nullptr) return 0;
  const std::string user = Field(ecb, "user");
  const std::string password = Decoded(Field(ecb, "password"), "+");
  const std::string confirmation = Decoded(Field(ecb, "confpassword"), "+");
  const char *acting = request->SessionUserName;

  // message is shown on the page and reason is logged. Where a branch sets only reason, the page
  // keeps this general text; when the inner check fails, reason stays null and the event has none.
  const char *message = "Password change was unsuccessful.";
  const char *reason = nullptr;
  bool succeeded = false;
  if (!IsPost(ecb)) {
    reason = "Login request was not posted.";
  } else if (!IsSameOriginRequest(request)) {
    reason = "Cross-site request refused.";
  } else if (password != confirmation) {
    message = reason = "The password and confirmation password do not match.";
  } else if (password.empty()) {
    message = reason = "Empty passwords are not allowed.";
  } else if (user != "administrator" && user != "operator" && user != "user") {
    // The user names are compared with case, unlike the field names and the login groups.
    message = reason = "Unknown user for password change operation.";
  } else if (strcmp(acting, "administrator") != 0) {
    message = reason = "Only the Administrator is allowed to change passwords.";
  } else {
    char hash[33] = "00000000000000000000000000000000";
    if (user.size() + password.size() < 254) MD5HexDigest((user + ":" + password).c_str(), hash);
    char stored[33] = "";
    // acting is "administrator" here, and the user name is part of the hashed text. An
    // administrator who posts the current password again thus gets a match and is told of success
    // without the inner check running.
    if (LookUpUser(request->WorkingSet, acting, stored, nullptr) && strcasecmp(stored, hash) == 0) {
      message = reason = "Password successfully changed.";
      succeeded = true;
    } else {
      char token[kTokenTextBytes] = "";
      TnxKovaManufacturePwdChangeToken(request, user.c_str(), password.c_str(), token);
      TnxKovaPutServerVariable(request, "HTTP_COOKIE", nullptr, token, 1);
      const std::string actingName = acting;
      // WbemUserName is the one who makes the change and WbemAccountName the one whose password
      // changes; the inner check needs both set.
      SetRequestText(request, &request->WbemUserName, actingName.c_str());
      SetRequestText(request, &request->WbemAccountName, user.c_str());
      // A passed check alone is not success: the kPasswordChangeNotApplied flag must also be
      // clear, or the general failure message stands.
      if (RunInnerUserCheck(request, INNER_CHECK_PASSWORD_CHANGE) &&
          !(request->RequestFlags & kPasswordChangeNotApplied)) {
        message = "Password successfully changed.";
        succeeded = true;
      }
    }
  }
  // The fixed text around the message takes 48 characters, so 64 leaves room for the NUL.
  const size_t size = strlen(message) + 64;
  char *page = static_cast<char *>(
      TnxKovaCallocMemory(&request->WorkingSet->MemoryRoot, &request->MemoryGroup, 1, size, kLabel, __LINE__));
  if (page != nullptr) snprintf(page, size, "<br><br><center><b>%s</b><br><br></center><br><br>", message);
  // Without memory for the page the bare message is sent, so the user still learns the outcome.
  TnxKovaServerHooks.SendResponsePage(ecb, nullptr, page != nullptr ? page : message);
  PasswordEvent(request, succeeded, user, reason);
  return 0;
}
