// The access decision of a request. On the main port without TLS only a few URLs are
// served and a browser is sent to the HTTPS port; an agent instance serves only this
// machine's forwarded and instance-to-instance requests; every allowed request then
// meets the login rule. Also the HTTPS redirection page and the cookie lookup.
#include "server/access_restriction.h"

#include <cstring>

#include "foundation/foundation.h"
#include "server/header_table.h"
#include "server/http_request.h"
#include "server/listener.h"
#include "server/mapping_hooks.h"
#include "server/server_hooks.h"
#include "server/request_reader.h"
#include "server/url_text.h"
#include "server/working_set.h"

namespace {

// Decides whether a request may be served on the port it came in on, and builds the page that
// sends a browser to HTTPS. TnxKovaRestrictAccess works in two stages: port, TLS, the client's
// locality and URL prefixes allow or refuse the request, then an allowed one is measured against
// the anonymous-access options. A refusal on the main port without TLS goes through
// SendRedirection, which filters host, URI and query separately before BuildHttpsRedirectionPage
// joins them. The status code travels through the result pointer, apart from the return value, so
// a caller needs both.
constexpr const char kLabel[] = "http";

// Prefix sets of the decision, compared without case over the prefix's length.
constexpr const char *kInstanceToInstance[] = {
    "/proxy/registration", "/proxy/verify", "/proxy/reconnect", "/proxy/resetclientcas", "/proxy/reloadinifile",
};
constexpr const char *kLocalFrontDoor[] = {
    "/proxy/registration", "/proxy/verify",       "/proxy/reconnect",  "/proxy/zrstatusreport",
    "/proxy/statusreport", "/proxy/translatetag", "/pellix/pellixexe",
};
constexpr const char kLookupTag[] = "/proxy/LookupTag";
// What a client on another machine gets on the main port without TLS; its other URLs are
// redirected.
constexpr const char *kStatusSet[] = {"/proxy/zrstatusreport", "/proxy/statusreport"};
// Frees a URL from the login rule alone; the port decision has to allow it first. For example,
// /proxy/getkey is not in kStatusSet, so a remote client without TLS is still redirected.
constexpr const char *kNoLogin[] = {
    "/proxy/zrstatusreport", "/proxy/statusreport",  "/proxy/getkey",
    "/proxy/resetclientcas", "/proxy/reloadinifile", "/pellix/pellixexe",
};


template <size_t N>
bool BeginsWithAny(const char *url, const char *const (&set)[N]) {
  for (const char *prefix : set) {
    if (AsciiStartsWithNoCase(url, prefix)) return true;
  }
  return false;
}

// The host is written into the page unescaped, so this set leaves out quotes, angle brackets and
// blanks.
bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// The byte goes through FilterUrlCharacters as a one-character string, so the set is defined there
// and not repeated here.
bool InQuerySet(unsigned char c) {
  char one[2] = {static_cast<char>(c), '\0'};
  return FilterUrlCharacters(one, URL_FILTER_QUERY) == 1;
}

// -1 marks a character that is no hexadecimal digit, which lets DecodedName keep a malformed
// escape as it stands.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The entry's name as a form decoder would read it ('+' a blank, %XX a byte).
std::string DecodedName(std::string_view name) {
  std::string decoded;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '+') {
      decoded += ' ';
    } else if (name[i] == '%' && i + 2 < name.size() && HexValue(name[i + 1]) >= 0 && HexValue(name[i + 2]) >= 0) {
      // "%70assword" becomes "password", since 7 * 16 + 0 is 112, the letter p. Without decoding,
      // an escaped field name would get past IsPasswordEntry.
      decoded += static_cast<char>(HexValue(name[i + 1]) * 16 + HexValue(name[i + 2]));
      i += 2;
    } else {
      decoded += name[i];
    }
  }
  return decoded;
}

// Without '=' find gives npos and substr takes the whole entry, so a bare "password" is matched
// too.
bool IsPasswordEntry(std::string_view entry) {
  std::string name = DecodedName(entry.substr(0, entry.find('=')));
  return AsciiEqualNoCase(name.c_str(), "password") || AsciiEqualNoCase(name.c_str(), "confpassword");
}

const char *HostHeaderOf(HttpRequest *request) {
  for (HeaderEntry *entry = request->Headers; entry != nullptr; entry = entry->Next) {
    if (entry->Name != nullptr && AsciiEqualNoCase(entry->Name, "Host")) return entry->Value;
  }
  return nullptr;
}

