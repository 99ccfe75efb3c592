// The ring listing of the debug pages. The file is read whole into memory first, so a
// writer that moves the offset meanwhile cannot make the listing run on, and the walk
// is bounded by the copy: one pass over the text, whatever the header says.
#include "pages/ring_listing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/ring_file.h"

namespace {

// The whole file, or false when it cannot be opened or read.
bool ReadWhole(const char *path, bool shared, std::string *out) {
  if (path == nullptr || path[0] == '\0') return false;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (ok && shared) {
    while (flock(fd, LOCK_SH) != 0) {
      if (errno != EINTR) {
        ok = false;
        break;
      }
    }
  }
  char buffer[65536];
  while (ok) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// Prints text through the page's print; a NUL byte of the file goes out as itself.
void PrintBytes(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, const std::string &text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t nul = text.find('\0', start);
    const size_t end = nul == std::string::npos ? text.size() : nul;
    if (end > start) print(ecb, "%s", text.substr(start, end - start).c_str());
    if (nul == std::string::npos) break;
    print(ecb, "%c", '\0');
    start = nul + 1;
  }
}

}  // namespace

std::string RingListingText(std::string_view file) {
  std::string out;
  const long length = static_cast<long>(file.size());
  const long offset = ParseRingHeader(file.data(), file.size(), length);
  if (offset == 0) return out;
  const long text = length - kRingHeaderSize;
  bool dropping = true;
  for (long i = 0; i < text; ++i) {
    long position = offset + i;
    if (position >= length) position -= text;
    const char c = file[static_cast<size_t>(position)];
    if (dropping) {
      if (c == '\n') dropping = false;
      continue;
    }
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

void PrintRingListing(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, const char *path, bool shared) {
  if (print == nullptr) return;
  std::string file;
  std::string listing;
  if (ReadWhole(path, shared, &file)) listing = RingListingText(file);
  print(ecb, "%s", "<PRE>");
  PrintBytes(ecb, print, listing);
  print(ecb, "%s", "</PRE>");
}
