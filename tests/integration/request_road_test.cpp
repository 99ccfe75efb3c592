// The request road of a started instance, driven over loopback by raw sockets, curl and
// Python's ssl: accept, request thread, reading, hand-off, sending, closing; the limits
// that cut stalled or oversized connections; memory pressure; private results; TLS;
// the port probes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/listener.h"
#include "server/request_reader.h"
#include "server/send_layer.h"
#include "server/server.h"
#include "loopback.h"
#include "test_env.h"
#include "tests/unit/server/request_callback.h"

namespace {

// Installed as the startup sleeper, so waits the server takes through it end at once.
void NoWait(unsigned) {}

// Guards g_calls, g_protocol and g_uri, which request threads write while the test thread reads
// them. The values below them are atomics and are used without it.
std::mutex g_mutex;
int g_calls = 0;
std::string g_protocol;
std::string g_uri;
std::atomic<int> g_result{0};
std::atomic<int> g_error{0};
std::atomic<int> g_spooled{0};
std::atomic<bool> g_spoolExisted{false};

// Runs on the server's side as the registered callback. It records what it was given, sends a
// complete answer and then returns the result the test has chosen. The call is counted before
// anything is sent, so a client that holds the answer can rely on Calls() including it.
int Answer(HttpRequest *request) {
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    ++g_calls;
    g_protocol = GetServerVariableValue(request, "SERVER_PROTOCOL");
    g_uri = request->FullUri != nullptr ? request->FullUri : "";
  }
  g_spooled = request->SpoolTotal;
  // Checked during the call, because the spool file is gone once the request has ended.
  g_spoolExisted = request->SpoolPath != nullptr && access(request->SpoolPath, F_OK) == 0;
  TnxKovaSendHttpString(&request->Socket, request->Tls, "HTTP/%d.%d %3d %s", 1, 0, 200, "OK");
  // An empty string still sends its line end, which gives the blank line between head and body.
  TnxKovaSendHttpString(&request->Socket, request->Tls, "");
  TnxKovaSendHttp(&request->Socket, request->Tls, "hello", 5, nullptr);
  // A nonzero g_error wins over g_result, so a test has to set g_error back to 0 before its
  // g_result takes effect.
  return g_error.load() != 0 ? g_error.load() : g_result.load();
}

std::string Protocol() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_protocol;
}
std::string Uri() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_uri;
}

int Calls() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_calls;
}

// Bounded wait for a condition (about 10 s at most).
template <typename F>
bool Eventually(F condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    usleep(10000);
  }
  return condition();
}

using kovatest::Exchange;
using kovatest::ConnectLoopback;
using kovatest::ReadUntilClosed;

// Returns the command's standard output. The exit status is dropped and a failed popen gives an
// empty string, so a command that could not run is noticed through its missing output.
std::string RunCommand(const std::string &command) {
  std::string out;
  if (FILE *p = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

class RequestRoad : public kovatest::HermeticTest {
 protected:
  // Does not start the server: each test calls Start itself, so that it can pick the port and
  // replace hooks beforehand.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(g_mutex);
      g_calls = 0;
    }
    g_result = 0;
    g_error = 0;
    TnxKovaSetStartupSleeper(NoWait);
    kovatest::TestRequestCallback() = Answer;
    kovatest::AllowEveryRequest();
  }
  void TearDown() override {
    // Skipped when a test has already shut the server down and set ws_ to null. Otherwise the
    // shutdown precedes the resets below, so callback and hooks are not swapped under a running
    // server.
    if (ws_ != nullptr) KOVAShutdownHTTPServer(ws_);
    kovatest::TestRequestCallback() = nullptr;
    TnxKovaServerHooks = kDefaultServerHooks;
    TnxKovaSetPoolCountFunction(nullptr);
    TnxKovaSetThreadStartFunction(nullptr);
    TnxKovaSetStartupSleeper(nullptr);
  }
  // With port 0 the choice is left to the server, so tests use port_, which is read back after the
  // start, rather than the argument.
  void Start(int port = 0) {
    StartupParameters p;
    memset(&p, 0, sizeof p);
    p.Size = KOVA_STARTUP_PARAMETERS_SIZE;
    strcpy(p.KOVAName, "agent");
    strcpy(p.WBEMDirectory, (dir_ / "base").c_str());
    strcpy(p.ExtensionBase, (dir_ / "agent").c_str());
    p.PreferredPort = static_cast<uint16_t>(port);
    ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws_), 0);
    port_ = WorkingSetPort(ws_);
    ASSERT_TRUE(kovatest::RegisterCallbackExtension(ws_, dir_.path().c_str()));
  }
  bool Idle() {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    // Both the count and the list must be empty. A record can outlive the answer the client has
    // already read, so tests poll this through Eventually.
    const bool idle = ws_->ActiveRequestCount.load() == 0 && ws_->ActiveRequests == nullptr;
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    return idle;
  }
  // Replaces the whole structure: fields the caller left at zero are stored as zero too. It needs
  // a started server, since the limits live in the working set.
  void SetLimits(const ConnectionLimits &limits) {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    ws_->Limits = limits;
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  }
  // True when the shutdown event already held a signal; the signal is consumed.
  bool ShutdownSignalled() {
    // Signalling the event here means the wait below cannot block, whether or not a signal was
    // there before. The wait then takes the signal away, so the next check starts from a clear
    // event.
    const bool fresh = OSSignalSemaphoreEvent(ws_->ShutdownEvent, "test", __LINE__);
    KOVAWaitForShutdown(ws_);
    return !fresh;
  }
  // Counts nodes whether or not a connection is using them, since a node stays in the list for
  // reuse after its request has ended.
  int ConnectionNodes() {
    int n = 0;
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    for (ConnectionData *c = ws_->Connections; c != nullptr; c = c->Next) ++n;
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    return n;
  }

  WorkingSet *ws_ = nullptr;
  int port_ = 0;
};

