// A 200 with a 1 KiB buffer body through SendHttpResponse to a socket pair, against
// one writev of the same bytes; the last line prints the ratio.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/response_writer.h"
#include "server/send_layer.h"
#include "server/server_hooks.h"
#include "server/working_set.h"

namespace {

// Compares sending a 1 KiB response through SendHttpResponse with a single writev of a similar
// head and the same body, both into a socket pair. Drain reads the far end on its own thread, so
// the sender does not stall on a full socket buffer. The thread ends only when read returns 0 or
// fails, so the sending end must be closed before a Drain is destroyed, or the join waits forever.
// Fixture keeps one request record and reuses it for every response. After the library's report,
// main times both paths again by hand and prints the ratio.
struct Drain {
  int fd;
  std::thread thread;
  explicit Drain(int f) : fd(f), thread([f] {
    char piece[65536];
    while (read(f, piece, sizeof piece) > 0) {
    }
  }) {}
  ~Drain() { thread.join(); }
};

const std::string kBody(1024, 'x');

// One request record on a socket whose peer drains everything; the body goes through
// the whole writer: status line, form step (a form file in the cache, run through the
// page engine), header lines and the file sent.
struct Fixture {
  WorkingSet *ws;
  HttpRequest *request;
  int pair[2];
  Drain *drain;
  EXTENSION_CONTROL_BLOCK ecb{};
  Fixture() {
    OSInitializeCriticalSections("bench", __LINE__);
    ws = TnxKovaAllocateWorkingSet("bench", __LINE__);
    char dir[] = "/tmp/kova-bench-XXXXXX";
    // mkdtemp fills in the local array and returns it, so the path is copied into the pool to
    // outlive the constructor.
    ws->ClientCache = DuplicatePoolString(mkdtemp(dir), &ws->MemoryRoot, &ws->MemoryGroup, "bench", __LINE__);
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    drain = new Drain(pair[1]);
    PoolGroup group = kNewGroup;
    void *block = TnxKovaCallocMemory(&ws->MemoryRoot, &group, 1, sizeof(HttpRequest), "bench", __LINE__);
    // Constructed in pool memory, so there is no matching delete. The constructor may reset
    // fields, so every assignment comes after it.
    request = new (block) HttpRequest();
    request->MemoryGroup = group;
    request->WorkingSet = ws;
    request->Socket = pair[0];
    request->Method = METHOD_GET;
    request->MajorVersion = 1;
    // The control block and the record point at each other. As ecb is a member, a Fixture must
    // stay at one address while the record is in use.
    ecb.ConnID = request;
    request->ControlBlock = &ecb;
  }
  ~Fixture() {
    // Closing first gives the drain thread its end of file, and deleting the drain then joins it.
    // In the opposite order the join would never return.
    close(pair[0]);
    delete drain;
    // rmdir removes only an empty directory, so it depends on the temporary files being gone by
    // now.
    rmdir(ws->ClientCache);
  }
  // Sets the status, kind, length and strings anew for each response, since the same record is
  // sent again and again. The length must match the body, here 1024.
  void Respond() {
    request->StatusCode = 200;
    request->ContentKind = 1;
    request->ContentLength = static_cast<int32_t>(kBody.size());
    SetPoolString(&request->ResponseBuffer, kBody.c_str(), &ws->MemoryRoot, &request->MemoryGroup, "bench", __LINE__);
    SetPoolString(&request->ContentType, "text/html", &ws->MemoryRoot, &request->MemoryGroup, "bench", __LINE__);
    SendHttpResponse(request);
    // Part of the timed work, and run after the send so that files made for one response do not
    // pile up over the rounds.
    TnxKovaServerHooks.DeleteTempFiles(request);
  }
};

void BM_SendHttpResponse(benchmark::State &state) {
  Fixture fixture;
  for (auto _ : state) fixture.Respond();
}
BENCHMARK(BM_SendHttpResponse);

void BM_OneWritev(benchmark::State &state) {
  int pair[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  {
    // The inner scope makes the drain's destructor run right after the close at its end.
    Drain drain(pair[1]);
    std::string head =
        "HTTP/1.0 200 Ok\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nServer: TarnexHTTPServer/5.94\r\n"
        "Content-type: text/plain\r\nContent-length: 1024\r\n\r\n";
    for (auto _ : state) {
      // iovec takes a non-const pointer, but writev only reads from it, so the cast does not lead
      // to a change in kBody.
      iovec parts[2] = {{head.data(), head.size()}, {const_cast<char *>(kBody.data()), kBody.size()}};
      benchmark::DoNotOptimize(writev(pair[0], parts, 2));
    }
    close(pair[0]);
  }
}
BENCHMARK(BM_OneWritev);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The two figures as one ratio, measured in this run.
  using Clock = std::chrono::steady_clock;
  constexpr int kRounds = 2000;
  Fixture fixture;
  auto t0 = Clock::now();
  // The fixture is built before the first clock reading, so its setup is left out.
  for (int i = 0; i < kRounds; ++i) fixture.Respond();
  auto t1 = Clock::now();
  int pair[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  {
    Drain drain(pair[1]);
    std::string head = "HTTP/1.0 200 Ok\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nServer: TarnexHTTPServer/5.94\r\n"
                       "Content-type: text/html\r\nContent-length: 1024\r\n\r\n";
    // Read after the drain is constructed, which keeps thread creation out of the plain figure.
    // The closing reading likewise comes before the close and the join.
    auto t2 = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      iovec parts[2] = {{head.data(), head.size()}, {const_cast<char *>(kBody.data()), kBody.size()}};
      benchmark::DoNotOptimize(writev(pair[0], parts, 2));
    }
    auto t3 = Clock::now();
    close(pair[0]);
    double writer = std::chrono::duration<double>(t1 - t0).count();
    double plain = std::chrono::duration<double>(t3 - t2).count();
    // With 40 ms for the writer and 4 ms for writev this prints 10.0. A plain time of zero prints
    // 0.0 instead of dividing by it.
    printf("SendHttpResponse / writev: %.1f\n", plain > 0 ? writer / plain : 0.0);
  }
  return 0;
}
