// URL reading of the HTTP client over any text: the result is one of its codes, a
// usable URL hands back a path inside the text that starts with '/', an unusable one
// leaves address and port 0, and the host/path split agrees on the scheme. Host names
// go to a resolver that knows one name, never to the network.
//   the whole input: the URL (cut at its first NUL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/os_client_socket.h"
#include "server/url_text.h"
#include "services/http_client.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

bool OneName(const char *name, uint32_t *address) {
  if (strcmp(name, "known") != 0) return false;
  *address = 0x0100007F;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  OSSetHostResolver(OneName);
  std::string url(reinterpret_cast<const char *>(data), size);
  url = url.c_str();
  uint32_t address = 7;
  uint16_t port = 7;
  const char *path = "x";
  const int result = ParseClientUrl(url.c_str(), &address, &port, &path);
  Check(result >= -1 && result <= 2);
  if (result <= 0) {
    Check(port == 0);
    if (result == 0) Check(address == 0);
  } else {
    // Any address may come back, 0.0.0.0 (the local host) too.
    if (path != nullptr) {
      Check(path >= url.c_str() && path < url.c_str() + url.size());
      Check(*path == '/');
    }
    for (char c : url) Check(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
  }
  const char *host = nullptr;
  const char *split = nullptr;
  size_t hostLength = 0;
  size_t pathLength = 0;
  const bool http = SplitUrlHostPath(url.c_str(), &host, &hostLength, &split, &pathLength);
  if (result > 0) Check(http);
  if (http) {
    Check(split != nullptr && split[0] == '/' && strlen(split) == pathLength);
    Check(memchr(host, '/', hostLength) == nullptr);
  }
  return 0;
}