TEST_F(RequestRoad, PlainRequestsAreReadHandedOffAnsweredAndReleased) {
  Start();
  EXPECT_EQ(Exchange(port_, "GET /a?b=1 HTTP/1.0\r\nHost: x\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\nhello");
  EXPECT_EQ(Calls(), 1);
  EXPECT_EQ(Protocol(), "HTTP");
  // The query is not part of FullUri: "/a?b=1" arrives as "/a".
  EXPECT_EQ(Uri(), "/a");
  std::string out = RunCommand("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(port_) + "/c");
  EXPECT_EQ(out, "hello");
  EXPECT_TRUE(Eventually([&] { return Idle(); }));
  // Resets and bare closes release their records too.
  for (int i = 0; i < 5; ++i) {
    int s = ConnectLoopback(port_);
    // Lingering for zero seconds makes close send a reset instead of an orderly end.
    linger hard{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    send(s, "GET /", 5, MSG_NOSIGNAL);
    close(s);
  }
  EXPECT_TRUE(Eventually([&] { return Idle(); }));
  // Still the request from Exchange and the one from curl; the five unfinished request lines did
  // not reach the callback.
  EXPECT_EQ(Calls(), 2);
}

TEST_F(RequestRoad, SpooledBodyFileIsRemovedAfterTheRequest) {
  Start();
  const std::string body(70000, 'p');
  EXPECT_EQ(Exchange(port_, "POST /p HTTP/1.0\r\nContent-length: 70000\r\n\r\n" + body),
            "HTTP/1.0 200 OK\r\n\r\nhello");
  EXPECT_EQ(g_spooled.load(), 70000);
  EXPECT_TRUE(g_spoolExisted.load());
  // The answer reaches the client before the request is released, so the directory is listed after
  // the record has gone.
  EXPECT_TRUE(Eventually([&] { return Idle(); }));
  const std::string listing = RunCommand("ls " + dir_ / "base/cache");
  EXPECT_EQ(listing.find(".tmp"), std::string::npos) << listing;
}

TEST_F(RequestRoad, LimitsCloseStalledAndOversizedConnectionsUnprocessed) {
  Start();
  ConnectionLimits limits{};
  limits.IdleTimeout = 300;
  limits.RequestHeadTimeout = 600;
  limits.BodyStallTimeout = 300;
  limits.MaxRequestHead = 4096;
  SetLimits(limits);
  // Silent, half a request line, a stalled body, an oversized head.
  int silent = ConnectLoopback(port_);
  EXPECT_EQ(ReadUntilClosed(silent), "");
  close(silent);
  int half = ConnectLoopback(port_);
  send(half, "GET /a", 6, MSG_NOSIGNAL);
  EXPECT_EQ(ReadUntilClosed(half), "");
  close(half);
  int stalled = ConnectLoopback(port_);
  // Ten body bytes are announced and four sent. That the callback is not reached shows that it
  // runs after the whole body has been read.
  std::string post = "POST /p HTTP/1.0\r\nContent-length: 10\r\n\r\n0123";
  send(stalled, post.data(), post.size(), MSG_NOSIGNAL);
  EXPECT_EQ(ReadUntilClosed(stalled), "");
  close(stalled);
  // The 6000-byte header alone exceeds the head limit of 4096, so the connection is closed
  // although the head is complete.
  EXPECT_EQ(Exchange(port_, "GET / HTTP/1.0\r\nX: " + std::string(6000, 'a') + "\r\n\r\n"), "");
  EXPECT_EQ(Calls(), 0);
  EXPECT_TRUE(Eventually([&] { return Idle(); }));
  // The road still serves a well-behaved client.
  EXPECT_EQ(Exchange(port_, "GET / HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\nhello");
}

int g_pools = 0;
int FakePoolCount(MemoryRoot) { return g_pools; }

std::atomic<int> g_releaseCalls{0};
std::atomic<uint32_t> g_flagsAtRelease{0};
// The flags are stored before the counter goes up, so a test that sees the count at 1 reads the
// flags of that call.
void RecordRelease(WorkingSet *ws) {
  g_flagsAtRelease = ws->Flags.load();
  ++g_releaseCalls;
}

TEST_F(RequestRoad, MemoryPressureRefusesWithoutAByte) {
  Start();
  TnxKovaServerHooks.ReleaseMemoryNow = RecordRelease;
  TnxKovaSetPoolCountFunction(FakePoolCount);
  // The two values bracket the bound: 69 pools are still served without a release, 70 are refused.
  g_pools = 69;
  EXPECT_EQ(Exchange(port_, "GET / HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\nhello");
  EXPECT_EQ(g_releaseCalls.load(), 0);
  g_pools = 70;
  EXPECT_EQ(Exchange(port_, "GET / HTTP/1.0\r\n\r\n"), "");
  EXPECT_TRUE(Eventually([&] { return g_releaseCalls.load() == 1; }));
  EXPECT_NE(g_flagsAtRelease.load() & WS_RELEASE_MEMORY, 0u) << "the bit is set before the release is asked for";
  // The one call belongs to the request served at 69; the refused connection did not reach the
  // callback.
  EXPECT_EQ(Calls(), 1);
  TnxKovaSetPoolCountFunction(nullptr);
}

// Free pools of finished requests do not count: on reaching the bound they are
// returned at once and counted again, so the next connection after a burst is served.
TEST_F(RequestRoad, FreePoolsLeftByABurstNeverRefuseTheNextConnection) {
  Start();
  MemoryRoot root = ws_->MemoryRoot;
  // As many groups alive at once as a burst of requests holds, then all of them ended.
  std::vector<PoolGroup> groups(75, kNewGroup);
  // Starting from kNewGroup gives each allocation a group of its own, whose id is written back for
  // the later clear. With 75 groups alive the pool count passes the bound.
  for (PoolGroup &group : groups) ASSERT_NE(TnxKovaCallocMemory(&root, &group, 1, 64, "test", __LINE__), nullptr);
  for (PoolGroup group : groups) TnxKovaClearPool(root, group, "test", __LINE__);
  // Clearing the groups does not lower the count below the bound by itself; the freed pools are
  // still counted until a connection triggers their return.
  ASSERT_GE(TnxKovaPoolCount(root), kPoolRefusalCount);
  EXPECT_EQ(Exchange(port_, "GET / HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\nhello");
  EXPECT_LT(TnxKovaPoolCount(root), kPoolRefusalCount);
  EXPECT_EQ(ws_->Flags.load() & WS_RELEASE_MEMORY, 0u);
  // Pools that live groups still hold refuse as before.
  for (PoolGroup &group : groups) {
    // The old ids belong to groups that were cleared, so they are reset to make the allocation
    // open new ones.
    group = kNewGroup;
    ASSERT_NE(TnxKovaCallocMemory(&root, &group, 1, 64, "test", __LINE__), nullptr);
  }
  EXPECT_EQ(Exchange(port_, "GET / HTTP/1.0\r\n\r\n"), "");
  EXPECT_NE(ws_->Flags.load() & WS_RELEASE_MEMORY, 0u);
  // Once the groups end, the next connection is served again, even though the release flag was set
  // by the refusal.
  for (PoolGroup group : groups) TnxKovaClearPool(root, group, "test", __LINE__);
  EXPECT_EQ(Exchange(port_, "GET / HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\nhello");
}

// Reports a failed start with -1 and does not call the function it was given, so no request thread
// comes into being.
intptr_t FailingStart(const char *, void (*)(void *), unsigned, void *) { return -1; }

TEST_F(RequestRoad, FailedThreadStartClosesAndRestoresTheCount) {
  Start();
  TnxKovaSetThreadStartFunction(FailingStart);
  EXPECT_EQ(Exchange(port_, "GET / HTTP/1.0\r\n\r\n"), "");
  // Read without polling, so the count has to be back by the time the client sees the connection
  // closed.
  EXPECT_EQ(ws_->ActiveRequestCount.load(), 0);
  // The slot the record took is free again.
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  // EXPECT lets the loop carry on to the end of the critical section; an ASSERT would return with
  // CS_SERVER still held.
  for (ConnectionData *c = ws_->Connections; c != nullptr; c = c->Next) EXPECT_EQ(c->Request, nullptr);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  TnxKovaSetThreadStartFunction(nullptr);
  EXPECT_EQ(Exchange(port_, "GET / HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\nhello");
}

TEST_F(RequestRoad, ConnectionSlotsPerConcurrentConnectionAndReuse) {
  Start();
  int first = ConnectLoopback(port_);
  int second = ConnectLoopback(port_);
  // Both connections must be open at the same time; one after the other they could share a single
  // node.
  EXPECT_TRUE(Eventually([&] { return ConnectionNodes() == 2; }));
  send(first, "GET /one HTTP/1.0\r\n\r\n", 21, MSG_NOSIGNAL);
  ReadUntilClosed(first);
  close(first);
  close(second);
  EXPECT_TRUE(Eventually([&] { return Idle(); }));
  // The first slot remembers its URL until it is given to the next connection.
  bool remembered = false;
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  for (ConnectionData *c = ws_->Connections; c != nullptr; c = c->Next)
    remembered |= (c->Flags == CONNECTION_URL_PARSED && c->Url != nullptr && strcmp(c->Url, "/one") == 0);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  EXPECT_TRUE(remembered);
  EXPECT_EQ(Exchange(port_, "FOO / HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\nhello");
  EXPECT_TRUE(Eventually([&] { return Idle(); }));
  // The third connection took one of the two existing nodes instead of adding another.
  EXPECT_EQ(ConnectionNodes(), 2);
  // The reused node was cleared (a raw request parses no URL), so no node is left
  // with the old URL.
  bool cleared = true;
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  for (ConnectionData *c = ws_->Connections; c != nullptr; c = c->Next)
    cleared &= (c->Flags == 0 && c->Url == nullptr);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  EXPECT_TRUE(cleared);
}

TEST_F(RequestRoad, PrivateResults) {
  // A scheduler would carry the reconnect request out (and clear it) at its next tick.
  TnxKovaServerHooks.StartScheduler = [](WorkingSet *) { return 0; };
  // A port other than 2301, because result 1012 is handled differently on the main port.
  Start(49400);
  g_error = 1014;
  Exchange(port_, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(Eventually([&] { return (ws_->Flags.load() & WS_RECONFIGURE_REQUESTED) != 0; }));
  g_error = 1012;  // off the main port: signals
  // The callback sends its answer before it returns the result, so the client still gets all of
  // it.
  EXPECT_EQ(Exchange(port_, "GET / HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\nhello");
  EXPECT_TRUE(Eventually([&] { return Idle(); }));
  EXPECT_TRUE(ShutdownSignalled());
  // 2 on a raw request keeps the connection: the next data is a new request.
  g_error = 0;
  g_result = 2;
  int s = ConnectLoopback(port_);
  // A raw request is complete after one line; no blank line is needed.
  send(s, "FOO a\r\n", 7, MSG_NOSIGNAL);
  EXPECT_TRUE(Eventually([&] { return Calls() == 3; }));
  g_result = 0;
  // With result 0 the connection is closed after this answer, which is what lets ReadUntilClosed
  // return. Both answers then stand one after the other on the same socket.
  send(s, "BAR b\r\n", 7, MSG_NOSIGNAL);
  std::string got = ReadUntilClosed(s);
  close(s);
  EXPECT_EQ(Calls(), 4);
  EXPECT_EQ(got, "HTTP/1.0 200 OK\r\n\r\nhelloHTTP/1.0 200 OK\r\n\r\nhello");
}

TEST_F(RequestRoad, MainPortShutdownResultClosesWithoutSignalAndProxyShutdownSignals) {
  Start(2301);
  g_error = 1012;
  EXPECT_EQ(Exchange(2301, "GET / HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\nhello");
  EXPECT_TRUE(Eventually([&] { return Idle(); }));
  // This check also leaves the event clear, so the signal found after 1013 can only come from the
  // second request.
  EXPECT_FALSE(ShutdownSignalled());
  g_error = 1013;
  EXPECT_EQ(Exchange(2301, "GET / HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\nhello");
  EXPECT_TRUE(Eventually([&] { return Idle(); }));
  EXPECT_TRUE(ShutdownSignalled());
}

TEST_F(RequestRoad, ReleaseWaitsForListWalkers) {
  Start();
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  // Stands for a thread walking the request list: while the count is above zero, finished records
  // must stay in place.
  ws_->ListWalkers++;
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  EXPECT_EQ(Exchange(port_, "GET / HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\nhello");
  // Gives a release that ignores the walkers time to happen. The client has its answer by now; it
  // is the removal of the record that waits.
  usleep(200000);
  EXPECT_FALSE(Idle());
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  ws_->ListWalkers--;
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  EXPECT_TRUE(Eventually([&] { return Idle(); }));
}

TEST_F(RequestRoad, TlsRequestsOnTheMainPortAndFailedHandshakesReleased) {
  Start(2301);
  ASSERT_TRUE(Eventually([&] { return ws_->SSLListenerThread.load() != 0; }));
  ASSERT_TRUE(kovatest::WaitUntilListening(2381)) << "the thread is started before it listens";
  // The doubled backslashes leave the escapes for Python to interpret inside its bytes literal.
  // Certificate and host name checks are off, so the server's certificate need not be known to the
  // client.
  const std::string script =
      "import socket, ssl\n"
      "c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
      "c.check_hostname = False\n"
      "c.verify_mode = ssl.CERT_NONE\n"
      "s = c.wrap_socket(socket.create_connection(('127.0.0.1', 2381), timeout=10))\n"
      "s.sendall(b'GET /tls HTTP/1.0\\r\\n\\r\\n')\n"
      "d = b''\n"
      "while True:\n"
      "    b = s.recv(4096)\n"
      "    if not b: break\n"
      "    d += b\n"
      "print(d.decode(), end='')\n";
  kovatest::WriteFile(dir_ / "client.py", script);
  EXPECT_EQ(RunCommand("python3 " + dir_ / "client.py"), "HTTP/1.0 200 OK\r\n\r\nhello");
  EXPECT_EQ(Protocol(), "HTTPS");
  EXPECT_EQ(Uri(), "/tls");
  // Not TLS at all, and a client that stops mid-handshake.
  EXPECT_EQ(Exchange(2381, "GET / HTTP/1.0\r\n\r\n").find("hello"), std::string::npos);
  ConnectionLimits limits{};
  limits.RequestHeadTimeout = 500;
  SetLimits(limits);
  int stalled = ConnectLoopback(2381);
  // The first three of the five bytes of a TLS record header, so the server sees a handshake begin
  // and then waits for the rest.
  send(stalled, "\x16\x03\x01", 3, MSG_NOSIGNAL);
  ReadUntilClosed(stalled);
  close(stalled);
  EXPECT_TRUE(Eventually([&] { return Idle(); }));
  // Python's request is the one call; neither of the failed handshakes led to another.
  EXPECT_EQ(Calls(), 1);
}

TEST_F(RequestRoad, ShutdownEndsBothListeners) {
  Start(2301);
  ASSERT_TRUE(Eventually([&] { return ws_->SSLListenerThread.load() != 0; }));
  // Left open across the shutdown, which therefore has to finish without waiting for this client
  // to go.
  int idle = ConnectLoopback(2301);
  KOVAShutdownHTTPServer(ws_);
  // Keeps TearDown from shutting the same instance down a second time.
  ws_ = nullptr;
  EXPECT_EQ(ConnectLoopback(2301), -1);
  EXPECT_EQ(ConnectLoopback(2381), -1);
  close(idle);
}

TEST_F(RequestRoad, PortProbes) {
  Start(49400);
  EXPECT_NE(TnxKovaIsPortBound(port_, ws_), 0);
  EXPECT_EQ(TnxKovaIsPortBound(49999, ws_), 0);
  EXPECT_TRUE(AreWeListening(port_, ws_));
  EXPECT_FALSE(AreWeListening(49999, ws_));
  EXPECT_FALSE(AreWeListening(port_, nullptr));
  StopSSLServerListener(ws_);  // off the main port: nothing to stop
  EXPECT_TRUE(AreWeListening(port_, ws_));
  EXPECT_EQ(TestSSLPort(), 1);
  // A full backlog: the connect neither succeeds nor fails within the limit.
  const int full = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(49998);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(full, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  // A backlog of 0 leaves room for very few pending connections, and nothing accepts them, so the
  // four fillers use it up. They are non-blocking because a connect to a full queue would
  // otherwise hang the test.
  listen(full, 0);
  int fillers[4];
  for (int &f : fillers) {
    f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr *>(&at), sizeof at);
  }
  usleep(100000);
  // A probe that gets no decision in time counts as listening, whereas the refused connect on
  // 49999 counts as not listening.
  EXPECT_TRUE(AreWeListening(49998, ws_));
  for (int f : fillers) close(f);
  close(full);
}

}  // namespace
