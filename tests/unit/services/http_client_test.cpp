// The HTTP client against loopback peers: what a request sends, how the response is
// read and reported, the cache file, the exported calls' edge cases, the rule for
// targets that are this instance, and the time limits.
#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../foundation/debug_capture.h"
#include "client_fixture.h"
#include "server/client_proxy.h"
#include "server/http_request.h"
#include "server/extension_registry.h"
#include "server/server_hooks.h"
#include "server/support_function.h"

namespace {

using kovatest::Answer;
using kovatest::ClientInstance;
using kovatest::Peer;
using kovatest::PeerConnection;
using kovatest::StateTrace;

const char kOk[] = "HTTP/1.0 200 OK\r\nContent-length: 5\r\n\r\nhello";

// No test asks a real resolver: names resolve to nothing here.
bool NoNames(const char *, uint32_t *) { return false; }

class HttpClientTest : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    // Set before the instance is made, so that no lookup can reach a real resolver from the start.
    OSSetHostResolver(NoNames);
    instance_ = std::make_unique<ClientInstance>(dir_.path());
  }
  void TearDown() override {
    OSSetHostResolver(nullptr);
    EXPECT_EQ(instance_->get()->ClientCount.load(), 0);
    instance_.reset();
  }
  WorkingSet *ws() { return instance_->get(); }
  std::string Url(const Peer &peer, const std::string &path = "/x") {
    return "http://127.0.0.1:" + std::to_string(peer.port()) + path;
  }
  std::unique_ptr<ClientInstance> instance_;
};

TEST_F(HttpClientTest, GetSendsRequestLineAcceptAndBlankLine) {
  Peer *self = nullptr;
  Peer peer(Answer(self, kOk));
  // Answer was built while self was still null; the address has to be in place before the request
  // below reaches the peer.
  self = &peer;
  StateTrace trace;
  EXPECT_EQ(KOVAClientGetUrl(ws(), Url(peer, "/a/b?q=1").c_str(), StateTrace::Callback, &trace), 0);
  EXPECT_EQ(peer.request(), "GET /a/b?q=1 HTTP/1.0\r\nAccept: */*\r\n\r\n");
  // The trace lists the callback's states in the order they came. 16 comes while a request header
  // can still be changed, 5 for a response header line, 13 on completion and 14 last.
  EXPECT_EQ(trace.Text(), "0 19 1 16 2 3 4 5 6 8 10 11 13 14 ");
  EXPECT_EQ(trace.status, 200);
  EXPECT_EQ(trace.body, "hello");
  EXPECT_TRUE(instance_->CacheFiles().empty());
}

TEST_F(HttpClientTest, BodyFileGoesFromOneOpenWithItsLength) {
  const std::string path = dir_ / "body.bin";
  std::string content(10000, 'b');
  // The repeating alphabet makes a lost or shifted block visible, which a file of equal bytes
  // would hide.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(kovatest::WriteFile(path, content));
  Peer *self = nullptr;
  Peer peer(Answer(self, kOk));
  self = &peer;
  StateTrace trace;
  // The send layer's summary lines show each send's size.
  kovatest::DebugCapture capture(DEBUG_HTTP | DEBUG_HTTPSUMMARY);
  KOVA_REQUIRE_DEBUG(capture);
  EXPECT_EQ(KOVAClientPostUrl(ws(), Url(peer).c_str(), "text/plain", path.c_str(), StateTrace::Callback, &trace), 0);
  const std::string log = capture.Text();
  // 10000 bytes go out as 4096 + 4096 + 1808. Each search starts behind the previous hit, so the
  // sizes must appear in this order.
  const size_t first = log.find(": 4096 bytes sent");
  ASSERT_NE(first, std::string::npos) << log;
  const size_t second = log.find(": 4096 bytes sent", first + 1);
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_NE(log.find(": 1808 bytes sent", second + 1), std::string::npos) << log;
  const std::string request = peer.request();
  const size_t end = request.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(request.substr(0, end + 4),
            "POST /x HTTP/1.0\r\nAccept: */*\r\nContent-Type: text/plain\r\nContent-Length: 10000\r\n\r\n");
  EXPECT_EQ(request.substr(end + 4), content);
  // 17 and 18 belong to the sending of a body; the plain GET above reports neither.
  EXPECT_TRUE(trace.Has(17));
  EXPECT_TRUE(trace.Has(18));
}

