// Fuzz target for the request reader: arbitrary bytes, received in pieces whose sizes
// the input chooses, read as one request up to the dispatcher.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/line_reader.h"
#include "server/pool_strings.h"
#include "server/request_reader.h"
#include "server/server.h"

namespace {

// The receive callback gets no context of its own, so the input reaches it through these globals,
// which the target sets anew before each parse.
const uint8_t *g_data = nullptr;
size_t g_size = 0;
size_t g_offset = 0;
size_t g_piece = 1;

// The bytes come from the globals and the socket is ignored. Once they are used up it returns 0
// with no error, as a closed connection would.
int FeedReceive(int, SSL *, char *buffer, int size, int *error) {
  *error = 0;
  size_t n = g_size - g_offset;
  if (n > g_piece) n = g_piece;
  if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
  memcpy(buffer, g_data + g_offset, n);
  g_offset += n;
  return static_cast<int>(n);
}

WorkingSet *Instance() {
  static WorkingSet *ws = [] {
    OSInitializeCriticalSections("fuzz", __LINE__);
    WorkingSet *w = TnxKovaAllocateWorkingSet("fuzz", __LINE__);
    char cache[] = "/tmp/kova-fuzz-XXXXXX";
    const char *dir = mkdtemp(cache);
    w->ClientCache = DuplicatePoolString(dir != nullptr ? dir : "/tmp", &w->MemoryRoot, &w->MemoryGroup, "fuzz", __LINE__);
    w->Port = 49400;
    // Bodies are limited to 1 MiB (1 << 20 = 1048576 bytes).
    w->Limits.MaxRequestBody = 1 << 20;
    TnxKovaSetReceiveFunction(FeedReceive);
    return w;
  }();
  return ws;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  WorkingSet *ws = Instance();
  // Gives pieces of 1 to 64 bytes, never 0, which would look like the end of the input: data[0] =
  // 200 gives 200 % 64 + 1 = 9.
  g_piece = 1 + data[0] % 64;
  g_data = data + 1;
  g_size = size - 1;
  g_offset = 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  close(pair[1]);
  // The request lives in a pool group of its own, so one TnxKovaClearPool call at the end frees it
  // with whatever else was allocated in that group.
  PoolGroup group = kNewGroup;
  auto *request = static_cast<HttpRequest *>(
      TnxKovaCallocMemory(&ws->MemoryRoot, &group, 1, sizeof(HttpRequest), "fuzz", __LINE__));
  request->Size = sizeof(HttpRequest);
  request->MemoryGroup = group;
  request->WorkingSet = ws;
  request->Socket = pair[0];
  request->LogSocket = pair[0];
  // The record is zeroed and 0 is a valid descriptor, so "no spool file" has to be set as -1.
  request->SpoolFile = -1;
  TnxKovaParseHttp(request, &request->DataInBuffer, &request->DataInSize, &request->BytesReceived,
                   &request->BytesConsumed);
  // The descriptors and the spool path are read from the request, so this cleanup must come before
  // its pool group is cleared.
  if (request->SpoolFile >= 0) close(request->SpoolFile);
  if (request->SpoolPath != nullptr && request->SpoolPath[0] != '\0') unlink(request->SpoolPath);
  if (request->Socket != -1) close(request->Socket);
  TnxKovaClearPool(ws->MemoryRoot, group, "fuzz", __LINE__);
  return 0;
}
