// What may hold up other clients' requests on a running instance: connections that send
// nothing or half a head (on 2301 and 2381), many silent connections from one address,
// many concurrent requests for one serialised URL; and the response heads over TLS,
// byte for byte as the fixture holds them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/foundation.h"
#include "foundation/md5.h"
#include "server/connection_limits.h"
#include "server/http_request.h"
#include "server/listener.h"
#include "server/listener_internal.h"
#include "server/server.h"
#include "loopback.h"
#include "response_head_fixtures.h"
#include "test_env.h"
#include "tests/unit/server/request_callback.h"
#include "tnxkova/extension.h"

namespace {

using Clock = std::chrono::steady_clock;

void NoWait(unsigned) {}

// Hands the sending over to the server through the control block and does not look at its result,
// so a failed send shows up in what the client receives and not in the return value.
DWORD SendMappedFile(EXTENSION_CONTROL_BLOCK *ecb) {
  DWORD none = 0;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_GENERIC_FILE, nullptr, &none, nullptr);
  return HSE_STATUS_SUCCESS;
}

// The serialised extension: counts the calls inside at once and keeps the arrival
// order at the serialisation step of each call.
std::atomic<int> g_inside{0};
// Highest value g_inside has reached; it stays at 1 as long as no two calls of CountedSend
// overlap.
std::atomic<int> g_most{0};
std::mutex g_orderMutex;
// Appended to under g_orderMutex by request threads. SetUp clears it without the lock because the
// server is not started yet at that point.
std::vector<uint64_t> g_order;

// Works on the server's own request record, which it gets by casting ConnID, so it depends on
// ConnID pointing to an HttpRequest.
DWORD CountedSend(EXTENSION_CONTROL_BLOCK *ecb) {
  auto *request = static_cast<HttpRequest *>(ecb->ConnID);
  const int now = ++g_inside;
  int most = g_most.load();
  // A failed exchange reloads most, so the loop either retries or finds a larger value already
  // stored. With now 3 and most 1, if another thread stores 2 first, the retry replaces 2 by 3; if
  // it stores 4, the loop ends.
  while (now > most && !g_most.compare_exchange_weak(most, now)) {
  }
  {
    // Lock order is g_orderMutex first, then CS_SERVER; code that needs both has to keep that
    // order or it can deadlock.
    std::lock_guard<std::mutex> lock(g_orderMutex);
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    // A request without an ActiveRequest is recorded as 0, which breaks the strictly rising order
    // the test expects as soon as it follows another entry.
    g_order.push_back(request->ActiveRequest != nullptr ? request->ActiveRequest->SerialOrder : 0);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  }
  // Keeps the call inside long enough for others to overlap with it; without the pause, lost
  // serialisation could go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  DWORD result = SendMappedFile(ecb);
  --g_inside;
  return result;
}

// Reads until the peer closes or an error occurs, and the two look alike to the caller. It
// therefore needs a server that closes after its answer. The socket stays open for the caller to
// close.
std::string ReadAll(int s) {
  std::string answer;
  char piece[16384];
  for (;;) {
    ssize_t n = recv(s, piece, sizeof piece, 0);
    if (n <= 0) break;
    answer.append(piece, static_cast<size_t>(n));
  }
  return answer;
}

// A failed connect gives a readable text instead of an answer, so the status comparison fails and
// prints the cause.
std::string PlainExchange(const char *from, int port, const std::string &text) {
  int s = kovatest::ConnectFrom(from, port);
  if (s < 0) return "no connection";
  send(s, text.data(), text.size(), MSG_NOSIGNAL);
  std::string answer = ReadAll(s);
  close(s);
  return answer;
}

