// Base-32 numbers and unique file names built from the clock and a process-wide counter.
#include "foundation/unique_name.h"

#include <ctime>

#include "foundation/os_locks.h"

namespace {
constexpr char kDigits[] = "0123456789ABCDEFGHJKLMNPQRSTVWXY";
uint32_t g_unique_counter = 0;  // guarded by CS_FILES
}  // namespace

char *EncodeBase32(uint32_t number, char *buffer, int width) {
  if (!buffer) return buffer;
  if (width < 0) width = 0;
  for (int i = width - 1; i >= 0; --i) {
    buffer[i] = kDigits[number & 31];
    number >>= 5;
  }
  buffer[width] = '\0';
  return buffer;
}

char *MakeUniqueName(char *buffer) {
  if (!buffer) return buffer;
  OSCriticalSection(CS_FILES, "unique_name", __LINE__);
  uint32_t counter = g_unique_counter++;
  EncodeBase32(static_cast<uint32_t>(time(nullptr)), buffer, 6);
  EncodeBase32(counter, buffer + 6, 2);
  OSEndCriticalSection(CS_FILES, "unique_name", __LINE__);
  return buffer;
}
