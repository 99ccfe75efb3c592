// Plain files: the content-type table, the reserved device names (kept answering 403
// although Linux has no such names), and ProcessHttpFile, which readies ResponsePath
// for the response writer: content type, 403, 404, Last-modified and 304, or the
// file's length.
#include "server/plain_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/foundation.h"
#include "server/http_date.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/url_text.h"
#include "server/working_set.h"

namespace {

constexpr const char kLabel[] = "http";

constexpr ContentTypeEntry kContentTypes[] = {
    {".txt", "text/plain", 1},
    {".htm", "text/html", 1},
    {".html", "text/html", 1},
    {".jar", "image/jar", 2},
    {".gif", "image/gif", 2},
    {".jpg", "image/jpeg", 2},
    {".idi", "application/x-pellix-idi", 2},
    {".cgi", "application/octet-stream", 2},
    {".exe", "application/octet-stream", 2},
    {".dll", "application/octet-stream", 2},
    {".doc", "application/msword", 2},
    {".xls", "application/vnd.ms-excel", 2},
    {".ppt", "application/vnd.ms-powerpoint", 2},
    {".pdf", "application/pdf", 2},
    {nullptr, "text/html", 0},
};

constexpr const char *kDeviceNames[] = {
    "CON",  "PRN",  "AUX",  "CLOCK$", "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2",   "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};
constexpr size_t kLongestDeviceName = 6;

const char *LastComponent(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Over the entry's length, without case: ".html" also matches ".htm".
bool MatchesEntry(const char *extension, const char *entry) {
  for (; *entry != '\0'; ++entry, ++extension) {
    if (*extension == '\0' || AsciiLower(*extension) != AsciiLower(*entry)) return false;
  }
  return true;
}

struct FreeResolved {
  void operator()(char *path) const { free(path); }
};
using ResolvedPath = std::unique_ptr<char, FreeResolved>;

// A path written under the extension's UrlBase must also resolve there: a link in the
// base, or a ".." that some caller let through, must not serve a file of elsewhere.
// Paths an extension names outside its base are its own choice and are not checked.
bool LeavesItsUrlBase(const HttpRequest *request) {
  const KOVAIsapiReference *extension = request->Extension;
  if (extension == nullptr) return false;
  const char *base = extension->UrlBase;
  const size_t length = strnlen(base, sizeof extension->UrlBase);
  if (length == 0 || length == sizeof extension->UrlBase) return false;
  const char *path = request->ResponsePath;
  if (strncmp(path, base, length) != 0 || (path[length] != '/' && path[length] != '\0')) return false;
  return !IsPathInsideDirectory(path, std::string(base, length).c_str());
}

void Answer(HttpRequest *request, int status) {
  request->StatusCode = status;
  request->ContentLength = 0;
  request->ContentKind = 1;
}

}  // namespace

const ContentTypeEntry &LookupContentType(const char *path) {
  constexpr size_t last = sizeof kContentTypes / sizeof kContentTypes[0] - 1;
  if (path == nullptr) return kContentTypes[last];
  const char *dot = strrchr(LastComponent(path), '.');
  if (dot == nullptr) return kContentTypes[last];
  for (size_t i = 0; i < last; ++i) {
    if (MatchesEntry(dot, kContentTypes[i].extension)) return kContentTypes[i];
  }
  return kContentTypes[last];
}

bool IsDosDeviceName(const char *name) {
  if (name == nullptr || strlen(name) > kLongestDeviceName) return false;
  for (const char *device : kDeviceNames) {
    if (AsciiEqualNoCase(name, device)) return true;
  }
  return false;
}

bool IsIniFileName(const char *name) {
  if (name == nullptr) return false;
  const size_t length = strlen(name);
  return length >= 4 && AsciiEqualNoCase(name + length - 4, ".ini");
}

bool IsPathInsideDirectory(const char *path, const char *directory) {
  if (path == nullptr || directory == nullptr) return false;
  ResolvedPath resolvedDirectory(realpath(directory, nullptr));
  ResolvedPath resolvedPath(realpath(path, nullptr));
  if (resolvedDirectory == nullptr || resolvedPath == nullptr) return false;
  const size_t length = strlen(resolvedDirectory.get());
  if (length == 1) return true;  // the root holds every path
  const char *resolved = resolvedPath.get();
  return strncmp(resolved, resolvedDirectory.get(), length) == 0 && (resolved[length] == '/' || resolved[length] == '\0');
}

int ProcessHttpFile(HttpRequest *request) {
  if (request == nullptr || request->ResponsePath == nullptr || request->ResponsePath[0] == '\0') return 0;
  TnxKovaUpdateRequestState(request, kLabel, __LINE__);
  MemoryRoot *root = &request->WorkingSet->MemoryRoot;
  if (request->ContentType != nullptr) {
    request->ContentKind = 1;
  } else {
    const ContentTypeEntry &entry = LookupContentType(request->ResponsePath);
    SetPoolString(&request->ContentType, entry.type, root, &request->MemoryGroup, kLabel, __LINE__);
    request->ContentKind = entry.kind;
  }
  if (DebugCategory(DEBUG_HTTP)) DebugOutput("ProcessHttpFile[%d]: '%s'\n", request->LogSocket, request->ResponsePath);

  if (request->MappedUrl != nullptr && IsDosDeviceName(LastComponent(request->MappedUrl))) {
    if (DebugCategory(DEBUG_HTTP))
      DebugOutput("ProcessHttpFile[%d]: '%s' DOS device name not allowed!\n", request->LogSocket, request->MappedUrl);
    Answer(request, 403);
    return 0;
  }
  // Ini files hold the instance's options (IP lists, trust mode, proxy): none is ever
  // served, under whatever name of the same file.
  if (IsIniFileName(request->ResponsePath) ||
      (request->MappedUrl != nullptr && IsIniFileName(LastComponent(request->MappedUrl)))) {
    if (DebugCategory(DEBUG_HTTP))
      DebugOutput("ProcessHttpFile[%d]: '%s' ini files are not served\n", request->LogSocket, request->ResponsePath);
    Answer(request, 404);
    return 0;
  }
  // A directory, FIFO, socket or device would announce a size and send no body (a
  // FIFO would even block the request thread at open): only regular files are served,
  // and one named under the UrlBase only when it resolves there.
  struct stat status;
  if (stat(request->ResponsePath, &status) != 0 || !S_ISREG(status.st_mode) || LeavesItsUrlBase(request)) {
    Answer(request, 404);
    return 0;
  }

  char date[64];
  FormatHttpDate(status.st_mtime, date, sizeof date);
  SetPoolString(&request->LastModified, date, root, &request->MemoryGroup, kLabel, __LINE__);
  if (request->IfModifiedSince != nullptr && request->LastModified != nullptr &&
      AsciiStartsWithNoCase(request->IfModifiedSince, request->LastModified)) {
    request->StatusCode = 304;
    request->ContentLength = 0;
    return 0;
  }
  request->ResponseOffset = 0;
  request->ContentLength = static_cast<int32_t>(status.st_size);
  if (request->ResponseBuffer != nullptr) {
    TnxKovaFreeAndClearMemory(reinterpret_cast<void **>(&request->ResponseBuffer), kLabel, __LINE__);
  }
  return 0;
}