// A TLS connection to 2381; first holds what the first read returned.
struct TlsClient {
  SSL_CTX *context = nullptr;
  SSL *tls = nullptr;
  int s = -1;
  // A failed connect or handshake leaves tls null, which turns Send into a no-op and makes ReadAll
  // return a fixed text. The context and the socket are still released by the destructor.
  explicit TlsClient(const char *from) {
    s = kovatest::ConnectFrom(from, 2381);
    context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    tls = SSL_new(context);
    SSL_set_fd(tls, s);
    if (s < 0 || SSL_connect(tls) != 1) {
      SSL_free(tls);
      tls = nullptr;
    }
  }
  ~TlsClient() {
    // SSL_free does not close a descriptor set with SSL_set_fd, so the socket is closed separately
    // below. No SSL_shutdown is sent; the server just sees the connection end.
    if (tls != nullptr) SSL_free(tls);
    SSL_CTX_free(context);
    if (s >= 0) close(s);
  }
  void Send(const std::string &text) {
    if (tls != nullptr) SSL_write(tls, text.data(), static_cast<int>(text.size()));
  }
  // SSL_read returns data from one TLS record at a time, and the buffer holds the largest record's
  // plaintext, 16384 bytes. So first receives exactly what the server's first data record carried,
  // while the return value joins all of them.
  std::string ReadAll(std::string *first = nullptr) {
    std::string answer;
    if (tls == nullptr) return "no handshake";
    char piece[16384];
    for (;;) {
      int n = SSL_read(tls, piece, sizeof piece);
      if (n <= 0) break;
      if (first != nullptr && answer.empty()) first->assign(piece, static_cast<size_t>(n));
      answer.append(piece, static_cast<size_t>(n));
    }
    return answer;
  }
};

std::string TlsExchange(const char *from, const std::string &text, std::string *first = nullptr) {
  TlsClient client(from);
  client.Send(text);
  return client.ReadAll(first);
}

// Without a CRLF find returns npos and the whole text comes back, so the "no connection" and "no
// handshake" texts appear unchanged in a failed comparison.
std::string StatusLine(const std::string &answer) { return answer.substr(0, answer.find("\r\n")); }

long MillisecondsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A 401 for ".../secret.htm", as the fixture's case has it.
int SecretNeedsLogin(HttpRequest *request) {
  // The default hook runs first and the status is set afterwards, so the 401 replaces whatever
  // status it chose. The suffix has 11 characters: for "/files/secret.htm", 17 long, the
  // comparison starts at offset 6. The length test keeps shorter URIs from being read before their
  // start.
  int answer = kDefaultServerHooks.ProcessHttpFile(request);
  const char *uri = request->FullUri != nullptr ? request->FullUri : "";
  const size_t length = strlen(uri);
  if (length >= 11 && strcmp(uri + length - 11, "/secret.htm") == 0) request->StatusCode = 401;
  return answer;
}

