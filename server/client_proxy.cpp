// The client-proxy URL of an instance, read and changed under its leaf mutex.
#include "server/client_proxy.h"

#include <mutex>

#include "foundation/foundation.h"
#include "server/pool_strings.h"
#include "server/working_set.h"

namespace {

// Hands out and replaces the client-proxy text of an instance. Readers get their own pool copy,
// made while the mutex is held, so a later change can free the old text without touching theirs.
constexpr const char kLabel[] = "client";
std::mutex g_proxyMutex;

}  // namespace

char *TnxKovaCopyClientProxy(WorkingSet *ws, MemoryRoot *root, PoolGroup *group) {
  if (ws == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_proxyMutex);
  if (ws->ClientProxy == nullptr || ws->ClientProxy[0] == '\0') return nullptr;
  return DuplicatePoolString(ws->ClientProxy, root, group, kLabel, __LINE__);
}

void TnxKovaSetClientProxy(WorkingSet *ws, const char *text) {
  if (ws == nullptr) return;
  // CS_SERVER comes first and the mutex second. Nothing that takes CS_SERVER may be called while
  // the mutex is held.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  {
    std::lock_guard<std::mutex> lock(g_proxyMutex);
    if (text == nullptr || text[0] == '\0') {
      if (ws->ClientProxy != nullptr) TnxKovaFreeMemory(ws->ClientProxy, kLabel, __LINE__);
      ws->ClientProxy = nullptr;
      ws->ClientProxySet = 0;
    } else {
      SetPoolString(&ws->ClientProxy, text, &ws->MemoryRoot, &ws->MemoryGroup, kLabel, __LINE__);
      ws->ClientProxySet = 1;
    }
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
}
