// File status, copying, the current directory, and the builders that make the missing
// directories of a path.
#include "foundation/os_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/debug.h"
#include "foundation/os_locks.h"

namespace {

constexpr size_t kBuildPathLimit = 259;

// A directory at path, made (0700) when missing. False when it is missing and cannot be
// made, or when something else is in its place.
bool EnsureDirectory(const char *path, int log) {
  struct stat st;
  if (stat(path, &st) == 0) return S_ISDIR(st.st_mode);
  if (log && DebugCategory(DEBUG_ISAPI)) DebugOutput("%s: _mkdir '%s'\n", "TnxKovaUnsafeBuildDirectoryEx", path);
  if (mkdir(path, 0700) == 0) return true;
  return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool CopyContent(int from, int to) {
  char chunk[65536];
  for (;;) {
    ssize_t n = read(from, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(to, chunk, static_cast<size_t>(n))) return false;
  }
}

}  // namespace

int OSStat(const char *path, struct stat *status) {
  if (!path || !status) return -1;
  return stat(path, status) == 0 ? 0 : -1;
}

namespace {

// The path with '/' for '\\' in copy, and its last '/' (NULL when it has none); false
// when it is too long.
bool SlashedCopy(const char *path, char (&copy)[kBuildPathLimit + 1], char **last) {
  size_t length = strlen(path);
  if (length > kBuildPathLimit) return false;
  for (size_t i = 0; i <= length; ++i) copy[i] = path[i] == '\\' ? '/' : path[i];
  *last = strrchr(copy, '/');
  return true;
}

// Whether the directory part of the slashed copy is a directory already: then so is
// every directory above it, and nothing needs to be made.
bool DirectoryPartExists(char *copy, char *last) {
  if (last == nullptr || last == copy) return true;
  *last = '\0';
  struct stat st;
  const bool exists = stat(copy, &st) == 0 && S_ISDIR(st.st_mode);
  *last = '/';
  return exists;
}

}  // namespace

// Linux has no need to change directory to build one: each prefix of the directory part
// is made by its own path, so concurrent threads never see the current directory move.
int TnxKovaUnsafeBuildDirectoryEx(const char *path, int log) {
  if (!path) return -1;
  char copy[kBuildPathLimit + 1];
  char *last = nullptr;
  if (!SlashedCopy(path, copy, &last)) return -1;
  if (!last) return 0;
  // The usual case, one look instead of one per component.
  if (DirectoryPartExists(copy, last)) return 0;
  for (char *p = copy + 1; p <= last; ++p) {
    if (*p != '/' || p[-1] == '/') continue;
    *p = '\0';
    bool made = EnsureDirectory(copy, log);
    *p = '/';
    if (!made) return -1;
  }
  return 0;
}

int TnxKovaUnsafeBuildDirectory(const char *path) { return TnxKovaUnsafeBuildDirectoryEx(path, 1); }

int TnxKovaBuildDirectory(const char *path) {
  // Looking needs no lock; only making directories is done inside CS_FILES.
  char copy[kBuildPathLimit + 1];
  char *last = nullptr;
  if (path != nullptr && SlashedCopy(path, copy, &last) && DirectoryPartExists(copy, last)) return 0;
  OSCriticalSection(CS_FILES, "win32", __LINE__);
  int result = TnxKovaUnsafeBuildDirectoryEx(path, 1);
  OSEndCriticalSection(CS_FILES, "win32", __LINE__);
  return result;
}

int OSCopyFile(const char *existing, const char *target) {
  if (!existing || !target || !*existing || !*target) return 0;
  if (TnxKovaBuildDirectory(target) != 0) return 0;

  Descriptor source(open(existing, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (source.get() < 0 || fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  int flags = fcntl(source.get(), F_GETFL);
  if (flags >= 0) fcntl(source.get(), F_SETFL, flags & ~O_NONBLOCK);

  // The copy is written beside the target and renamed over it, so a reader of the target
  // sees the old file or the whole new one, never a part.
  std::string temporary = std::string(target) + ".XXXXXX";
  Descriptor copy(mkostemp(temporary.data(), O_CLOEXEC));
  if (copy.get() < 0) return 0;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  bool ok = CopyContent(source.get(), copy.get()) && fchmod(copy.get(), st.st_mode & 07777 & ~(S_ISUID | S_ISGID)) == 0 &&
            futimens(copy.get(), times) == 0 && fsync(copy.get()) == 0;
  if (close(copy.release()) != 0) ok = false;
  if (ok && rename(temporary.c_str(), target) == 0) return 1;
  unlink(temporary.c_str());
  return 0;
}

char *OSGetCurrentDirectory(char *buffer, int size) {
  if (!buffer || size <= 0) return buffer;
  if (!getcwd(buffer, static_cast<size_t>(size))) buffer[0] = '\0';
  return buffer;
}

int OSSetCurrentDirectory(const char *path) { return path && chdir(path) == 0 ? 1 : 0; }
