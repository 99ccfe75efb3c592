// Path helpers: separator conversion (none on Linux), splitting a path into drive,
// directory, name and extension, joining up to four parts, and little-endian reads.
#include "foundation/paths.h"

#include <endian.h>

#include <cstring>

char *ToBackslashPath(char *path) { return path; }

int OSFileNamesIgnoreCase(void) { return 0; }

uint32_t OSFromLittleEndian32(uint32_t value) { return le32toh(value); }
uint16_t OSFromLittleEndian16(uint16_t value) { return le16toh(value); }

namespace {

// One wanted part: its buffer, its capacity (-1 when none was given) and the pointer the
// size needed goes back through.
struct Part {
  char *buffer;
  int *capacity_pointer;
  long capacity;

  Part(char *b, int *c) : buffer(b), capacity_pointer(b ? c : nullptr), capacity(-1) {
    if (!buffer) return;
    if (capacity_pointer) {
      capacity = *capacity_pointer;
      *capacity_pointer = 0;
    }
    if (capacity != 0) buffer[0] = '\0';
  }

  // Stores [begin, begin+length); false when it does not fit.
  bool Store(const char *begin, size_t length) {
    if (!buffer) return true;
    if (capacity_pointer) *capacity_pointer = static_cast<int>(length + 1);
    if (capacity >= 0 && static_cast<long>(length) >= capacity) return false;
    memcpy(buffer, begin, length);
    buffer[length] = '\0';
    return true;
  }
};

const char *FindFrom(const char *from, char c) { return strchr(from, c); }

// The separator that ends a UNC server or share name: the first '\', else the first '/'.
const char *NextSeparator(const char *from) {
  const char *p = FindFrom(from, '\\');
  return p ? p : FindFrom(from, '/');
}

}  // namespace

int OSSplitPath(const char *path, char *drive, int *drive_capacity, char *directory, int *directory_capacity,
                char *name, int *name_capacity, char *extension, int *extension_capacity) {
  Part parts[4] = {{drive, drive_capacity},
                   {directory, directory_capacity},
                   {name, name_capacity},
                   {extension, extension_capacity}};
  if (!path) return 0;
  const char *end = path + strlen(path);
  bool ok = true;

  // Drive.
  const char *rest = path;
  if (const char *colon = strchr(path, ':')) {
    rest = colon + 1;
  } else if ((path[0] == '\\' && path[1] == '\\') || (path[0] == '/' && path[1] == '/')) {
    if (const char *server_end = NextSeparator(path + 2)) {
      const char *share_end = NextSeparator(server_end + 1);
      rest = share_end ? share_end : end;
    }
  }
  if (rest != path) ok &= parts[0].Store(path, static_cast<size_t>(rest - path));

  // Directory: through the last '\', else the last '/'.
  const char *last = strrchr(rest, '\\');
  if (!last) last = strrchr(rest, '/');
  const char *name_begin = rest;
  if (last) {
    name_begin = last + 1;
    ok &= parts[1].Store(rest, static_cast<size_t>(name_begin - rest));
  }

  // Name and extension.
  const char *dot = strrchr(name_begin, '.');
  const char *name_end = dot ? dot : end;
  ok &= parts[2].Store(name_begin, static_cast<size_t>(name_end - name_begin));
  ok &= parts[3].Store(name_end, static_cast<size_t>(end - name_end));
  return ok ? 1 : 0;
}

int OSMakePath(char *buffer, int *capacity, const char *part1, const char *part2, const char *part3,
               const char *part4) {
  if (!buffer) return 0;
  long limit = capacity ? *capacity : -1;
  if (limit != 0) buffer[0] = '\0';
  const char *parts[4] = {part1, part2, part3, part4};
  size_t total = 0;
  bool appending = true;
  char *out = buffer;
  for (const char *part : parts) {
    if (!part) continue;
    size_t length = strlen(part);
    total += length;
    if (appending && (limit < 0 || static_cast<long>(total) < limit)) {
      memcpy(out, part, length + 1);
      out += length;
    } else {
      appending = false;
    }
  }
  if (!capacity) return 0;
  *capacity = static_cast<int>(total + 1);
  return appending ? 1 : 0;
}
