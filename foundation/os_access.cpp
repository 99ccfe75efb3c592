// Owner-only access: 0700 for directories and 0600 for files, set and read back. On Linux
// the owner is the account that created the file, so only the modes change.
#include "foundation/os_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "foundation/config_base.h"

int SetAdministratorsOnlyAcl(const char *path) {
  if (!path || !*path) return 0;
  // Not following a link keeps a planted link from moving the change to another file.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
  mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
  // A file system that ignores modes (vfat, some network mounts) fails the read-back.
  ok = ok && fchmod(fd, wanted) == 0 && fstat(fd, &st) == 0 && (st.st_mode & 07777) == wanted;
  close(fd);
  return ok ? 1 : 0;
}

int RestrictToAdministrators(const char *path) {
  char base[4096];
  GetConfigurationBase(base, sizeof base);
  if (!base[0]) return 0;
  return SetAdministratorsOnlyAcl(base) && SetAdministratorsOnlyAcl(path) ? 1 : 0;
}

int GetAdministratorsName(char *name, uint32_t *capacity) {
  static constexpr char kName[] = "root";
  if (!name || !capacity) return 0;
  uint32_t available = *capacity;
  *capacity = sizeof kName;
  if (available < sizeof kName) return 0;
  memcpy(name, kName, sizeof kName);
  return 1;
}
