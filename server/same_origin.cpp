// The same-origin test: Origin or Referer against the Host header.
#include "server/same_origin.h"

#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

#include "server/header_table.h"
#include "server/http_request.h"

namespace {

// Decides whether a request was made from a page of the same host and port, by comparing what
// Origin, or Referer when there is no Origin, claims with the Host header. ParseOrigin strips the
// scheme and hands the rest to ParseAuthority, which also reads Host, so both sides are split by
// the same rules. A value that cannot be read counts as a different origin, while a request with
// neither Origin nor Referer counts as the same.
const char *HeaderValue(const HttpRequest *request, const char *name) {
  for (const HeaderEntry *e = request->Headers; e != nullptr; e = e->Next)
    if (e->Name != nullptr && strcasecmp(e->Name, name) == 0) return e->Value != nullptr ? e->Value : "";
  return nullptr;
}

// The result points into the caller's text and is valid only as long as that text.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "host[:port]" or "[v6]:port": false when it cannot be read; *port is 0 when absent.
bool ParseAuthority(std::string_view authority, std::string *host, int *port) {
  *port = 0;
  // With user information, as in "a@b", the host is what follows the '@', so such an authority is
  // refused rather than split wrongly.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view rest;
  // Colons inside the brackets belong to the address: "[::1]:8080" gives host "[::1]", brackets
  // kept, and rest ":8080".
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    *host = std::string(authority.substr(0, close + 1));
    rest = authority.substr(close + 1);
  } else {
    const size_t colon = authority.find(':');
    *host = std::string(authority.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (host->empty()) return false;
  // The unsigned cast keeps bytes above 127 from turning negative and being taken for control
  // characters.
  for (char c : *host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') return false;
  if (rest.empty()) return true;
  // The colon is counted, so 2 to 6 characters mean one to five digits; value stays at 99999 or
  // less and cannot overflow.
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  int value = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

// "scheme://authority[/...]" of http or https.
bool ParseOrigin(std::string_view text, std::string *host, int *port, int *defaultPort) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme(text.substr(0, sep));
  if (strcasecmp(scheme.c_str(), "http") == 0)
    *defaultPort = 80;
  else if (strcasecmp(scheme.c_str(), "https") == 0)
    *defaultPort = 443;
  else
    return false;
  std::string_view rest = text.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  if (!ParseAuthority(rest.substr(0, end), host, port)) return false;
  if (*port == 0) *port = *defaultPort;
  return true;
}

}  // namespace

bool IsSameOriginRequest(HttpRequest *request) {
  if (request == nullptr) return false;
  const char *origin = HeaderValue(request, "Origin");
  const char *referer = HeaderValue(request, "Referer");
  if (origin == nullptr && referer == nullptr) return true;
  // When Origin is present Referer is not consulted, even if Origin turns out to be unreadable.
  const std::string_view claimed = Trim(origin != nullptr ? origin : referer);
  if (origin != nullptr && strcasecmp(std::string(claimed).c_str(), "null") == 0) return false;
  std::string claimedHost;
  int claimedPort = 0, defaultPort = 0;
  if (!ParseOrigin(claimed, &claimedHost, &claimedPort, &defaultPort)) return false;
  const char *hostHeader = HeaderValue(request, "Host");
  if (hostHeader == nullptr) return false;
  std::string host;
  int port = 0;
  if (!ParseAuthority(Trim(hostHeader), &host, &port)) return false;
  if (port == 0) port = defaultPort;
  return strcasecmp(host.c_str(), claimedHost.c_str()) == 0 && port == claimedPort;
}

// False for any method other than POST, so false alone does not mean a foreign origin.
bool IsSameOriginPost(HttpRequest *request) {
  return request != nullptr && request->Method == METHOD_POST && IsSameOriginRequest(request);
}