TEST_F(HttpClientTest, BodyFileThatGrowsAfterItsOpenSendsTheAnnouncedLength) {
  const std::string path = dir_ / "growing.bin";
  ASSERT_TRUE(kovatest::WriteFile(path, std::string(1000, 'g')));
  std::string extra;
  Peer peer([&extra](PeerConnection &c) {
    const std::string request = c.ReadRequest();
    // The announced request ends 1000 bytes after the blank line. Taking the smaller value keeps
    // substr in range when the first read brought less than that.
    const size_t end = std::min(request.size(), request.find("\r\n\r\n") + 4 + 1000);
    // Surplus bytes may come in the first read or later, so the peer goes on listening for 300 ms
    // before it answers.
    extra = request.substr(end) + c.ReadAll(300);
    c.Send(kOk);
  });
  StateTrace trace;
  trace.answer = [&path](HttpClient *c) {
    // By state 16 the length is settled, and the file now grows past its 1000 bytes while the
    // headers are going out.
    if (KOVAClientState(c) == 16) {
      FILE *f = fopen(path.c_str(), "ab");
      fputs("MORE BYTES", f);
      fclose(f);
    }
    return 1;
  };
  KOVAClientPostUrl(ws(), Url(peer).c_str(), nullptr, path.c_str(), StateTrace::Callback, &trace);
  EXPECT_EQ(extra, "");
  EXPECT_TRUE(trace.Has(13));
}

TEST_F(HttpClientTest, MissingBodyFileOrFifoSendsNeitherLengthNorBody) {
  // A blocking open of a FIFO that has no writer would hang, so the client has to turn it down
  // without waiting for one.
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string &path : {dir_ / "missing", fifo}) {
    Peer *self = nullptr;
    Peer peer(Answer(self, kOk));
    self = &peer;
    StateTrace trace;
    // The memory body is given as well and must not step in for the unusable file: a path, once
    // given, decides.
    EXPECT_EQ(KOVAClientPostUrlEx(ws(), Url(peer).c_str(), nullptr, path.c_str(), "mem", 3, StateTrace::Callback,
                                  &trace),
              0);
    EXPECT_EQ(peer.request(), "POST /x HTTP/1.0\r\nAccept: */*\r\n\r\n") << path;
  }
}

TEST_F(HttpClientTest, MemoryBodyAnnouncesItsLength) {
  Peer *self = nullptr;
  Peer peer(Answer(self, kOk));
  self = &peer;
  // With no path the body comes from memory, and its length goes into the header.
  EXPECT_EQ(KOVAClientPostUrlEx(ws(), Url(peer).c_str(), nullptr, nullptr, "abcdef", 6, nullptr, nullptr), 0);
  EXPECT_EQ(peer.request(), "POST /x HTTP/1.0\r\nAccept: */*\r\nContent-Length: 6\r\n\r\nabcdef");
  // Without a callback the cache file is removed at the end.
  EXPECT_TRUE(instance_->CacheFiles().empty());
}

TEST_F(HttpClientTest, CallbackChangesHeadersAndAddsRawLines) {
  Peer *self = nullptr;
  Peer peer(Answer(self, kOk));
  self = &peer;
  StateTrace trace;
  trace.answer = [](HttpClient *c) {
    if (KOVAClientState(c) == 16) {
      const char *name = nullptr;
      const char *value = nullptr;
      KOVAClientWhichHeader(c, &name, &value);
      EXPECT_STREQ(name, "Accept");
      // A line break in the value would start a header of its own, so the call refuses it with 0,
      // as it does a null value. Accept stays as it was until the third call, which returns 1.
      EXPECT_EQ(KOVAClientUpdateHeader(c, "text/x\r\nEvil: 1"), 0);
      EXPECT_EQ(KOVAClientUpdateHeader(c, nullptr), 0);
      EXPECT_EQ(KOVAClientUpdateHeader(c, "text/html"), 1);
    }
    if (KOVAClientState(c) == 2) {
      int sent = 0;
      // At state 2 the named headers are out but the blank line is not, so raw bytes sent here
      // become one more header line. The caller supplies the line end, which makes 10 bytes.
      EXPECT_EQ(KOVAClientSendBytes(c, "X-Raw: 1\r\n", 10, &sent), 0);
      EXPECT_EQ(sent, 10);
    }
    return 1;
  };
  KOVAClientGetUrl(ws(), Url(peer).c_str(), StateTrace::Callback, &trace);
  EXPECT_EQ(peer.request(), "GET /x HTTP/1.0\r\nAccept: text/html\r\nX-Raw: 1\r\n\r\n");
}

TEST_F(HttpClientTest, FailedSendStopsTheLaterSendStates) {
  // The peer closes both directions without reading the request.
  Peer peer([](PeerConnection &c) { ::shutdown(c.fd(), SHUT_RDWR); });
  StateTrace trace;
  trace.answer = [](HttpClient *c) {
    if (KOVAClientState(c) == 1) {
      // The peer is gone: keep sending until the connection closes.
      std::string block(65536, 'x');
      // The kernel can still accept the first blocks after the peer has gone, so one send proves
      // nothing. Up to 200 blocks of 65536 bytes are offered until a call returns nonzero.
      for (int i = 0; i < 200; ++i) {
        if (KOVAClientSendBytes(c, block.data(), static_cast<int>(block.size()), nullptr) != 0) break;
      }
    }
    return 1;
  };
  KOVAClientGetUrl(ws(), Url(peer).c_str(), StateTrace::Callback, &trace);
  EXPECT_TRUE(trace.Has(1));
  // Once a send has failed, neither the header state nor the later ones may be reported, and the
  // response is not waited for.
  EXPECT_FALSE(trace.Has(16));
  EXPECT_FALSE(trace.Has(2));
  EXPECT_FALSE(trace.Has(3));
  EXPECT_FALSE(trace.Has(13));
  EXPECT_TRUE(instance_->CacheFiles().empty());
}

