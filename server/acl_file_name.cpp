// The path of the users file of an instance.
#include "server/acl_file_name.h"

#include <cstdio>
#include <cstring>

#include "server/working_set.h"

char *TnxKovaGetAclFileName(const WorkingSet *ws, char *buffer) {
  const char *base = ws->Parameters->WBEMDirectory;
  snprintf(buffer, kAclFileNameSize, "%.*s/TNXKOVD.ACL", int(strnlen(base, sizeof ws->Parameters->WBEMDirectory)),
           base);
  return buffer;
}