class RequestHoldup : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    TnxKovaSetStartupSleeper(NoWait);
    kovatest::AllowEveryRequest();
    g_inside = 0;
    g_most = 0;
    g_order.clear();
    ASSERT_TRUE(kovatest::WriteFile(dir_ / "files/b.htm", std::string(1024, 'b')));
    kovatest::WriteHeadFixtureFiles(dir_ / "files");
    ASSERT_TRUE(kovatest::WriteFile(dir_ / "files/big.htm", std::string(65536, 'g')));
    StartupParameters p;
    std::memset(&p, 0, sizeof p);
    p.Size = KOVA_STARTUP_PARAMETERS_SIZE;
    std::strcpy(p.KOVAName, "holdup");
    std::strcpy(p.WBEMDirectory, (dir_ / "base").c_str());
    std::strcpy(p.ExtensionBase, (dir_ / "agent").c_str());
    ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws_), 0);
    // The tests connect to 2381 straight away, so setup does not go on until that port accepts
    // connections.
    ASSERT_TRUE(kovatest::WaitUntilListening(2381));
    // Both names serve the same directory; they differ in the serialise flag and in the procedure
    // called.
    Register("/files", 0, SendMappedFile);
    Register("/ser", KOVA_EXTENSION_SERIALIZE_URL, CountedSend);
  }
  void TearDown() override {
    // The server is shut down before the hooks and the sleeper are put back, so they are not
    // exchanged while it is still running.
    if (ws_ != nullptr) KOVAShutdownHTTPServer(ws_);
    TnxKovaServerHooks = kDefaultServerHooks;
    TnxKovaSetStartupSleeper(nullptr);
  }
  void Register(const char *name, DWORD flags, PFN_HTTPEXTENSIONPROC proc) {
    KOVAIsapiExtension extension;
    std::memset(&extension, 0, sizeof extension);
    extension.Size = sizeof extension;
    std::strcpy(extension.Name, name);
    std::strcpy(extension.UrlBase, (dir_ / "files").c_str());
    extension.Flags = flags;
    extension.HttpExtensionProc = proc;
    ASSERT_EQ(KOVARegisterIsapiExtension(ws_, &extension), 0);
  }
  // The count is taken inside CS_SERVER because server threads change the connection records
  // meanwhile.
  int OpenFrom(const char *from) {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    const int open = ConnectionsFromAddress(ws_, inet_addr(from), nullptr);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    return open;
  }
  template <typename F>
  bool Eventually(F condition) {
    // Polls every 10 ms for about 10 s, then checks one last time.
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      usleep(10000);
    }
    return condition();
  }
  WorkingSet *ws_ = nullptr;
};

TEST_F(RequestHoldup, SilentAndHalfSentHeadsHoldUpNobody) {
  // Every URL is serialised while the option flag word is clear, as it is here.
  ASSERT_EQ(ws_->Flags.load() & 0x80, 0u);
  std::vector<int> plain;
  plain.push_back(kovatest::ConnectFrom("127.0.0.1", 2301));
  plain.push_back(kovatest::ConnectFrom("127.0.0.1", 2301));
  // The 36 bytes end after the Host line. The blank line that would finish the head is missing, so
  // the server is left waiting for more.
  send(plain.back(), "GET /files/a.htm HTTP/1.0\r\nHost: x\r\n", 36, MSG_NOSIGNAL);
  // Connected at TCP level but without a handshake, unlike halfTls, which completes the handshake
  // and then stops in the middle of the head.
  int silentTls = kovatest::ConnectFrom("127.0.0.1", 2381);
  TlsClient halfTls("127.0.0.1");
  halfTls.Send("GET /files/a.htm HTTP/1.0\r\nHost: x\r\n");
  // Two plain and two TLS connections make four. Timing starts once the server has counted them,
  // or the requests below might overtake the connections meant to hold them up.
  ASSERT_TRUE(Eventually([&] { return OpenFrom("127.0.0.1") >= 4; }));

  // The first URL is the one the unfinished heads name, the second a different one, so a hold-up
  // by URL and a general one are both covered.
  for (const char *url : {"/files/a.htm", "/files/b.htm"}) {
    Clock::time_point start = Clock::now();
    std::string answer = TlsExchange("127.0.0.1", std::string("GET ") + url + " HTTP/1.0\r\n\r\n");
    EXPECT_LT(MillisecondsSince(start), 2000) << url;
    EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 Ok") << url;
    EXPECT_EQ(kovatest::BodyAfterHead(answer).size(), 1024u) << url;
    start = Clock::now();
    answer = PlainExchange("127.0.0.1", 2301, std::string("GET ") + url + " HTTP/1.0\r\n\r\n");
    EXPECT_LT(MillisecondsSince(start), 2000) << url;
    EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 Ok") << url;
  }
  for (int s : plain) close(s);
  close(silentTls);
}