// ---- The reader ----

struct ReaderCase {
  const char *name;
  std::string response;
  std::string states;
  // 500 is also what the client reports when it cannot read a status from the first line.
  int status;
  std::string body;
};

TEST_F(HttpClientTest, ReaderReportOrders) {
  // The number of 5s equals the number of response header lines, so the first case has two and the
  // second none. 12 shows up where the body did not end at a usable announced length: no length at
  // all, or "5x". An unreadable status line does not stop the body from being read.
  const ReaderCase cases[] = {
      {"with length", "HTTP/1.0 200 OK\r\nContent-length: 5\r\nX: y\r\n\r\nhello",
       "0 19 1 16 2 3 4 5 5 6 8 10 11 13 14 ", 200, "hello"},
      {"without length", "HTTP/1.0 404 Nope\r\n\r\nabc", "0 19 1 16 2 3 4 6 8 10 12 11 13 14 ", 404, "abc"},
      {"any letter case", "HTTP/1.1 201 C\r\ncontent-LENGTH: 5\r\n\r\nhello", "0 19 1 16 2 3 4 5 6 8 10 11 13 14 ",
       201, "hello"},
      {"leading empty line", "\r\nHTTP/1.0 200 OK\r\nContent-length: 2\r\n\r\nok",
       "0 19 1 16 2 3 4 5 6 8 10 11 13 14 ", 200, "ok"},
      {"not HTTP", "FOO 200\r\nContent-length: 2\r\n\r\nok", "0 19 1 16 2 3 4 5 6 8 10 11 13 14 ", 500, "ok"},
      {"bare HTTP/1.0", "HTTP/1.0\r\nContent-length: 2\r\n\r\nok", "0 19 1 16 2 3 4 5 6 8 10 11 13 14 ", 500, "ok"},
      {"bad length", "HTTP/1.0 200 OK\r\nContent-length: 5x\r\n\r\nab", "0 19 1 16 2 3 4 5 6 8 10 12 11 13 14 ",
       200, "ab"},
  };
  for (const ReaderCase &c : cases) {
    Peer *self = nullptr;
    Peer peer(Answer(self, c.response));
    self = &peer;
    StateTrace trace;
    KOVAClientGetUrl(ws(), Url(peer).c_str(), StateTrace::Callback, &trace);
    EXPECT_EQ(trace.Text(), c.states) << c.name;
    EXPECT_EQ(trace.status, c.status) << c.name;
    EXPECT_EQ(trace.body, c.body) << c.name;
    EXPECT_TRUE(instance_->CacheFiles().empty()) << c.name;
  }
}

TEST_F(HttpClientTest, BodyInTheHeadPacketIsOneChunkAndNoFurtherReceive) {
  // The peer keeps the connection open: a further receive would wait for the limit.
  Peer peer([](PeerConnection &c) {
    c.ReadRequest();
    c.Send("HTTP/1.0 200 OK\r\ncontent-LENGTH: 5\r\n\r\nhello");
    c.ReadAll(3000);
  });
  StateTrace trace;
  TnxKovaClientGetUrlWithin(ws(), Url(peer).c_str(), 0, 2000, StateTrace::Callback, &trace);
  // There is no 12, so the read ended because the five announced bytes were there and not because
  // a limit ran out.
  EXPECT_EQ(trace.Text(), "0 19 1 16 2 3 4 5 6 8 10 11 13 14 ");
  EXPECT_EQ(trace.chunks, std::vector<int>{5});
}

TEST_F(HttpClientTest, ChunkLengthsAndCacheFileKeptAtFinal) {
  Peer peer([](PeerConnection &c) {
    c.ReadRequest();
    c.Send("HTTP/1.0 200 OK\r\n\r\n");
    // The pauses let the head and the two blocks arrive apart, so the body is reported in at least
    // two chunks.
    usleep(100000);
    c.Send(std::string(3000, 'a'));
    usleep(100000);
    c.Send(std::string(10, 'b'));
  });
  StateTrace trace;
  std::string kept;
  trace.answer = [&kept](HttpClient *c) {
    if (KOVAClientState(c) == 14) {
      // The name is copied here because the client is gone once the call returns.
      kept = KOVAClientCacheFileName(c);
      // 0 at state 14 keeps the cache file, and the caller then has to delete it, as the test does
      // at its end.
      return 0;
    }
    return 1;
  };
  KOVAClientGetUrl(ws(), Url(peer).c_str(), StateTrace::Callback, &trace);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kovatest::ReadFile(kept), std::string(3000, 'a') + std::string(10, 'b'));
  ASSERT_GE(trace.chunks.size(), 2u);
  // How the bytes are split depends on the network, so only the sum is fixed: 3000 + 10 = 3010.
  int total = 0;
  for (int n : trace.chunks) total += n;
  EXPECT_EQ(total, 3010);
  EXPECT_EQ(trace.body.size(), 3010u);
  struct stat status {};
  ASSERT_EQ(stat(kept.c_str(), &status), 0);
  // The cache file holds response data and is open to its owner only.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  unlink(kept.c_str());
}

