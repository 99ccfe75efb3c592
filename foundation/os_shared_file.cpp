// Shared files on Linux: sharing modes become flock locks taken before any
// truncation, and the open is retried for as long as the caller is willing to wait.
#include "foundation/os_shared_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/debug.h"

namespace {

// The lock of a sharing mode, 0 for none.
int LockOperation(int share) {
  switch (share) {
    case SH_DENYRW:
      return LOCK_EX | LOCK_NB;
    case SH_DENYWR:
      return LOCK_SH | LOCK_NB;
    default:
      return 0;
  }
}

// One attempt: the descriptor, or -1 with the error in `error`. `fatal` tells that
// waiting cannot help.
int TryOpen(const char *path, int flags, int lock, bool truncate, int &error, bool &fatal) {
  fatal = false;
  int fd;
  do {
    fd = open(path, flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = errno;
    fatal = (error == ENOENT && !(flags & O_CREAT)) ||
            (error == EEXIST && (flags & O_CREAT) && (flags & O_EXCL));
    return -1;
  }
  if (lock) {
    int rc;
    do {
      rc = flock(fd, lock);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      error = errno;
      close(fd);
      return -1;
    }
  }
  // The path must still name the file we locked: a holder may have replaced it.
  struct stat held, named;
  if (fstat(fd, &held) != 0 || stat(path, &named) != 0 || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino) {
    error = ESTALE;
    close(fd);
    return -1;
  }
  if (truncate && ftruncate(fd, 0) != 0) {
    error = errno;
    close(fd);
    fatal = true;
    return -1;
  }
  return fd;
}

}  // namespace

int TnxKovaOpenSharedFileWithWait(const char *path, int flags, int share, int, int seconds) {
  if (!path || !*path) {
    errno = EINVAL;
    return -1;
  }
  const bool truncate = (flags & O_TRUNC) != 0;
  const int open_flags = (flags & ~O_TRUNC) | O_CLOEXEC;
  const int lock = LockOperation(share);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0);
  int last_error = 0;
  for (;;) {
    int error = 0;
    bool fatal = false;
    int fd = TryOpen(path, open_flags, lock, truncate, error, fatal);
    if (fd >= 0) return fd;
    if (error != last_error) {
      last_error = error;
      if (DebugCategory(DEBUG_BASIC)) DebugOutput("%s file blocked, error %08X\n", path, unsigned(error));
    }
    if (fatal || std::chrono::steady_clock::now() >= deadline) {
      errno = error;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
