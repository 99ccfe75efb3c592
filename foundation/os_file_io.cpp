// Descriptor-level file calls of the HTTP client and its cookie store.
#include "foundation/os_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// Paths are turned into descriptors, which the caller owns and gives back through OSCloseFile. The
// three openers refuse a null or empty path with EINVAL, do not follow a link in the last
// component, and mark the descriptor close-on-exec. Opens, reads and writes interrupted by a
// signal are repeated, so callers do not see EINTR from them.
int OSCreateExclusiveFile(const char *path) {
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int OSOpenFileForWrite(const char *path) {
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // Truncated only when it holds data: ext4 flushes a file truncated by O_TRUNC when it
  // is closed, which made every reserved (empty) cache file cost a write-out.
  struct stat status {};
  if (fstat(fd, &status) != 0 || (status.st_size != 0 && ftruncate(fd, 0) != 0)) {
    // close may change errno, so the code of the failed call is put back for the caller.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int OSOpenRegularFile(const char *path, int64_t *length) {
  if (length != nullptr) *length = 0;
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the type check
    // below could refuse it.
    fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  if (length != nullptr) *length = static_cast<int64_t>(status.st_size);
  return fd;
}

long OSReadFile(int fd, void *buffer, size_t size) {
  ssize_t n;
  do {
    n = read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

bool OSWriteFile(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may accept only part of the data. If 4 of 10 bytes are taken, the next round starts at
    // byte 4 with 6 left.
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void OSCloseFile(int fd) {
  if (fd >= 0) close(fd);
}

// A file that was already missing counts as removed.
bool OSRemoveFile(const char *path) { return path != nullptr && (unlink(path) == 0 || errno == ENOENT); }

bool OSReplaceFile(const char *source, const char *target) { return rename(source, target) == 0; }