TEST_F(HttpClientTest, ZeroAtOpeningSkipsTheBody) {
  Peer *self = nullptr;
  Peer peer(Answer(self, kOk));
  self = &peer;
  StateTrace trace;
  // 0 at state 6 declines the body. The trace goes straight from 6 to 13 and 14, and no cache file
  // is left.
  trace.answer = [](HttpClient *c) { return KOVAClientState(c) == 6 ? 0 : 1; };
  KOVAClientGetUrl(ws(), Url(peer).c_str(), StateTrace::Callback, &trace);
  EXPECT_EQ(trace.Text(), "0 19 1 16 2 3 4 5 6 13 14 ");
  EXPECT_TRUE(instance_->CacheFiles().empty());
}

TEST_F(HttpClientTest, LostResponsesLeaveNothingBehind) {
  // The first head lacks its closing blank line. The second is complete, but its 5000-character
  // line goes beyond the limit of 1024 set below.
  const std::string lost[] = {"HTTP/1.0 200 OK\r\nContent-length: 5\r\n", "HTTP/1.0 200 OK\r\nX-Long: " +
                                                                                std::string(5000, 'l') + "\r\n\r\n"};
  ws()->Limits.MaxRequestHead = 1024;
  for (const std::string &response : lost) {
    Peer *self = nullptr;
    Peer peer(Answer(self, response));
    self = &peer;
    StateTrace trace;
    int done = 0;
    // The call returns 0 even though the response was lost; the missing 13 is how a caller can
    // tell.
    EXPECT_EQ(KOVAClientGetUrl(ws(), Url(peer).c_str(), StateTrace::Callback, &trace), 0);
    EXPECT_FALSE(trace.Has(13)) << trace.Text();
    EXPECT_FALSE(trace.Has(14)) << trace.Text();
    EXPECT_EQ(done, 0);
    EXPECT_TRUE(instance_->CacheFiles().empty());
  }
}

TEST_F(HttpClientTest, CacheDirectoryMissingOrAFileGivesSeven) {
  const std::string cache = instance_->cache();
  // Round 0 runs with no cache directory, round 1 with a plain file in its place.
  for (int round = 0; round < 2; ++round) {
    rmdir(cache.c_str());
    unlink(cache.c_str());
    if (round == 1) {
      ASSERT_TRUE(kovatest::WriteFile(cache, "not a directory"));
    }
    Peer *self = nullptr;
    Peer peer(Answer(self, kOk));
    self = &peer;
    StateTrace trace;
    KOVAClientGetUrl(ws(), Url(peer).c_str(), StateTrace::Callback, &trace);
    // 7 stands where 8 would be if the cache file could be opened. The body states are left out,
    // yet the request still ends with 13 and 14.
    EXPECT_EQ(trace.Text(), "0 19 1 16 2 3 4 5 6 7 13 14 ") << round;
  }
  unlink(cache.c_str());
}

// ---- The exported calls ----

TEST_F(HttpClientTest, UrlLengthAndUnusableUrls) {
  Peer *self = nullptr;
  Peer peer(Answer(self, kOk), 1);
  self = &peer;
  std::string url = Url(peer, "/");
  // Padded to exactly 1000 characters, the longest URL that is accepted. The first case below adds
  // one more and is refused.
  url += std::string(1000 - url.size(), 'a');
  StateTrace ok;
  EXPECT_EQ(KOVAClientGetUrl(ws(), url.c_str(), StateTrace::Callback, &ok), 0);
  EXPECT_TRUE(ok.Has(13));

  // Only the overlong URL makes the call return 1, with state 27. The others return 0 and report
  // 15, with error 1 for a URL whose text is unusable and -1 for a name that does not resolve.
  struct Case {
    std::string url;
    int result;
    int state;
    int error;
  } cases[] = {{url + "a", 1, 27, 1},
               {"ftp://127.0.0.1/", 0, 15, 1},
               {"http://127.0.0.1/a b", 0, 15, 1},
               {"http://127.0.0.1/a\r\nX: y", 0, 15, 1},
               {"http://no-such-host.invalid/", 0, 15, -1}};
  for (const Case &c : cases) {
    std::vector<int> errors;
    struct Seen {
      std::vector<int> states, errors;
      bool nulls = true;
    } seen;
    // The callback is a plain function pointer, so the lambda can capture nothing and finds its
    // record through the user object.
    auto callback = [](HttpClient *client) {
      auto *s = static_cast<Seen *>(KOVAClientGetUserObject(client));
      s->states.push_back(KOVAClientState(client));
      s->errors.push_back(KOVAClientError(client));
      // No connection was made, so each accessor asked here has to cope without one. Sending then
      // returns 1, a failure.
      s->nulls = s->nulls && KOVAClientStatus(client) == 0 && KOVAClientHeader(client) == nullptr &&
                 KOVAClientCacheFileName(client) == nullptr && KOVAClientCacheBuffer(client, nullptr) == nullptr &&
                 KOVAClientGetHandle(client) == nullptr && KOVAClientSSLConn(client) == nullptr &&
                 KOVAClientSendBytes(client, "x", 1, nullptr) == 1;
      return 1;
    };
    EXPECT_EQ(KOVAClientGetUrl(ws(), c.url.c_str(), callback, &seen), c.result) << c.url;
    // One callback and no more: a refused URL does not go on to state 0.
    EXPECT_EQ(seen.states, std::vector<int>{c.state}) << c.url;
    EXPECT_EQ(seen.errors, std::vector<int>{c.error}) << c.url;
    EXPECT_TRUE(seen.nulls) << c.url;
  }
  // Only the 1000-character URL reached the peer.
  EXPECT_EQ(peer.accepted(), 1);
}

