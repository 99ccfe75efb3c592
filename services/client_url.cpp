// URLs of the HTTP client: scheme, host address and port, and the path.
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "server/url_text.h"
#include "services/http_client.h"

namespace {

// A control character or blank would end the request line early or add lines to it.
bool HasUnsafeCharacter(const char *url) {
  // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and count as
  // control characters.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(url); *p != '\0'; ++p) {
    if (*p <= 0x20 || *p == 0x7F) return true;
  }
  return false;
}

}  // namespace

int ParseUrlForAddress(const char *text, uint32_t *address, uint16_t *port, const char **path, bool *unresolved) {
  *unresolved = false;
  const char *slash = strchr(text, '/');
  const size_t hostPartLength = slash != nullptr ? static_cast<size_t>(slash - text) : strlen(text);
  // The search ends at the first slash, so a colon in the path is not taken for a port.
  const char *colon = static_cast<const char *>(memchr(text, ':', hostPartLength));
  const size_t hostLength = colon != nullptr ? static_cast<size_t>(colon - text) : hostPartLength;
  if (hostLength == 0) return 0;
  if (colon != nullptr) {
    const char *digits = colon + 1;
    const char *end = text + hostPartLength;
    // "host:" without digits is accepted and leaves *port as the caller set it.
    if (digits < end) {
      uint32_t value = 0;
      for (const char *p = digits; p < end; ++p) {
        if (*p < '0' || *p > '9') return 0;
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        // Tested after each digit, which keeps value from overflowing: 65535 passes, 65536 is
        // refused.
        if (value > 65535) return 0;
      }
      if (value == 0) return 0;
      *port = static_cast<uint16_t>(value);
    }
  }
  const std::string host(text, hostLength);
  if (!OSResolveHostAddress(host.c_str(), address)) {
    DebugOutput("ParseUrlForAddress: failed to get host by name for <%s>\n", host.c_str());
    *unresolved = true;
    *address = 0;
    return 0;
  }
  *path = slash;
  return 1;
}

// Returns 1 for http, 2 for https, -1 when the host lookup failed and 0 for any other refusal. On
// success the port is 0 when the URL names none, and path points into url, or is NULL when no
// slash follows the host.
int ParseClientUrl(const char *url, uint32_t *address, uint16_t *port, const char **path) {
  *address = 0;
  *port = 0;
  *path = nullptr;
  if (url == nullptr || HasUnsafeCharacter(url)) return 0;
  int kind;
  const char *rest;
  if (AsciiStartsWithNoCase(url, "http://")) {
    kind = 1;
    rest = url + 7;
  } else if (AsciiStartsWithNoCase(url, "https://")) {
    kind = 2;
    rest = url + 8;
  } else {
    return 0;
  }
  if (rest[0] == '\0') return 0;
  bool unresolved = false;
  if (ParseUrlForAddress(rest, address, port, path, &unresolved) == 1) return kind;
  *port = 0;
  return unresolved ? -1 : 0;
}
