// The configuration base: the system root ("/var/opt" or TNXKOVA_SYSTEM_ROOT), the
// directory "Tarnex/WBEM" under it, and the registry stand-in: the value
// "ConfigurationBase" of "SOFTWARE\Tarnex\WBEM" is the first line of the file of that name
// in /etc/opt/Tarnex/WBEM (or TNXKOVA_REGISTRY_DIR). Debug support calls in here with
// CS_DEBUG held, so nothing here writes debug output.
#include "foundation/config_base.h"

#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "tnxkova/os.h"

namespace {

constexpr const char kDefaultSystemRoot[] = "/var/opt";
constexpr const char kDefaultRegistryDir[] = "/etc/opt/Tarnex/WBEM";
constexpr const char kProductKey[] = "SOFTWARE\\Tarnex\\WBEM";
constexpr uint32_t kRegistryTextLimit = 260;

const char *Setting(const char *variable, const char *fallback) {
  const char *value = secure_getenv(variable);
  return value && *value ? value : fallback;
}

bool SafeValueName(const char *name) {
  return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// The stand-in decides where the users file, keys and templates live, so only a file that
// no one but root or this user could have written counts.
int OpenTrustedValue(const char *path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

char *OSGetWindowsDirectory(char *buffer, int size) {
  if (!buffer || size <= 0) return buffer;
  const char *root = Setting("TNXKOVA_SYSTEM_ROOT", kDefaultSystemRoot);
  size_t length = strlen(root);
  if (length >= static_cast<size_t>(size)) {
    buffer[0] = '\0';
  } else {
    memcpy(buffer, root, length + 1);
  }
  return buffer;
}

long ReadRegistryValue(RegistryKey root, const char *sub_key, const char *value_name, uint32_t *type,
                       uint32_t *size, void **buffer) {
  auto fail = [&](long code) {
    if (buffer) *buffer = nullptr;
    return code;
  };
  if (type) *type = REG_NONE;
  if (!size || !buffer || !*buffer) return fail(REGISTRY_INVALID_PARAMETER);
  if (root != HKEY_LOCAL_MACHINE || !sub_key || strcasecmp(sub_key, kProductKey) != 0)
    return fail(REGISTRY_FILE_NOT_FOUND);
  if (!SafeValueName(value_name)) return fail(REGISTRY_FILE_NOT_FOUND);

  char path[4096];
  int n = snprintf(path, sizeof path, "%s/%s", Setting("TNXKOVA_REGISTRY_DIR", kDefaultRegistryDir), value_name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return fail(REGISTRY_FILE_NOT_FOUND);
  int fd = OpenTrustedValue(path);
  if (fd < 0) return fail(REGISTRY_FILE_NOT_FOUND);

  char text[kRegistryTextLimit + 1];
  size_t used = 0;
  while (used < sizeof text) {
    ssize_t got = read(fd, text + used, sizeof text - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
    if (memchr(text, '\n', used)) break;
  }
  close(fd);
  size_t length = used;
  if (const void *newline = memchr(text, '\n', used)) {
    length = static_cast<size_t>(static_cast<const char *>(newline) - text);
  } else if (used > kRegistryTextLimit - 1) {
    return fail(REGISTRY_MORE_DATA);
  }
  if (length > 0 && text[length - 1] == '\r') --length;
  if (memchr(text, '\0', length) || length + 1 > kRegistryTextLimit) return fail(REGISTRY_MORE_DATA);

  uint32_t needed = static_cast<uint32_t>(length + 1);
  uint32_t capacity = *size;
  *size = needed;
  if (needed > capacity) return fail(REGISTRY_MORE_DATA);
  memcpy(*buffer, text, length);
  static_cast<char *>(*buffer)[length] = '\0';
  if (type) *type = REG_SZ;
  return REGISTRY_SUCCESS;
}

char *GetConfigurationBase(char *buffer, int capacity) {
  if (!buffer || capacity <= 0) return buffer;
  char root[4096];
  OSGetWindowsDirectory(root, sizeof root);
  buffer[0] = '\0';
  if (!root[0]) return buffer;

  char drive[4096];
  int drive_capacity = sizeof drive;
  OSSplitPath(root, drive, &drive_capacity, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  // A Linux root is an absolute path and has no drive: a ':' or a leading "//" in it is
  // part of a name, so the whole root takes the drive's place.
  const char *base_root = root[0] == '/' || !drive[0] ? root : drive;
  size_t root_length = strlen(base_root);
  while (root_length > 0 && base_root[root_length - 1] == '/') --root_length;
  int n = snprintf(buffer, static_cast<size_t>(capacity), "%.*s/Tarnex/WBEM", static_cast<int>(root_length),
                   base_root);
  if (n < 0 || n >= capacity) {
    buffer[0] = '\0';
    return buffer;
  }

  char config[4200];
  struct stat st;
  snprintf(config, sizeof config, "%s/TNXKOVD.CFG", buffer);
  if (stat(config, &st) == 0) return buffer;

  char value[kRegistryTextLimit];
  void *value_buffer = value;
  uint32_t type = REG_NONE;
  uint32_t size = sizeof value;
  long result = ReadRegistryValue(HKEY_LOCAL_MACHINE, kProductKey, "ConfigurationBase", &type, &size, &value_buffer);
  // An empty value would put the base at the file-system root; it counts as missing.
  if (result == REGISTRY_SUCCESS && type == REG_SZ && value[0] && size < static_cast<uint32_t>(capacity))
    memcpy(buffer, value, size);
  return buffer;
}

bool IsDebugModeEnabled(char *buffer, int capacity) {
  char base[4096];
  GetConfigurationBase(base, sizeof base);
  if (buffer && capacity > 0) snprintf(buffer, static_cast<size_t>(capacity), "%s", base);
  if (!base[0]) return false;
  char marker[4200];
  struct stat st;
  for (const char *name : {"debug.frm", "debug.zip"}) {
    snprintf(marker, sizeof marker, "%s/homepage/%s", base, name);
    if (stat(marker, &st) == 0) return true;
  }
  return false;
}
