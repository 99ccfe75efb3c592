// The users file's path.
#include "server/acl_file_name.h"

#include <cstdio>
#include <cstring>

#include "server/working_set.h"

// Builds the path in the caller's buffer and returns that same buffer. Without an instance or
// parameters, or when directory and file name need 260 bytes or more with the terminator, the text
// is empty.
char *TnxKovaGetAclFileName(WorkingSet *ws, char *buffer) {
  if (buffer == nullptr) return nullptr;
  buffer[0] = '\0';
  if (ws == nullptr || ws->Parameters == nullptr) return buffer;
  const char *base = ws->Parameters->WBEMDirectory;
  int length = static_cast<int>(strnlen(base, sizeof ws->Parameters->WBEMDirectory));
  int written = snprintf(buffer, kAclFileNameBytes, "%.*s/TNXKOVD.ACL", length, base);
  // A cut name would name another file.
  if (written < 0 || written >= kAclFileNameBytes) buffer[0] = '\0';
  return buffer;
}