// The text the redirection carries on. A multipart body names its fields in part
// headers, where the password filter cannot see them, and is no query anyway.
const char *CarriedText(HttpRequest *request) {
  // Null makes RedirectionQuery return an empty string, so the link then carries no query.
  if (request->Method == METHOD_POST &&
      AsciiStartsWithNoCase(GetServerVariableValue(request, "CONTENT_TYPE"), "multipart/")) {
    return nullptr;
  }
  return request->Request;
}

void SendRedirection(HttpRequest *request, bool forwarded) {
  const char *uri = request->FullUri != nullptr ? request->FullUri : "";
  std::string page = BuildHttpsRedirectionPage(RedirectionHost(HostHeaderOf(request), request->WorkingSet->HostName),
                                               EncodeOutsideQuerySet(uri), RedirectionQuery(CarriedText(request)),
                                               forwarded);
  if (forwarded && DebugCategory(DEBUG_HTTP))
    DebugOutput("TnxKovaRestrictAccess[%d]: Redirected Nym request, URI='%s' to HTTPS\n", request->LogSocket, uri);
  // Without a control block no page is sent, but the refusal stands: TnxKovaRestrictAccess returns
  // false either way.
  if (request->ControlBlock != nullptr) TnxKovaServerHooks.SendFormPage(request->ControlBlock, nullptr, page.c_str());
}

}  // namespace

// Cuts off the port and trims blanks: " server1:2301" gives "server1". One character outside the
// host set rejects the whole value in favour of fallback, as with "[::1]:2301", which the first
// colon cuts to "[".
std::string RedirectionHost(const char *hostHeader, const char *fallback) {
  std::string host;
  if (hostHeader != nullptr) {
    const char *value = hostHeader;
    while (*value == ' ' || *value == '\t') ++value;
    host.assign(value, strcspn(value, ":"));
    while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.pop_back();
  }
  bool valid = !host.empty();
  for (char c : host) valid = valid && IsHostCharacter(c);
  return valid ? host : std::string(fallback != nullptr ? fallback : "");
}

// A byte outside the query set becomes '%' and two upper-case digits. If the set leaves out 0x3C,
// the high half 3 and the low half 12 give "%3C". Null gives an empty string.
std::string EncodeOutsideQuerySet(const char *text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  if (text == nullptr) return encoded;
  for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c != '\0'; ++c) {
    if (InQuerySet(*c)) {
      encoded += static_cast<char>(*c);
    } else {
      encoded += '%';
      encoded += kHex[*c >> 4];
      encoded += kHex[*c & 0xF];
    }
  }
  return encoded;
}

// Drops password entries and rejoins the rest: "a=1&password=x&b=2" has entries at 0, 4 and 15,
// the middle one is skipped, and "a=1&b=2" is then encoded.
std::string RedirectionQuery(const char *text) {
  if (text == nullptr) return {};
  std::string_view all(text);
  std::string kept;
  size_t at = 0;
  // at == size is still a valid start, for the empty entry of an empty text or after a trailing
  // '&'; at then becomes size + 1 and the loop ends.
  while (at <= all.size()) {
    size_t amp = all.find('&', at);
    if (amp == std::string_view::npos) amp = all.size();
    std::string_view entry = all.substr(at, amp - at);
    if (!IsPasswordEntry(entry)) {
      if (!kept.empty()) kept += '&';
      kept.append(entry);
    }
    at = amp + 1;
  }
  // Encoding comes last, so that the split at '&' and the name test see the text as it was
  // received.
  return EncodeOutsideQuerySet(kept.c_str());
}

std::string BuildHttpsRedirectionPage(const std::string &host, const std::string &uri, const std::string &query,
                                      bool metaOnly) {
  const std::string target = "https://" + host + ":2381" + uri + (query.empty() ? "" : "?") + query;
  std::string page = "<head><META HTTP-EQUIV=\"refresh\" CONTENT=\"1;URL=" + target + "\"></head>";
  if (metaOnly) return page;
  page +=
      "<H2>Unable to complete your request due to added security features</H2><p>This version of QV's management "
      "software has added new security features which include only allowing access to the web-enabled interface "
      "using the secure HTTPS protocol.  This protocol is accessed at a new port, 2381, instead of the port, 2301, "
      "used for HTTP access.</p><p>One of the aspects of HTTPS is the requirement for a server certificate.  Unless "
      "the individual installing the management software has imported a certificate signed by a particular "
      "certificate authority the management software will be using a self-signed certificate.  When a browser "
      "first makes an HTTPS connection to the QV management software on port 2381 it will attempt to verify the "
      "certificate.  If the certificate it is presented with by the management software has not been signed by one "
      "of the certificate authorities installed in the browser then the user will be presented with a dialog and "
      "given the option of whether to accept the certificate or not.  The certificate needs to be accepted to "
      "connect to the management software.</p><p>The user has the option of installing the self-signed "
      "certificate into the browser to avoid this challenge in the future.  However if the self-signed certificate "
      "is regenerated then the same process will have to be followed again.</p>This link is to the <a href=";
  // The href value has no quotes around it, so a blank or '>' in target would end it early.
  page += target + ">equivalent secure link</a>.";
  return page;
}

