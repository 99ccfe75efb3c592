// The heads of a 200 file answer, a 404 status page, a 401 and a 304, byte for byte
// as the fixture holds them (Date masked), sent through the dispatcher and writer.

#include <string>
#include <thread>
#include <vector>

#include "dispatch_fixture.h"
#include "response_head_fixtures.h"

namespace {

using kovatest::DispatchTest;

// A 401 for "/secret.htm": what the access decision of a protected URL leaves.
int SecretNeedsLogin(HttpRequest *request) {
  int answer = kDefaultServerHooks.ProcessHttpFile(request);
  if (request->FullUri != nullptr && strcmp(request->FullUri, "/secret.htm") == 0) request->StatusCode = 401;
  return answer;
}

class ResponseHeads : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    kovatest::WriteHeadFixtureFiles(dir_.path());
    TnxKovaServerHooks.ProcessHttpFile = SecretNeedsLogin;
    Register("/", 0, kDefaultServerHooks.GenericProxyServer);
  }
};

TEST_F(ResponseHeads, EachHeadIsTheFixture) {
  for (const kovatest::HeadCase &c : kovatest::kHeadCases) {
    const std::string answer = Exchange(c.request);
    EXPECT_EQ(kovatest::MaskedHead(answer), c.head) << c.name;
    char digest[33];
    EXPECT_STREQ(MD5HexDigest(kovatest::BodyAfterHead(answer).c_str(), digest), c.body) << c.name;
  }
}

// Over a packet socket every write arrives as one record: the head, and with a small
// body the whole answer, is one write.
TEST_F(ResponseHeads, HeadAndSmallBodyLeaveInOneWrite) {
  for (const kovatest::HeadCase &c : kovatest::kHeadCases) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    HttpRequest *request = NewRequest(pair[0]);
    std::vector<std::string> records;
    std::thread peer([&] {
      ::send(pair[1], c.request, strlen(c.request), MSG_NOSIGNAL);
      ::shutdown(pair[1], SHUT_WR);
      char piece[65536];
      for (;;) {
        ssize_t n = ::recv(pair[1], piece, sizeof piece, 0);
        if (n <= 0) break;
        records.emplace_back(piece, static_cast<size_t>(n));
      }
    });
    TnxKovaParseHttp(request, &request->DataInBuffer, &request->DataInSize, &request->BytesReceived,
                     &request->BytesConsumed);
    if (request->Socket >= 0) ::shutdown(request->Socket, SHUT_RDWR);
    peer.join();
    ::close(pair[1]);
    Release(request);
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(kovatest::MaskedHead(records[0]), c.head) << c.name;
  }
}

// A larger file body goes out whole by the kernel's file path; with the send-data trace
// on it is copied in 4096-byte pieces, so that the dump shows every byte.
TEST_F(ResponseHeads, LargeFileBodiesWithAndWithoutTheSendTrace) {
  const std::string big(100000, 'z');
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "big.htm", big));
  struct Case {
    uint32_t mask;
    bool pieces;
  } cases[] = {{DEBUG_HTTP, false}, {DEBUG_SOCKET | DEBUG_HTTP, true}};
  for (const Case &c : cases) {
    kovatest::TempDir traceDir;
    const std::string trace = traceDir / "send.bug";
    DebugResetState();
    ASSERT_GT(DebugSupportOpen(nullptr, trace.c_str(), -1), 0);
    DebugSetHexDumpLimit(0);
    DebugSetCategoryMask(c.mask);
    const std::string answer = Exchange("GET /big.htm HTTP/1.0\r\n\r\n");
    DebugSupportClose();
    DebugResetState();
    EXPECT_EQ(kovatest::BodyAfterHead(answer), big) << c.mask;
    const std::string text = kovatest::ReadFile(trace);
    EXPECT_EQ(text.find(": 4096 bytes, file") != std::string::npos, c.pieces) << c.mask;
    EXPECT_NE(text.find(": 100000 total bytes, file"), std::string::npos) << c.mask;
  }
}

}  // namespace
