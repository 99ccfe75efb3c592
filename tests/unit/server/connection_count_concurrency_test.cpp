// The open connections of one remote address: they rise with each connection started,
// fall as its request thread ends, never pass the per-address bound however many
// listeners start them at once, and a failed thread start or a refusal leaves no count.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch_fixture.h"
#include "server/connection_limits.h"
#include "server/listener.h"
#include "server/listener_internal.h"

namespace {

using kovatest::DispatchTest;

intptr_t FailingStart(const char *, void (*)(void *), unsigned, void *) { return -1; }

sockaddr_in Peer(const char *address) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = inet_addr(address);
  peer.sin_port = htons(40000);
  return peer;
}

class ConnectionCount : public DispatchTest {
 protected:
  void TearDown() override {
    TnxKovaSetThreadStartFunction(nullptr);
    for (int s : peers_) close(s);
    peers_.clear();
    EXPECT_TRUE(AllEnded());
    DispatchTest::TearDown();
  }
  // Starts a connection from address as a listener does; answers the client's end.
  int StartFrom(const char *address) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    EXPECT_EQ(StartRequest(ws_, pair[0], Peer(address), nullptr), 0);
    std::lock_guard<std::mutex> lock(mutex_);
    peers_.push_back(pair[1]);
    return pair[1];
  }
  int Open(const char *address) {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    const int open = ConnectionsFromAddress(ws_, inet_addr(address), nullptr);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    return open;
  }
  // True when the server closed the client's end without a byte before StartRequest
  // returned.
  static bool ClosedAtOnce(int client) {
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    char byte;
    return recv(client, &byte, 1, MSG_DONTWAIT) == 0;
  }
  bool AllEnded() {
    for (int i = 0; i < 1000; ++i) {
      if (ws_->ActiveRequestCount.load() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void CloseClients() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int s : peers_) close(s);
    peers_.clear();
  }
  std::mutex mutex_;
  std::vector<int> peers_;
};

TEST_F(ConnectionCount, ConcurrentStartsNeverPassTheBound) {
  std::atomic<int> refused{0};
  std::vector<std::thread> listeners;
  for (int t = 0; t < 4; ++t) {
    listeners.emplace_back([&] {
      for (int i = 0; i < 8; ++i) {
        int client = StartFrom("10.0.0.2");
        if (ClosedAtOnce(client)) ++refused;
      }
    });
  }
  for (std::thread &t : listeners) t.join();
  EXPECT_EQ(Open("10.0.0.2"), static_cast<int>(kDefaultMaxConnectionsPerAddress));
  EXPECT_EQ(refused.load(), 32 - static_cast<int>(kDefaultMaxConnectionsPerAddress));
  // Another address, and this machine, are not held back by it.
  EXPECT_FALSE(ClosedAtOnce(StartFrom("10.0.0.3")));
  for (int i = 0; i < 20; ++i) StartFrom("127.0.0.1");
  EXPECT_EQ(Open("10.0.0.3"), 1);
  EXPECT_EQ(Open("127.0.0.1"), 20);
  CloseClients();
  ASSERT_TRUE(AllEnded());
  EXPECT_EQ(Open("10.0.0.2"), 0);
  EXPECT_EQ(Open("10.0.0.3"), 0);
  EXPECT_EQ(Open("127.0.0.1"), 0);
  // Served again once its connections have closed.
  EXPECT_FALSE(ClosedAtOnce(StartFrom("10.0.0.2")));
  EXPECT_EQ(Open("10.0.0.2"), 1);
}

TEST_F(ConnectionCount, FailedThreadStartsLeaveNoCount) {
  TnxKovaSetThreadStartFunction(FailingStart);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(ClosedAtOnce(StartFrom("10.0.0.2")));
  EXPECT_EQ(Open("10.0.0.2"), 0);
  EXPECT_EQ(ws_->ActiveRequestCount.load(), 0);
  TnxKovaSetThreadStartFunction(nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ClosedAtOnce(StartFrom("10.0.0.2")));
  EXPECT_EQ(Open("10.0.0.2"), 3);
}

TEST_F(ConnectionCount, TheBoundIsASetting) {
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  ws_->Limits.MaxConnectionsPerAddress = 2;
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  EXPECT_FALSE(ClosedAtOnce(StartFrom("10.0.0.2")));
  EXPECT_FALSE(ClosedAtOnce(StartFrom("10.0.0.2")));
  EXPECT_TRUE(ClosedAtOnce(StartFrom("10.0.0.2")));
  EXPECT_EQ(Open("10.0.0.2"), 2);
}

// The request's record and memory are released while its close still drains: a client
// that read the whole answer and keeps its end open finds the server's end open (so a
// byte it sends is taken) after the request has left every list.
TEST_F(ConnectionCount, MemoryIsReleasedBeforeTheCloseDrains) {
  const int client = StartFrom("10.0.0.2");
  const char request[] = "GET /nothing.htm HTTP/1.0\r\n\r\n";
  ASSERT_EQ(send(client, request, sizeof request - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof request - 1));
  std::string answer;
  char piece[4096];
  for (ssize_t n; (n = recv(client, piece, sizeof piece, 0)) > 0;) answer.append(piece, static_cast<size_t>(n));
  EXPECT_EQ(answer.compare(0, 9, "HTTP/1.0 "), 0) << answer;
  ASSERT_TRUE(AllEnded());
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  EXPECT_EQ(ws_->ActiveRequests, nullptr);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  EXPECT_EQ(Open("10.0.0.2"), 0);
  EXPECT_EQ(send(client, "x", 1, MSG_NOSIGNAL), 1) << "the server's end is still open for its drain";
}

}  // namespace