// False means refused, with HSE_STATUS_ERROR in *result. True with HSE_STATUS_AUTHORIZATION means
// the port allows the URL but a login is needed. On a plain true, or a false for a null request or
// instance, *result is not written, so the caller must set it beforehand.
bool TnxKovaRestrictAccess(HttpRequest *request, int *result) {
  if (request == nullptr || request->WorkingSet == nullptr) return false;
  TnxKovaUpdateRequestState(request, kLabel, __LINE__);
  WorkingSet *ws = request->WorkingSet;
  const char *url = request->FullUri != nullptr ? request->FullUri : "";
  const bool mainPort = IsMainPort(ws);
  const bool tls = request->Tls != nullptr;
  const bool local = TnxKovaMappingHooks.IsLocalClient(request);
  const bool forwarded = request->PeerFlags != 0;
  const bool instanceUrl = BeginsWithAny(url, kInstanceToInstance);

  bool allowed = false;
  bool redirect = false;
  if (!mainPort) {
    // Off the main port a client on another machine is refused whatever its URL, with or without
    // TLS, and gets no redirection.
    allowed = local && (forwarded || instanceUrl);
  } else if (tls) {
    // Every legitimate caller of the instance-to-instance URLs is another instance on
    // this machine; from elsewhere they would give up the main port or reload the
    // other instances' extensions.
    allowed = local || !instanceUrl;
  } else if (local) {
    allowed = BeginsWithAny(url, kLocalFrontDoor) || forwarded || AsciiStartsWithNoCase(url, kLookupTag);
    redirect = !allowed;
  } else {
    // PeerFlags is not consulted for a client elsewhere, so being marked forwarded does not widen
    // its access.
    allowed = BeginsWithAny(url, kStatusSet);
    redirect = !allowed;
  }

  if (!allowed) {
    if (result != nullptr) *result = HSE_STATUS_ERROR;
    if (DebugCategory(DEBUG_HTTP))
      DebugOutput("TnxKovaRestrictAccess[%d]: (HSE_STATUS_ERROR) Disallowed to %s\n", request->LogSocket, url);
    if (redirect) SendRedirection(request, forwarded);
    return false;
  }

  // Loaded once, so the tests below agree with each other even if an option changes meanwhile.
  const uint32_t flags = ws->Flags.load();
  const bool localAccess = (flags & OPTION_LOCAL_ACCESS_ENABLED) != 0 && local;
  const bool anonymousAllowed =
      (flags & OPTION_ANONYMOUS_ACCESS_OFF) == 0 || (localAccess && (flags & OPTION_LOCAL_ACCESS_ANONYMOUS) != 0);
  // With local access enabled, OPTION_LOCAL_ACCESS_ANONYMOUS picks one of two effects: set, it
  // admits local clients as anonymous; clear, it frees them from the login rule as local
  // administrators.
  const bool localAdministrator = localAccess && (flags & OPTION_LOCAL_ACCESS_ANONYMOUS) == 0;
  const bool loginFree = AsciiEqualNoCase(url, "/PROXY/STE") || AsciiEqualNoCase(url, "/PROXY/SSO") ||
                         TnxKovaMappingHooks.IsLoginUrl(request) || localAdministrator || BeginsWithAny(url, kNoLogin);
  // With OPTION_ANONYMOUS_ACCESS_OFF set, an anonymous remote TLS client asking for an ordinary
  // URL ends up here, while /proxy/getkey passes through kNoLogin.
  if (!anonymousAllowed && !loginFree && TnxKovaMappingHooks.IsAnonymousUser(request)) {
    if (result != nullptr) *result = HSE_STATUS_AUTHORIZATION;
    if (DebugCategory(DEBUG_HTTP))
      DebugOutput("TnxKovaRestrictAccess[%d]: (HSE_STATUS_AUTHORIZATION) Disallowed to %s\n", request->LogSocket, url);
  }
  return true;
}

// ConnID carries the HttpRequest itself, so the control block must be one this server made. A null
// text, block or ConnID gives null before the cookie header is looked up.
const char *FindRequestCookie(const char *text, EXTENSION_CONTROL_BLOCK *ecb) {
  if (text == nullptr || ecb == nullptr || ecb->ConnID == nullptr) return nullptr;
  HttpRequest *request = static_cast<HttpRequest *>(ecb->ConnID);
  return FindText(GetServerVariableValue(request, "HTTP_COOKIE"), text, 1);
}
