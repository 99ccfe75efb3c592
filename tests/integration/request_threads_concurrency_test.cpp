// Request threads under concurrency: many clients at once while another thread walks
// the active-request list, and a shutdown that aborts connections still open.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/send_layer.h"
#include "server/server.h"
#include "test_env.h"
#include "tests/unit/server/request_callback.h"

namespace {

// Runs a real server instance on port 49400 and drives it with raw loopback sockets. SetUp
// installs Answer as the request callback before start-up, and TearDown shuts the instance down
// unless a test has already done so and cleared ws_. Callback runs are counted in g_calls, which
// is atomic because requests are answered in parallel. The tests compare that count and the bytes
// the clients received with the server's own ActiveRequestCount.
void NoWait(unsigned) {}
std::atomic<int> g_calls{0};
int Answer(HttpRequest *request) {
  g_calls++;
  TnxKovaUpdateRequestState(request, "test", __LINE__);
  TnxKovaSendHttp(&request->Socket, request->Tls, "ok", 2, nullptr);
  return HSE_STATUS_SUCCESS;
}

int Connect(int port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Reads until the peer closes, an error occurs or 15 seconds pass without data, and returns
// whatever arrived by then. A server that stops answering therefore gives a short string and a
// failed comparison, not a test that hangs.
std::string ReadAll(int s) {
  std::string got;
  char buffer[256];
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 15000) <= 0) break;
    ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

class RequestThreads : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    g_calls = 0;
    TnxKovaSetStartupSleeper(NoWait);
    kovatest::TestRequestCallback() = Answer;
    kovatest::AllowEveryRequest();
    StartupParameters p;
    memset(&p, 0, sizeof p);
    p.Size = KOVA_STARTUP_PARAMETERS_SIZE;
    strcpy(p.KOVAName, "agent");
    strcpy(p.WBEMDirectory, (dir_ / "base").c_str());
    strcpy(p.ExtensionBase, (dir_ / "agent").c_str());
    p.PreferredPort = 49400;
    ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws_), 0);
    ASSERT_TRUE(kovatest::RegisterCallbackExtension(ws_, dir_.path().c_str()));
  }
  void TearDown() override {
    if (ws_ != nullptr) KOVAShutdownHTTPServer(ws_);
    kovatest::TestRequestCallback() = nullptr;
    TnxKovaServerHooks = kDefaultServerHooks;
    TnxKovaSetStartupSleeper(nullptr);
  }
  WorkingSet *ws_ = nullptr;
};

TEST_F(RequestThreads, ConcurrentClientsWhileTheActiveListIsWalked) {
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0};
  std::thread walker([&] {
    while (!stop.load()) {
      OSCriticalSection(CS_SERVER, "test", __LINE__);
      // The count is raised in one critical section and the list walked in a second, so request
      // threads can take the lock in between while a walker is already announced.
      ws_->ListWalkers++;
      OSEndCriticalSection(CS_SERVER, "test", __LINE__);
      OSCriticalSection(CS_SERVER, "test", __LINE__);
      for (ActiveHTTPRequest *a = ws_->ActiveRequests; a != nullptr; a = a->Next) {
        (void)std::atomic_ref<int32_t>(a->Line).load(std::memory_order_relaxed);
        (void)a->Request->LogSocket;
      }
      ws_->ListWalkers--;
      OSEndCriticalSection(CS_SERVER, "test", __LINE__);
      walks++;
      usleep(200);
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        int s = Connect(49400);
        // A failed connection is skipped, which leaves the total below 80 and fails the test
        // later.
        if (s < 0) continue;
        send(s, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL);
        if (ReadAll(s) == "ok") answered++;
        close(s);
      }
    });
  }
  for (auto &t : clients) t.join();
  // A client sees its connection close before the server has necessarily finished its bookkeeping,
  // so this waits up to 10 seconds (1000 times 10 ms) for the count to drop.
  for (int i = 0; i < 1000 && ws_->ActiveRequestCount.load() != 0; ++i) usleep(10000);
  stop = true;
  walker.join();
  EXPECT_EQ(answered.load(), 80);
  EXPECT_EQ(g_calls.load(), 80);
  EXPECT_EQ(ws_->ActiveRequestCount.load(), 0);
  EXPECT_GT(walks.load(), 0);
}

TEST_F(RequestThreads, ShutdownAbortsOpenConnections) {
  std::vector<int> open;
  // These clients send nothing, so their requests stay active and the count can settle at 4.
  for (int i = 0; i < 4; ++i) open.push_back(Connect(49400));
  for (int i = 0; i < 500 && ws_->ActiveRequestCount.load() < 4; ++i) usleep(10000);
  EXPECT_EQ(ws_->ActiveRequestCount.load(), 4);
  KOVAShutdownHTTPServer(ws_);
  // Cleared so that TearDown does not shut the same instance down a second time.
  ws_ = nullptr;
  for (int s : open) {
    EXPECT_EQ(ReadAll(s), "");
    close(s);
  }
  EXPECT_EQ(g_calls.load(), 0);
}

}  // namespace
