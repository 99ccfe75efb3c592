// Plain files: the content type of a file name, the reserved device names, and the
// preparation of a file response (403, 404, 304 or the file itself).
#pragma once

#include <cstdint>

struct HttpRequest;

struct ContentTypeEntry {
  const char *extension;
  const char *type;
  int32_t kind;  // 1 text, 2 binary, 0 unknown
};

// The row for the extension of the last component of path (the last row, text/html
// of kind 0, when none matches or the name has no extension).
const ContentTypeEntry &LookupContentType(const char *path);
// True when name is one of the reserved device names (whole name, without case).
bool IsDosDeviceName(const char *name);
// The name ends in ".ini" (ASCII, any case).
bool IsIniFileName(const char *name);
// True when path, with every link and ".." resolved, names directory itself or a file
// under it; false when either cannot be resolved.
bool IsPathInsideDirectory(const char *path, const char *directory);
// Prepares the response for ResponsePath; always 0.
int ProcessHttpFile(HttpRequest *request);
