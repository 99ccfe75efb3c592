// Weak stand-ins for the two file-layer functions start-up calls, so the library links
// before that module lands. Each real definition replaces its stand-in; remove this
// file once both are in the tree.
#include <unistd.h>

#include <cstring>

#include "foundation/sysinfo.h"
#include "foundation/unique_name.h"

__attribute__((weak)) char *EncodeBase32(uint32_t number, char *buffer, int width) {
  static const char kDigits[] = "0123456789ABCDEFGHJKLMNPQRSTVWXY";
  for (int i = width - 1; i >= 0; --i) {
    buffer[i] = kDigits[number % 32];
    number /= 32;
  }
  buffer[width > 0 ? width : 0] = '\0';
  return buffer;
}

__attribute__((weak)) char *OSGetComputerName(char *buffer, int size) {
  if (!buffer || size <= 0) return buffer;
  buffer[0] = '\0';
  if (size < 64) return buffer;
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0) return buffer;
  host[strcspn(host, ".")] = '\0';
  host[63] = '\0';
  std::memcpy(buffer, host, std::strlen(host) + 1);
  return buffer;
}