TEST_F(RequestHoldup, OneAddressHoldsSixteenConnectionsAndOthersAreServed) {
  std::vector<int> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(kovatest::ConnectFrom("127.0.0.2", 2381));
  ASSERT_TRUE(Eventually([&] { return OpenFrom("127.0.0.2") == 16; }));
  // The 17th is closed at once, without a byte.
  Clock::time_point start = Clock::now();
  int seventeenth = kovatest::ConnectFrom("127.0.0.2", 2381);
  // The connect itself succeeds, as the kernel completes it before the server accepts; the refusal
  // shows in recv. A result of 0 is an orderly close, whereas a reset would give -1.
  ASSERT_GE(seventeenth, 0);
  char byte;
  EXPECT_EQ(recv(seventeenth, &byte, 1, 0), 0);
  EXPECT_LT(MillisecondsSince(start), 1000);
  close(seventeenth);
  // Brings the attempts kept in the vector to 100. The count must still be 16, so refused
  // connections may not be counted.
  for (int i = 16; i < 100; ++i) silent.push_back(kovatest::ConnectFrom("127.0.0.2", 2381));
  EXPECT_EQ(OpenFrom("127.0.0.2"), 16);

  for (const char *from : {"127.0.0.3", "127.0.0.1"}) {
    start = Clock::now();
    std::string answer = TlsExchange(from, "GET /files/a.htm HTTP/1.0\r\n\r\n");
    EXPECT_LT(MillisecondsSince(start), 2000) << from;
    EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 Ok") << from;
  }
  for (int s : silent) {
    if (s >= 0) close(s);
  }
  // The places are free again once the server has noticed the closes, so the last request waits
  // for a count of 0.
  ASSERT_TRUE(Eventually([&] { return OpenFrom("127.0.0.2") == 0; }));
  EXPECT_EQ(StatusLine(TlsExchange("127.0.0.2", "GET /files/a.htm HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 Ok");
}

TEST_F(RequestHoldup, ConcurrentRequestsForOneSerialisedUrlAllGetTheFileInTurn) {
  constexpr int kClients = 24;
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // Each thread writes its own element of a vector sized beforehand, so the answers need no
    // lock; they are read after the joins.
    clients.emplace_back([&, i] { answers[i] = PlainExchange("127.0.0.1", 2301, "GET /ser/big.htm HTTP/1.0\r\n\r\n"); });
  }
  for (std::thread &t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(StatusLine(answers[i]), "HTTP/1.0 200 Ok") << i;
    EXPECT_EQ(kovatest::BodyAfterHead(answers[i]), std::string(65536, 'g')) << i;
  }
  EXPECT_EQ(g_most.load(), 1);
  std::lock_guard<std::mutex> lock(g_orderMutex);
  ASSERT_EQ(g_order.size(), static_cast<size_t>(kClients));
  // Strictly rising serial numbers mean the calls ran in the order they were queued: 5, 7, 9
  // passes, while 7, 5 or a repeated 5 fails.
  for (size_t i = 1; i < g_order.size(); ++i) EXPECT_LT(g_order[i - 1], g_order[i]) << i;
}

TEST_F(RequestHoldup, TlsHeadsAreTheFixture) {
  TnxKovaServerHooks.ProcessHttpFile = SecretNeedsLogin;
  for (const kovatest::HeadCase &c : kovatest::kHeadCases) {
    std::string request = c.request;
    // Replaces the five characters "GET /" so that the request reaches the registered extension:
    // "GET /a.htm" becomes "GET /files/a.htm".
    request.replace(0, 5, "GET /files/");
    std::string first;
    const std::string answer = TlsExchange("127.0.0.1", request, &first);
    EXPECT_EQ(kovatest::MaskedHead(answer), c.head) << c.name;
    // One SSL_write, so the first read returns the whole head.
    EXPECT_EQ(kovatest::MaskedHead(first), c.head) << c.name;
    // Room for 32 hex digits and the terminating NUL.
    char digest[33];
    EXPECT_STREQ(MD5HexDigest(kovatest::BodyAfterHead(answer).c_str(), digest), c.body) << c.name;
  }
}

}  // namespace
