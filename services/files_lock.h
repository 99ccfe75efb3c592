// The lock of a file that several processes rewrite: CS_FILES for the threads of this
// process, then an exclusive lock on a lock file beside it for the other processes,
// both held for the lifetime of the guard.
#pragma once

#include <string>

class FilesLock {
 public:
  // Waits up to 3 s for the lock file; Held() tells whether it was had.
  explicit FilesLock(const std::string &lockPath);
  ~FilesLock();
  FilesLock(const FilesLock &) = delete;
  FilesLock &operator=(const FilesLock &) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
