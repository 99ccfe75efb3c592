// The client's response reader over any bytes a server could send: the bytes arrive
// through a socketpair that then closes, and the reader must end without a fault,
// never report 13 or 14 without a completed head, and leave no cache file and no
// counted client behind once the client is freed.
//   the whole input: the server's answer (at most 60000 bytes).
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "server/pool_strings.h"
#include "server/working_set.h"
#include "services/http_client.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

struct Instance {
  WorkingSet *ws = nullptr;
  StartupParameters parameters{};
  std::string base;
  std::string cache;
  Instance() {
    char directory[] = "/tmp/kova-fuzz-client-XXXXXX";
    base = mkdtemp(directory);
    cache = base + "/cache";
    mkdir(cache.c_str(), 0700);
    ws = TnxKovaAllocateWorkingSet("fuzz", __LINE__);
    parameters.Size = sizeof parameters;
    snprintf(parameters.WBEMDirectory, sizeof parameters.WBEMDirectory, "%s", base.c_str());
    ws->Parameters = &parameters;
    ws->ClientCache = DuplicatePoolString(cache.c_str(), &ws->MemoryRoot, &ws->MemoryGroup, "fuzz", __LINE__);
    ws->Limits.MaxRequestHead = 8192;
  }
};

Instance &TheInstance() {
  static Instance *instance = new Instance;
  return *instance;
}

struct Seen {
  bool head = false;
  bool final = false;
  bool order = true;
};

int Track(HttpClient *client) {
  auto *seen = static_cast<Seen *>(KOVAClientGetUserObject(client));
  const int state = KOVAClientState(client);
  if (state == 4) seen->head = true;
  if (state == 13 || state == 14) seen->order = seen->order && seen->head;
  if (state == 14) seen->final = true;
  int length = 0;
  KOVAClientCacheBuffer(client, &length);
  Check(length >= 0 && length <= 4096);
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 60000) return 0;
  Instance &instance = TheInstance();
  int pair[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  int room = 1 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(pair[1]);

  HttpClient *client = TnxKovaClientCreate(instance.ws, 0);
  Check(client != nullptr);
  Seen seen;
  TnxKovaClientSetCallback(client, Track);
  TnxKovaClientSetUserObject(client, &seen);
  TnxKovaClientSetFullUrl(client, "http://h:2301/");
  const std::string name = instance.cache + "/fuzz.tmp";
  const int reserved = OSCreateExclusiveFile(name.c_str());
  if (reserved >= 0) {
    OSCloseFile(reserved);
    SetPoolString(&client->CacheFileName, name.c_str(), &instance.ws->MemoryRoot, &client->MemoryGroup, "fuzz",
                  __LINE__);
    client->CacheReserved = true;
  }
  client->Socket = pair[0];
  TnxKovaParseHttpClient(client);
  Check(seen.order);
  Check(client->Socket == -1);
  TnxKovaClientFreeResources(client);
  Check(instance.ws->ClientCount.load() == 0);
  Check(access(name.c_str(), F_OK) != 0);
  return 0;
}
