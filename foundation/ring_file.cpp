// Ring files: the writer shared by the debug file and the event log.
#include "foundation/ring_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/config_base.h"
#include "foundation/os_files.h"
#include "foundation/time_text.h"

namespace {

// Appends text to a size-bounded file whose first bytes say where the next write goes.
// RingFile::Write takes the mutex, opens the file, locks it when shared, reads the header, writes
// lead and text at that offset, then rewrites the header. An offset that ParseRingHeader rejects,
// whether damaged, absent or past the maximum, restarts writing just after the header, and this is
// also how the ring wraps. The path shares the mutex with the writes, so it cannot change during
// one.
bool WriteAllAt(int fd, const char *data, size_t length, off_t offset) {
  while (length > 0) {
    ssize_t n = pwrite(fd, data, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Stops at end of file or on an error and returns the bytes obtained so far, so the result is
// never negative and a new file shows up as a short read.
ssize_t ReadAllAt(int fd, char *data, size_t length, off_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, data + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Closing also drops the flock taken in Write, so every early return releases it. Declared after
// the mutex guard there, it closes before the mutex is unlocked.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

int OpenPrivateFile(const char *path, int flags) {
  flags |= O_CLOEXEC | O_NOCTTY;
  // O_EXCL makes creation fail with EEXIST if someone else created the file after the first open,
  // and the next round then opens theirs. The bound ends the loop when both opens keep failing, as
  // with a dangling symbolic link.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = open(path, flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    // The mode is set again after creation so that no umask can widen or narrow it.
    fd = open(path, flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      fchmod(fd, 0600);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

long ParseRingHeader(const char *header, size_t length, long maximum) {
  // The length is tested first because a short read leaves the rest of the caller's buffer unset.
  if (length < static_cast<size_t>(kRingHeaderSize) || header[8] != '\n') return 0;
  long value = 0;
  for (int i = 0; i < 8; ++i) {
    char c = header[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return 0;
    }
    value = value * 16 + digit;
  }
  // An offset inside the header itself is as damaged as one past the maximum.
  if (value < kRingHeaderSize || value > maximum) return 0;
  return value;
}

bool RingFile::SetPath(const char *path, bool remove_existing) {
  std::lock_guard<std::mutex> hold(mutex_);
  size_t length = path ? strlen(path) : 0;
  if (length >= sizeof path_) {
    path_[0] = '\0';
    return false;
  }
  memcpy(path_, path ? path : "", length + 1);
  if (remove_existing && length > 0) unlink(path_);
  return true;
}

bool RingFile::HasPath() {
  std::lock_guard<std::mutex> hold(mutex_);
  return path_[0] != '\0';
}

size_t RingFile::CopyPath(char *buffer, size_t capacity) {
  std::lock_guard<std::mutex> hold(mutex_);
  size_t length = strlen(path_);
  if (buffer && capacity > 0) {
    size_t n = length < capacity - 1 ? length : capacity - 1;
    memcpy(buffer, path_, n);
    buffer[n] = '\0';
  }
  return length;
}

bool RingFile::Remove() {
  std::lock_guard<std::mutex> hold(mutex_);
  return path_[0] != '\0' && unlink(path_) == 0;
}

int RingFile::Write(std::string_view lead, std::string_view text) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (path_[0] == '\0') return -1;
  Descriptor file{open(path_, O_RDWR | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) {
    TnxKovaUnsafeBuildDirectoryEx(path_, 0);
    file.fd = OpenPrivateFile(path_, O_RDWR);
    if (file.fd < 0) return -1;
  }
  if (shared_) {
    // Held until the descriptor closes, after the header is rewritten.
    while (flock(file.fd, LOCK_EX) != 0) {
      if (errno != EINTR) return -1;
    }
  }

  char header[kRingHeaderSize + 1];
  ssize_t got = ReadAllAt(file.fd, header, kRingHeaderSize, 0);
  long position = ParseRingHeader(header, got > 0 ? static_cast<size_t>(got) : 0, maximum_);
  if (position == 0) {
    if (!WriteAllAt(file.fd, "00000009\n", kRingHeaderSize, 0)) return -1;
    position = kRingHeaderSize;
  }

  // The header still holds the old offset here, so if either write fails, the next call starts at
  // the same place and covers the partial text.
  if (!WriteAllAt(file.fd, lead.data(), lead.size(), position)) return -1;
  position += static_cast<long>(lead.size());
  if (!WriteAllAt(file.fd, text.data(), text.size(), position)) return -1;
  position += static_cast<long>(text.size());

  // With maximum 1000000, 50 bytes written at 999990 end at 1000040: leftovers of a longer earlier
  // lap are cut off there, "000F4268" is stored, and the next write rejects it and restarts at 9.
  if (position > maximum_ && ftruncate(file.fd, position) != 0) return -1;
  snprintf(header, sizeof header, "%08lX\n", static_cast<unsigned long>(position));
  if (!WriteAllAt(file.fd, header, kRingHeaderSize, 0)) return -1;
  return static_cast<int>(text.size());
}

RingFile &DebugRingFile() {
  static RingFile file(kDebugFileMaximum, false);
  return file;
}

RingFile &EventLogRingFile() {
  static RingFile file(kEventLogMaximum, true);
  return file;
}
