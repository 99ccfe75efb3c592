// Page archives of an instance (KOVARegisterArchive), the request stack size and the
// system name.
#include <cstring>

#include "foundation/foundation.h"
#include "server/lifecycle.h"
#include "server/working_set.h"

// Changes per-instance settings under CS_SERVER, and only while the instance is still live; a
// request for one that has gone is ignored and returns 0. An archive already listed under the same
// path and file, compared without case, is not added again. A missing text or a failed allocation
// returns 1.
int KOVARegisterArchive(WorkingSet *ws, const char *url_path, const char *archive) {
  if (!ws) return 0;
  if (!url_path || !archive) return 1;
  int result = 0;
  OSCriticalSection(CS_SERVER, "server", __LINE__);
  if (TnxKovaIsLiveInstance(ws)) {
    bool known = false;
    for (ArchiveEntry *node = ws->Archives; node && !known; node = node->Next)
      known = EqualNoCase(node->UrlPath, url_path) && EqualNoCase(node->ArchiveFile, archive);
    if (!known) {
      const size_t path_length = std::strlen(url_path);
      const size_t archive_length = std::strlen(archive);
      // One block holds the node and both texts, so they live and go together; the 2 is for the
      // terminators. "/a" with "b.zip" takes 2 + 5 + 2 = 9 bytes behind the node.
      auto *node = static_cast<ArchiveEntry *>(TnxKovaCallocMemory(
          &ws->MemoryRoot, &ws->MemoryGroup, 1, sizeof(ArchiveEntry) + path_length + archive_length + 2, "server",
          __LINE__));
      if (node) {
        char *texts = reinterpret_cast<char *>(node + 1);
        std::memcpy(texts, url_path, path_length + 1);
        std::memcpy(texts + path_length + 1, archive, archive_length + 1);
        node->UrlPath = texts;
        node->ArchiveFile = texts + path_length + 1;
        node->Next = ws->Archives;
        ws->Archives = node;
      } else {
        result = 1;
      }
    }
  }
  OSEndCriticalSection(CS_SERVER, "server", __LINE__);
  return result;
}

int KOVASetIsapiStackSize(WorkingSet *ws, int stack_size) {
  // The stack can only be raised above the default: a smaller or equal size is ignored and still
  // returns 0.
  if (!ws || stack_size <= kDefaultIsapiStackSize) return 0;
  OSCriticalSection(CS_SERVER, "server", __LINE__);
  if (TnxKovaIsLiveInstance(ws)) ws->IsapiStackSize = stack_size;
  OSEndCriticalSection(CS_SERVER, "server", __LINE__);
  return 0;
}

const char *KOVAGetSystemName(WorkingSet *ws) { return ws ? ws->SystemName : nullptr; }
