// Ring files: the debug file and the event log. The first 9 bytes hold the offset of
// the next write ("%08X\n"); text runs from offset 9 and, once the stored offset has
// passed the maximum, writing starts again at 9 over the oldest text.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string_view>

constexpr long kRingHeaderSize = 9;
constexpr long kDebugFileMaximum = 8000000;
constexpr long kEventLogMaximum = 1000000;

class RingFile {
 public:
  // shared: other processes write the same file, so each write holds flock(LOCK_EX)
  // from reading the header to rewriting it.
  RingFile(long maximum, bool shared) : maximum_(maximum), shared_(shared) {}
  RingFile(const RingFile &) = delete;
  RingFile &operator=(const RingFile &) = delete;

  // Sets the path (empty or null: none); with remove_existing a file already there is
  // removed. False when the path does not fit (the path is then empty).
  bool SetPath(const char *path, bool remove_existing);
  bool HasPath();
  // Copies the path into buffer (cut to capacity - 1); returns its full length.
  size_t CopyPath(char *buffer, size_t capacity);
  // Removes the file; its writer creates it again on the next write.
  bool Remove();

  // Writes lead and then text at the stored offset. Returns text's length, or -1 when
  // the file could not be opened or written.
  int Write(std::string_view lead, std::string_view text);

  long maximum() const { return maximum_; }

 private:
  // Leaf lock: held across open, read, write and rewrite; nothing else is taken under
  // it, so the unlocked debug output of the lock code may use it.
  std::mutex mutex_;
  char path_[4096] = {};
  const long maximum_;
  const bool shared_;
};

RingFile &DebugRingFile();
RingFile &EventLogRingFile();

// Opens path with flags (O_RDWR, O_WRONLY|O_APPEND, ...), creating it owner-only (0600
// whatever the umask) when it does not exist. Returns the descriptor or -1.
int OpenPrivateFile(const char *path, int flags);

// Parses a ring header: the write offset when it is eight hexadecimal digits and a
// line feed naming an offset from 9 up to maximum, else 0.
long ParseRingHeader(const char *header, size_t length, long maximum);
