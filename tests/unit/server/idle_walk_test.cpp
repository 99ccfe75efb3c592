// The scheduler's walk over the active requests: a plain connection that sent nothing
// is aborted (shut down and marked, never closed) once it is older than the
// instance's idle limit; anything that sent a byte, named a URL or speaks TLS stays.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "registry_fixture.h"
#include "server/http_request.h"
#include "server/scheduler.h"

namespace {

time_t g_now = 0;
time_t Now() { return g_now; }

struct Connection {
  HttpRequest request{};
  ActiveHTTPRequest node{};
  int peer = -1;
  Connection(WorkingSet *ws, time_t start) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    request.Socket = pair[0];
    request.LogSocket = pair[0];
    request.WorkingSet = ws;
    request.ActiveRequest = &node;
    peer = pair[1];
    node.Request = &request;
    node.StartTime = start;
    node.Time = start;
  }
  ~Connection() {
    close(request.LogSocket);
    close(peer);
  }
  // True when the server side was shut down: the peer reads the end at once.
  bool ShutDown() {
    char byte;
    return recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
  }
};

class IdleWalk : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    g_now = 100000;
    TnxKovaSetSchedulerClock(Now);
  }
  void TearDown() override {
    me_->ActiveRequests = nullptr;
    TnxKovaSetSchedulerClock(nullptr);
  }
  Connection *Add(time_t age) {
    connections_.push_back(std::make_unique<Connection>(me_.get(), g_now - age));
    Connection *c = connections_.back().get();
    c->node.Next = me_->ActiveRequests;
    me_->ActiveRequests = &c->node;
    return c;
  }
  int Walk() {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    const int aborted = CloseIdleConnections(me_.get());
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    return aborted;
  }
  kovatest::TestInstance me_{dir_.path(), "agent", 49400, 1};
  std::vector<std::unique_ptr<Connection>> connections_;
};

TEST_F(IdleWalk, SilentPlainConnectionsOlderThanTheLimitAreAbortedOnce) {
  Connection *silent = Add(11);
  Connection *young = Add(10);  // not more than 10 whole seconds
  Connection *byte = Add(30);
  TnxKovaNoteRequestBytes(&byte->request);
  Connection *url = Add(30);
  TnxKovaNoteRequestUrl(&url->request);
  Connection *tls = Add(30);
  tls->request.Tls = reinterpret_cast<SSL *>(0x1);
  EXPECT_EQ(Walk(), 1);
  EXPECT_EQ(silent->request.Aborted.load(), 1);
  EXPECT_TRUE(silent->ShutDown());
  EXPECT_EQ(silent->request.Socket, silent->request.LogSocket) << "the owner closes the descriptor";
  for (Connection *kept : {young, byte, url, tls}) {
    EXPECT_EQ(kept->request.Aborted.load(), 0);
    EXPECT_FALSE(kept->ShutDown());
  }
  EXPECT_EQ(Walk(), 0) << "an aborted request is not aborted again";
  EXPECT_EQ(me_->ListWalkers.load(), 0);
}

TEST_F(IdleWalk, ALongerIdleLimitIsNotUndercut) {
  me_->Limits.IdleTimeout = 60000;
  Connection *thirty = Add(30);
  Connection *seventy = Add(70);
  EXPECT_EQ(Walk(), 1);
  EXPECT_EQ(thirty->request.Aborted.load(), 0);
  EXPECT_EQ(seventy->request.Aborted.load(), 1);
}

TEST_F(IdleWalk, WalkerCountNeverGoesBelowZero) {
  Add(11);
  me_->ListWalkers = 2;
  Walk();
  EXPECT_EQ(me_->ListWalkers.load(), 2);
  me_->ListWalkers = 0;
  Walk();
  EXPECT_EQ(me_->ListWalkers.load(), 0);
}

}  // namespace
