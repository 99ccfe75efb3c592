// Weak stand-ins for the two file-layer functions start-up calls, so the library links
// before that module lands. Each real definition replaces its stand-in; remove this
// file once both are in the tree.
#include <unistd.h>

#include <cstring>

#include "foundation/sysinfo.h"
#include "foundation/os_locks.h"
#include "foundation/unique_name.h"

#include <ctime>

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

// The spool files of request bodies need unique names before the file layer lands.
__attribute__((weak)) char *MakeUniqueName(char *buffer) {
  static unsigned counter = 0;
  char time_digits[8];
  char count_digits[4];
  OSCriticalSection(CS_FILES, "file", __LINE__);
  EncodeBase32(static_cast<uint32_t>(time(nullptr)), time_digits, 6);
  EncodeBase32(counter++, count_digits, 2);
  OSEndCriticalSection(CS_FILES, "file", __LINE__);
  std::memcpy(buffer, time_digits, 6);
  std::memcpy(buffer + 6, count_digits, 2);
  buffer[8] = '\0';
  return buffer;
}
