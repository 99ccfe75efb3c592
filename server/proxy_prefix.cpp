// Recognises the instance prefix "/Proxy/a_b_c_d/port". The digit runs are read by
// hand, never with sscanf, and a prefix counts only when it fits the Redirect field
// and its numbers are an IPv4 address and a port.
#include "server/proxy_prefix.h"

#include <strings.h>

#include <cstring>

namespace {

// A run of decimal digits at text[i]; false when there is none or it exceeds `limit`.
bool ReadNumber(const char *text, size_t &i, uint32_t limit, uint32_t &value) {
  size_t start = i;
  uint64_t v = 0;
  while (text[i] >= '0' && text[i] <= '9') {
    if (v <= limit) v = v * 10 + uint32_t(text[i] - '0');
    ++i;
  }
  if (i == start || v > limit) return false;
  value = uint32_t(v);
  return true;
}

}  // namespace

size_t ParseProxyRedirect(const char *text, uint32_t *address, uint16_t *port) {
  if (!text || strncasecmp(text, "/Proxy", 6) != 0) return 0;
  size_t i = 6;
  if (text[i++] != '/') return 0;
  uint32_t bytes[4];
  for (int n = 0; n < 4; ++n) {
    if (!ReadNumber(text, i, 255, bytes[n])) return 0;
    if (text[i++] != (n < 3 ? '_' : '/')) return 0;
  }
  uint32_t port_number;
  if (!ReadNumber(text, i, 65535, port_number)) return 0;
  if (text[i] != '\0' && text[i] != '/') return 0;
  if (i > kMaxProxyPrefix) return 0;
  // Only a prefix followed by a path, spelt "/Proxy", hands back its address.
  if (text[i] == '/' && address && port && memcmp(text, "/Proxy", 6) == 0) {
    uint8_t *out = reinterpret_cast<uint8_t *>(address);
    for (int n = 0; n < 4; ++n) out[n] = uint8_t(bytes[n]);
    *port = uint16_t(port_number);
  }
  return i;
}