TEST_F(HttpClientTest, AccessorsOnNullAnswerZero) {
  // The outputs start out filled, so the checks show that the calls reset them and did not merely
  // leave them alone.
  int length = 7;
  const char *name = "n";
  const char *value = "v";
  char cn[4] = "abc";
  EXPECT_EQ(KOVAClientState(nullptr), 0);
  EXPECT_EQ(KOVAClientStatus(nullptr), 0);
  EXPECT_EQ(KOVAClientError(nullptr), 0);
  EXPECT_EQ(KOVAClientHeader(nullptr), nullptr);
  EXPECT_EQ(KOVAClientCacheFileName(nullptr), nullptr);
  EXPECT_EQ(KOVAClientContentLength(nullptr), 0);
  EXPECT_EQ(KOVAClientCacheLength(nullptr), 0);
  EXPECT_EQ(KOVAClientCacheBuffer(nullptr, &length), nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(KOVAClientGetUserObject(nullptr), nullptr);
  EXPECT_EQ(KOVAClientGetHandle(nullptr), nullptr);
  KOVAClientWhichHeader(nullptr, &name, &value);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(KOVAClientUpdateHeader(nullptr, "x"), 0);
  // A null client gives 0 here, whereas a client without a connection gives 1.
  EXPECT_EQ(KOVAClientSendBytes(nullptr, "x", 1, nullptr), 0);
  KOVAClientDisableProxy(nullptr);
  KOVAClientDisableCookie(nullptr);
  KOVAClientSetSSLContext(nullptr, nullptr);
  EXPECT_EQ(KOVAClientSSLConn(nullptr), nullptr);
  // OpenSSL uses 0 for a verified certificate, so the answer without a client must not be 0.
  EXPECT_EQ(KOVAClientCertificateVerify(nullptr), 1);
  KOVAClientCertificateCN(nullptr, cn, sizeof cn);
  EXPECT_STREQ(cn, "");
}

TEST_F(HttpClientTest, CertificateAccessorsOnAPlainConnection) {
  Peer *self = nullptr;
  Peer peer(Answer(self, kOk));
  self = &peer;
  StateTrace trace;
  // Both results start with values the checks reject, so the test fails if state 19 is not
  // reached.
  long verify = 0;
  std::string cn = "unset";
  trace.answer = [&](HttpClient *c) {
    if (KOVAClientState(c) == 19) {
      verify = KOVAClientCertificateVerify(c);
      char buffer[8] = "xxxxxxx";
      KOVAClientCertificateCN(c, buffer, sizeof buffer);
      cn = buffer;
      char untouched[2] = "z";
      // A size of 0 leaves no room even for the closing NUL, so the buffer must not be touched.
      KOVAClientCertificateCN(c, untouched, 0);
      EXPECT_STREQ(untouched, "z");
      EXPECT_EQ(KOVAClientSSLConn(c), nullptr);
      EXPECT_EQ(KOVAClientGetHandle(c), ws());
    }
    return 1;
  };
  KOVAClientGetUrl(ws(), Url(peer).c_str(), StateTrace::Callback, &trace);
  EXPECT_EQ(verify, 1);
  EXPECT_EQ(cn, "");
}

TEST_F(HttpClientTest, LoginRedirectGives450) {
  Peer *self = nullptr;
  // The blanks before the path and the query after it must not keep the login page from being
  // recognised.
  Peer peer(Answer(self, "HTTP/1.0 302 Found\r\nLocation:   /TNXLOGIN.HTM?x=1\r\nContent-length: 0\r\n\r\n"));
  self = &peer;
  StateTrace trace;
  EXPECT_EQ(KOVAClientGetUrl(ws(), Url(peer).c_str(), StateTrace::Callback, &trace), 450);
  // Guards the index below, which looks at the last state but one.
  ASSERT_GE(trace.states.size(), 2u);
  EXPECT_EQ(trace.states[trace.states.size() - 2], 14);
  // 25 comes after 14, which is the last state of the ordinary requests above, and the call
  // returns 450 in place of 0.
  EXPECT_EQ(trace.states.back(), 25);
}

TEST_F(HttpClientTest, ClientProxyCarriesNonLocalTargetsOnly) {
  Peer *self = nullptr;
  Peer proxy(Answer(self, kOk), 3);
  self = &proxy;
  TnxKovaSetClientProxy(ws(), ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
  // 127.0.0.2 is neither 127.0.0.1 nor the instance's address: a target for the
  // proxy, which gets the whole URL. Nothing listens there, so a direct request fails.
  EXPECT_EQ(KOVAClientGetUrl(ws(), "http://127.0.0.2:9/far?q", nullptr, nullptr), 0);
  EXPECT_EQ(proxy.request(0), "GET http://127.0.0.2:9/far?q HTTP/1.0\r\nAccept: */*\r\n\r\n");
  // Disabled at 0: direct.
  StateTrace direct;
  direct.answer = [](HttpClient *c) {
    if (KOVAClientState(c) == 0) KOVAClientDisableProxy(c);
    return 1;
  };
  TnxKovaClientGetUrlWithin(ws(), "http://127.0.0.2:9/far", 300, 300, StateTrace::Callback, &direct);
  // The direct connect fails, so the trace ends at state 0, before the 19 that follows a
  // connection.
  EXPECT_EQ(direct.Text(), "0 ");
  // Disabled at 19: too late to matter.
  StateTrace late;
  late.answer = [](HttpClient *c) {
    if (KOVAClientState(c) == 19) KOVAClientDisableProxy(c);
    return 1;
  };
  KOVAClientGetUrl(ws(), "http://127.0.0.2:9/late", StateTrace::Callback, &late);
  EXPECT_EQ(proxy.request(1), "GET http://127.0.0.2:9/late HTTP/1.0\r\nAccept: */*\r\n\r\n");
  // A local target never uses it.
  Peer *localSelf = nullptr;
  Peer local(Answer(localSelf, kOk));
  localSelf = &local;
  KOVAClientGetUrl(ws(), Url(local, "/near").c_str(), nullptr, nullptr);
  // The request line holds only the path, not the whole URL that a proxy gets.
  EXPECT_EQ(local.request(), "GET /near HTTP/1.0\r\nAccept: */*\r\n\r\n");
  TnxKovaSetClientProxy(ws(), nullptr);
}

// ---- This instance as target ----

TEST_F(HttpClientTest, ForwarderNeverConnectsToThisInstanceExportedCallsDo) {
  Peer *self = nullptr;
  // Room for the two exported requests only; the count at the end shows that the forwarder calls
  // added none.
  Peer peer(Answer(self, kOk), 2);
  self = &peer;
  ws()->Port = static_cast<uint32_t>(peer.port());
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  // The address is passed in network byte order, the port in host order.
  EXPECT_EQ(TnxKovaClientConnect(ws(), nullptr, loopback, static_cast<uint16_t>(peer.port()), 0, 0), nullptr);
  // A zero address with a zero port is refused as well.
  EXPECT_EQ(TnxKovaClientConnect(ws(), nullptr, 0, 0, 0, 0), nullptr);
  StateTrace trace;
  EXPECT_EQ(KOVAClientGetUrl(ws(), Url(peer).c_str(), StateTrace::Callback, &trace), 0);
  EXPECT_TRUE(trace.Has(13));
  // A URL without a port is this instance's own port.
  EXPECT_EQ(KOVAClientGetUrl(ws(), "http://127.0.0.1/noport", nullptr, nullptr), 0);
  EXPECT_EQ(peer.request(1), "GET /noport HTTP/1.0\r\nAccept: */*\r\n\r\n");
  // A call that ended before its connect leaves nothing that lets a forwarder through.
  EXPECT_EQ(KOVAClientGetUrl(ws(), ("http://127.0.0.1/" + std::string(1001, 'a')).c_str(), nullptr, nullptr), 1);
  EXPECT_EQ(TnxKovaClientConnect(ws(), nullptr, loopback, static_cast<uint16_t>(peer.port()), 0, 0), nullptr);
  EXPECT_EQ(peer.accepted(), 2);
}

TEST_F(HttpClientTest, RequestWhileHoldingCsServerCompletes) {
  Peer *self = nullptr;
  Peer peer(Answer(self, kOk));
  self = &peer;
  StateTrace trace;
  // This thread keeps the section during the whole request. If the request waited for another
  // thread that needs CS_SERVER, it would hang here.
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  const int result = KOVAClientGetUrl(ws(), Url(peer).c_str(), StateTrace::Callback, &trace);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(trace.Has(13));
}

TEST_F(HttpClientTest, CheckRedirectReadsTheExtensionsInstance) {
  ws()->Port = 2301;
  KOVAIsapiReference extension{};
  HttpRequest request{};
  request.WorkingSet = ws();
  request.Extension = &extension;
  // 0 means the address and port are this instance, which listens on 2301; the rest give 1.
  // readPort stays 0 where the text is not usable: "-1" must not wrap to 65535, and "1.2.3" is not
  // taken as an address although the classic parsers accept such short forms.
  struct Case {
    const char *address;
    const char *port;
    int result;
    uint16_t readPort;
  } cases[] = {{"127.0.0.1", "2301", 0, 2301},
               {"127.0.0.1", "49400", 1, 49400},
               {"10.0.0.2", "2301", 1, 2301},
               {"127.0.0.1", "-1", 1, 0},
               {"1.2.3", "2301", 1, 0}};
  for (const Case &c : cases) {
    snprintf(extension.HostInetAddress, sizeof extension.HostInetAddress, "%s", c.address);
    snprintf(extension.HostInetPort, sizeof extension.HostInetPort, "%s", c.port);
    uint32_t address = 0;
    uint16_t port = 0;
    EXPECT_EQ(TnxKovaClientCheckRedirect(&request, &address, &port), c.result) << c.address << ":" << c.port;
    EXPECT_EQ(port, c.readPort) << c.address << ":" << c.port;
  }
  snprintf(extension.HostInetAddress, sizeof extension.HostInetAddress, "127.0.0.1");
  snprintf(extension.HostInetPort, sizeof extension.HostInetPort, "2301");
  // The fields again name this instance, so there is no client to hand out.
  EXPECT_EQ(TnxKovaClientConnectExtension(&request), nullptr);
}

TEST_F(HttpClientTest, ProxyWithoutForwarderFreesTheClient) {
  Peer *self = nullptr;
  Peer peer(Answer(self, kOk));
  self = &peer;
  HttpRequest request{};
  request.WorkingSet = ws();
  StateTrace trace;
  EXPECT_EQ(TnxKovaProxy(&request, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(peer.port()), "GET / HTTP/1.0",
                         StateTrace::Callback, &trace, nullptr, 0),
            0);
  // The connection is made and reported with 19, then the call ends because it was given no
  // forwarder. The teardown's count shows that the client was freed.
  EXPECT_EQ(trace.Text(), "0 19 ");
  // A null request is answered with 0 as well.
  EXPECT_EQ(TnxKovaProxy(nullptr, 0, 0, "GET / HTTP/1.0", StateTrace::Callback, &trace, nullptr, 0), 0);
}

// ---- Time limits ----

TEST_F(HttpClientTest, FullAcceptQueueGivesStateZeroOnly) {
  // This peer accepts no connection, so finished handshakes stay in the listener's queue.
  Peer queue(nullptr, 0, nullptr, 0);
  // Fill the queue: one connection that nobody accepts (and more, as the kernel allows).
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because connect would otherwise wait as soon as the queue is full.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(queue.port()));
    ::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
    held.push_back(s);
    // Gives each handshake time to settle in the queue before the next one starts.
    usleep(20000);
  }
  StateTrace trace;
  EXPECT_EQ(TnxKovaClientGetUrlWithin(ws(), Url(queue).c_str(), 300, 300, StateTrace::Callback, &trace), 0);
  // Linux drops new connection attempts while the queue is full instead of refusing them, so the
  // 300 ms limit has to end the wait.
  EXPECT_EQ(trace.Text(), "0 ");
  for (int s : held) close(s);
}

