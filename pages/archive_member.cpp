// Stored ZIP archives: the local file headers are walked member by member; only stored
// (uncompressed) members count, and the first compressed member or anything that is
// no local file header ends the walk.
#include "pages/archive_member.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "foundation/foundation.h"
#include "pages/file_name_stack.h"
#include "pages/user_cache.h"
#include "server/http_request.h"

namespace {

// Finds a page in a ZIP archive and copies it below the request's extension cache directory.
// ExtractArchiveMember checks the wanted name, then reads header after header from one descriptor,
// whose file offset is the walk's only position: each step must leave it at the next header or at
// the data of the member found. CopyMember reads on from that offset, and the path of the finished
// copy is pushed onto the request's TempFiles.
constexpr size_t kPathSize = 260;
constexpr size_t kHeaderSize = 30;
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr size_t kMaxNameLength = 260;
constexpr size_t kCopyPiece = 4096;

uint16_t Read16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Read32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// read may return fewer bytes than asked, so the loop goes on until the buffer is full. End of
// file counts as failure, which ends the walk at the end of the archive.
bool ReadExactly(int fd, void *buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = read(fd, static_cast<char *>(buffer) + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const char *data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SameNoCase(const char *a, size_t length, const std::string &b) {
  // The lengths must agree first, so a stored name that only begins with the wanted one does not
  // match.
  return length == b.size() && strncasecmp(a, b.c_str(), length) == 0;
}

// Copies size bytes of the member into path: written beside it under a unique name
// and renamed, so a concurrent request of the same user never reads half a copy. An
// archive that ends inside the member ends the copy.
bool CopyMember(int archive, uint32_t size, const std::string &path) {
  char unique[16];
  std::string temporary = path + "." + MakeUniqueName(unique);
  // O_EXCL makes the open fail when the name already exists, even as a symbolic link, so the copy
  // goes only into a new file.
  int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return false;
  char piece[kCopyPiece];
  uint32_t left = size;
  while (left > 0) {
    size_t want = left < kCopyPiece ? left : kCopyPiece;
    ssize_t n = read(archive, piece, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!WriteAll(out, piece, static_cast<size_t>(n))) break;
    left -= static_cast<uint32_t>(n);
  }
  if (close(out) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool IsSafeMemberName(const char *name, size_t length) {
  if (name == nullptr || length == 0 || name[0] == '/') return false;
  for (size_t i = 0; i < length; ++i) {
    if (name[i] == '\0' || name[i] == '\\' || name[i] == ':') return false;
  }
  // Each round checks one component between slashes. In "a/../b" the second round has start 2 and
  // end 4 and refuses the name, while "a..b" is a single component of four characters and passes.
  for (size_t start = 0; start <= length;) {
    size_t end = start;
    while (end < length && name[end] != '/') ++end;
    if (end - start == 2 && name[start] == '.' && name[start + 1] == '.') return false;
    start = end + 1;
  }
  return true;
}

int ExtractArchiveMember(HttpRequest *request, const char *archive, const char *member, const std::string &,
                         char *out) {
  if (out != nullptr) out[0] = '\0';
  if (request == nullptr || archive == nullptr || member == nullptr) return 0;
  // Only one leading slash is dropped: "/x.htm" becomes "x.htm", but "//x.htm" still begins with a
  // slash and is refused below.
  std::string wanted = member[0] == '/' ? member + 1 : member;
  if (!IsSafeMemberName(wanted.c_str(), wanted.size())) return 0;
  std::string twin;
  // A wanted "index.htm" also accepts "index.frm"; whichever of the two comes first in the archive
  // is taken.
  if (wanted.size() >= 4 && strcasecmp(wanted.c_str() + wanted.size() - 4, ".htm") == 0) {
    twin = wanted.substr(0, wanted.size() - 4) + ".frm";
  }
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  int fd = open(archive, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  int found = 0;
  unsigned char header[kHeaderSize];
  char name[kMaxNameLength + 1];
  while (ReadExactly(fd, header, sizeof header)) {
    if (Read32(header) != kLocalHeaderSignature || Read16(header + 8) != 0) break;
    // A stored member takes as many bytes in the archive as its uncompressed size, so this value
    // serves both to copy the data and to skip it.
    const uint32_t size = Read32(header + 22);
    const uint16_t nameLength = Read16(header + 26);
    const uint16_t extraLength = Read16(header + 28);
    // A longer name cannot fit the buffer, so it is skipped unread and the walk goes on behind it;
    // name then holds nothing of this member, and the comparisons below must not run.
    bool candidate = nameLength <= kMaxNameLength;
    if (candidate) {
      if (!ReadExactly(fd, name, nameLength)) break;
      name[nameLength] = '\0';
    } else if (lseek(fd, nameLength, SEEK_CUR) < 0) {
      break;
    }
    if (lseek(fd, extraLength, SEEK_CUR) < 0) break;
    candidate = candidate && (SameNoCase(name, nameLength, wanted) || (!twin.empty() && SameNoCase(name, nameLength, twin)));
    // The check is repeated on the stored name because that name, not the wanted one, forms the
    // path of the copy.
    if (!candidate || !IsSafeMemberName(name, nameLength)) {
      if (lseek(fd, size, SEEK_CUR) < 0) break;
      continue;
    }
    found = 1;
    char directory[kPathSize];
    MakeExtensionCachePath(request->ControlBlock, directory);
    std::string copy = std::string(directory) + name;
    // At most 259 characters, so that the path and its NUL fit the 260 bytes of out.
    if (directory[0] != '\0' && copy.size() < kPathSize) {
      TnxKovaBuildDirectory(copy.c_str());
      if (CopyMember(fd, size, copy)) {
        TnxKovaPushFileName(request, &request->TempFiles, copy.c_str(), 0);
        if (out != nullptr) memcpy(out, copy.c_str(), copy.size() + 1);
      }
    }
    break;
  }
  close(fd);
  return found;
}
