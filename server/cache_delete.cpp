// The cache deletions of withdrawals and of the proxy's purge. Names come from other
// instances' files, so a name must be made of plain components and the removal stays
// below the user's cache directory; the whole-cache deletion only ever empties the
// cache directory directly below the configuration base.
#include "server/cache_delete.h"

#include <limits.h>
#include <stdlib.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "foundation/debug.h"
#include "foundation/os_remove_tree.h"
#include "server/cache_cleanup.h"
#include "server/working_set.h"

namespace {

bool IsUserCacheName(const std::string &name) { return name.size() == 8 && strncasecmp(name.c_str(), "USER", 4) == 0; }

std::string Resolved(const char *path) {
  char buffer[PATH_MAX];
  if (!path || !*path || !realpath(path, buffer)) return "";
  return buffer;
}

// The client cache when it is the directory directly below a base that is not "/".
std::string CheckedClientCache(WorkingSet *ws) {
  const char *base = ws->Parameters ? ws->Parameters->WBEMDirectory : nullptr;
  std::string resolved_base = Resolved(base);
  std::string resolved_cache = Resolved(ws->ClientCache);
  if (resolved_base.empty() || resolved_base == "/" || resolved_cache.empty()) return "";
  size_t slash = resolved_cache.rfind('/');
  if (slash == std::string::npos || resolved_cache.substr(0, slash) != resolved_base) return "";
  // A cache that is a link is refused by the removal itself (O_NOFOLLOW).
  return ws->ClientCache;
}

}  // namespace

void DeleteUserCache(WorkingSet *ws, const char *name) {
  if (!ws) return;
  std::string cache = CheckedClientCache(ws);
  if (cache.empty()) {
    if (DebugCategory(DEBUG_CONFIGURATION))
      DebugOutput("DeleteUserCache: cache '%s' is not below the configuration base, nothing deleted\n",
                  ws->ClientCache ? ws->ClientCache : "");
    return;
  }
  if (!name) {
    OSRemoveDirectoryContents(cache.c_str());
    return;
  }
  if (!OSIsPlainRelativePath(name)) {
    if (DebugCategory(DEBUG_CONFIGURATION)) DebugOutput("DeleteUserCache: '%s' skipped\n", name);
    return;
  }
  // The same keep rule as the age clean-up: read-only, hidden and system files stay.
  for (const std::string &user : OSListSubdirectories(cache.c_str())) {
    if (!IsUserCacheName(user)) continue;
    std::string directory = cache + "/" + user;
    TnxKovaDeleteTreeBelow(directory.c_str(), name, DELETE_SUBDIRECTORIES);
  }
}