TEST_F(HttpClientTest, SilentPeerEndsWithoutCompletion) {
  Peer peer([](PeerConnection &c) {
    c.ReadRequest();
    c.ReadAll(3000);
  });
  StateTrace trace;
  // The instance's own limit is far longer than the 300 ms given to the call, so the test is quick
  // only if the call's limit wins.
  ws()->Limits.ClientReceiveTimeout = 60000;
  EXPECT_EQ(TnxKovaClientGetUrlWithin(ws(), Url(peer).c_str(), 0, 300, StateTrace::Callback, &trace), 0);
  EXPECT_TRUE(trace.Has(3));
  EXPECT_FALSE(trace.Has(13));
  EXPECT_FALSE(trace.Has(14));
}

TEST_F(HttpClientTest, StallMidBodyGivesTwelve) {
  Peer peer([](PeerConnection &c) {
    c.ReadRequest();
    // 100 bytes are announced and 3 sent, then the peer goes quiet with the connection still open.
    c.Send("HTTP/1.0 200 OK\r\nContent-length: 100\r\n\r\nabc");
    c.ReadAll(3000);
  });
  StateTrace trace;
  ws()->Limits.ClientReceiveTimeout = 300;
  KOVAClientGetUrl(ws(), Url(peer).c_str(), StateTrace::Callback, &trace);
  // Unlike a lost head, a body cut short still completes: 12 marks the early end, and 11, 13 and
  // 14 follow.
  EXPECT_EQ(trace.Text(), "0 19 1 16 2 3 4 5 6 8 10 12 11 13 14 ");
}

