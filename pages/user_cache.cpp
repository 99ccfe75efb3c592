// The per-user cache directories.
#include "pages/user_cache.h"

#include <cstdio>
#include <cstring>

#include "foundation/foundation.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/working_set.h"

namespace {

// Turns a connection's request into cache directory names: a base from its WorkingSet, a user and
// port part, and for an extension the alias below that. The path is composed as a std::string and
// copied out only when it fits. The path functions return 0 on success and failure alike, so a
// caller learns of a failure from an empty out. Texts of the extension record are copied under
// CS_SERVER and used after the lock is released.
constexpr const char kLabel[] = "file";

HttpRequest *RequestOf(EXTENSION_CONTROL_BLOCK *ecb) {
  return ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
}

// 259 characters still fit with their NUL; 260 are refused whole, since a cut path would name
// another directory.
bool Store(const std::string &path, char *out) {
  if (path.size() >= kCachePathSize) {
    out[0] = '\0';
    return false;
  }
  memcpy(out, path.c_str(), path.size() + 1);
  return true;
}

// The caller has checked WorkingSet. ClientCache replaces the whole base, with no "/cache" added.
// User 0x1F on port 8080 gives the tail "/USER001F/PORT1F90".
std::string UserCacheOf(HttpRequest *request) {
  WorkingSet *ws = request->WorkingSet;
  std::string cache;
  if (ws->ClientCache != nullptr) {
    cache = ws->ClientCache;
  } else if (ws->Parameters != nullptr) {
    // strnlen bounds the copy should the text fill WBEMDirectory without a NUL.
    cache = std::string(ws->Parameters->WBEMDirectory, strnlen(ws->Parameters->WBEMDirectory, sizeof ws->Parameters->WBEMDirectory)) + "/cache";
  }
  char tail[32];
  snprintf(tail, sizeof tail, "/USER%04X/PORT%04X", request->UserId & 0xFFFFu, static_cast<unsigned>(WorkingSetPort(ws)));
  return cache + tail;
}

}  // namespace

std::string RequestAlias(HttpRequest *request) {
  std::string alias = "/";
  if (request == nullptr || request->Extension == nullptr) return alias;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  alias.assign(request->Extension->Name, strnlen(request->Extension->Name, sizeof request->Extension->Name));
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (alias.empty()) alias = "/";
  return alias;
}

std::string RequestUrlBase(HttpRequest *request) {
  std::string base;
  if (request == nullptr || request->Extension == nullptr) return base;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  base.assign(request->Extension->UrlBase, strnlen(request->Extension->UrlBase, sizeof request->Extension->UrlBase));
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return base;
}

int FormatUserCachePath(EXTENSION_CONTROL_BLOCK *ecb, char *out) {
  if (out == nullptr) return 0;
  out[0] = '\0';
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || request->WorkingSet == nullptr) return 0;
  Store(UserCacheOf(request), out);
  return 0;
}

int MakeUserCachePath(EXTENSION_CONTROL_BLOCK *ecb, char *out) {
  if (out == nullptr) return 0;
  out[0] = '\0';
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || request->WorkingSet == nullptr) return 0;
  // A path too long to store creates no directory.
  if (Store(UserCacheOf(request) + "/", out)) TnxKovaBuildDirectory(out);
  return 0;
}

int MakeExtensionCachePath(EXTENSION_CONTROL_BLOCK *ecb, char *out) {
  if (out == nullptr) return 0;
  out[0] = '\0';
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || request->WorkingSet == nullptr) return 0;
  std::string alias = RequestAlias(request);
  // The alias "/" adds no second '/'.
  std::string path = UserCacheOf(request) + (alias[0] == '/' ? "" : "/") + alias;
  // Below "/PORT1F90" the aliases "app" and "/app" both give "/PORT1F90/app/", and "/" gives
  // "/PORT1F90/".
  if (path.back() != '/') path += '/';
  if (Store(path, out)) TnxKovaBuildDirectory(out);
  return 0;
}