TEST_F(HttpClientTest, ThreadDeadlinesSurviveARequest) {
  Peer *self = nullptr;
  Peer peer(Answer(self, kOk));
  self = &peer;
  const int64_t deadline = OSMonotonicMilliseconds() + 777777;
  // The deadline and the send stall belong to the thread, and a request sets limits of its own on
  // it. These odd values show whether the caller's are put back.
  OSSetReceiveDeadline(deadline, 0);
  OSSetSendStall(4321);
  KOVAClientGetUrl(ws(), Url(peer).c_str(), nullptr, nullptr);
  EXPECT_EQ(OSReceiveDeadline(), deadline);
  EXPECT_EQ(OSSendStall(), 4321);
  // Later tests run on the same thread, so both settings are cleared.
  OSSetReceiveDeadline(0, 0);
  OSSetSendStall(0);
}

TEST_F(HttpClientTest, InstalledHooksRunTheServersOwnGet) {
  Peer *self = nullptr;
  Peer peer(Answer(self, "HTTP/1.0 201 Created\r\nContent-length: 0\r\n\r\n"));
  self = &peer;
  InstallClientHooks();
  struct Seen {
    std::vector<int> states;
    int status = 0;
  } seen;
  auto callback = [](HttpClient *client) {
    // The state, the status and the user object are read through the hook table too, so those
    // entries are tested along with the request.
    auto *s = static_cast<Seen *>(TnxKovaServerHooks.ClientUserObject(client));
    s->states.push_back(TnxKovaServerHooks.ClientState(client));
    if (s->states.back() == 13) s->status = TnxKovaServerHooks.ClientStatus(client);
    return 1;
  };
  const int result = TnxKovaServerHooks.ClientGetUrl(ws(), Url(peer).c_str(), 2000, 10000, callback, &seen);
  // The table is global, so the defaults go back before any check can end the test early.
  TnxKovaServerHooks = kDefaultServerHooks;
  EXPECT_EQ(result, 0);
  EXPECT_EQ(seen.status, 201);
  ASSERT_FALSE(seen.states.empty());
  EXPECT_EQ(seen.states.back(), 14);
}

// ---- Namespace headers of a forwarded answer ----

std::vector<std::string> g_added;
// The next number to hand out; each namespace request takes one, so the test sees 40 and then 41.
DWORD g_namespace = 40;

BOOL RecordingSupport(HCONN, DWORD code, void *buffer, DWORD *, void *dataType) {
  // The new number goes back through the last argument, not through the buffer.
  if (code == HSE_REQ_GET_NAMESPACE) *static_cast<DWORD *>(dataType) = g_namespace++;
  // The header is copied, since the buffer belongs to the caller.
  if (code == HSE_REQ_ADD_HTTP_HEADER) g_added.emplace_back(static_cast<const char *>(buffer));
  return TRUE;
}

TEST_F(HttpClientTest, ExtensionHeadersAreRenumbered) {
  // A value of 300 characters checks that a long header is renumbered whole and not cut.
  const std::string longValue(300, 'v');
  Peer *self = nullptr;
  Peer peer(Answer(self, "HTTP/1.0 200 OK\r\nOpt: \"http://x/ext\"; ns=12\r\n12-Name: first\r\nOther: 1\r\n"
                         "Big: " + longValue + " ns=7\r\nContent-length: 0\r\n\r\n"));
  self = &peer;
  g_added.clear();
  TnxKovaServerHooks.ServerSupportFunction = RecordingSupport;
  HttpRequest request{};
  struct Keep {
    HttpRequest *request;
  } keep{&request};
  auto callback = [](HttpClient *c) {
    // At 13 the response is complete, so its headers can be copied into the request being
    // answered.
    if (KOVAClientState(c) == 13) {
      auto *k = static_cast<Keep *>(KOVAClientGetUserObject(c));
      TnxKovaAddClientExtensionHeaders(c, k->request);
    }
    return 1;
  };
  KOVAClientGetUrl(ws(), Url(peer).c_str(), callback, &keep);
  TnxKovaServerHooks.ServerSupportFunction = kDefaultServerHooks.ServerSupportFunction;
  // Of the five response headers only three carry a namespace; Other and Content-length are not
  // passed on.
  ASSERT_EQ(g_added.size(), 3u);
  EXPECT_EQ(g_added[0], "Opt: \"http://x/ext\"; ns=40");
  // The prefix 12 was declared by ns=12 in the Opt header and must get the same new number, 40, or
  // the two would no longer belong together.
  EXPECT_EQ(g_added[1], "40-Name: first");
  // ns=7 is a second namespace and gets the next number.
  EXPECT_EQ(g_added[2], "Big: " + longValue + " ns=41");
}

}  // namespace
