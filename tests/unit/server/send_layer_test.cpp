// The send layer over real sockets: header-line formats, whole sends to slow readers,
// a reset peer, and a reader that never reads.
#include "server/send_layer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/foundation.h"
#include "test_env.h"

namespace {

// A connected loopback TCP pair: first is ours, second the peer's.
std::pair<int, int> TcpPair() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the kernel picks a free one; getsockname then reads it back into the
  // address that connect uses.
  bind(listener, reinterpret_cast<sockaddr *>(&where), sizeof where);
  socklen_t length = sizeof where;
  getsockname(listener, reinterpret_cast<sockaddr *>(&where), &length);
  listen(listener, 1);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  // Completes before accept is called, because the listening socket's backlog takes the
  // connection. That lets one thread build both ends.
  connect(client, reinterpret_cast<sockaddr *>(&where), sizeof where);
  int server = accept(listener, nullptr, nullptr);
  // Closing the listener does not touch the accepted connection.
  close(listener);
  return {server, client};
}

// What the peer has received so far, without waiting for more than a moment.
std::string Drain(int peer) {
  std::string got;
  char buffer[4096];
  for (;;) {
    // Stops after 50 ms of silence, at the end of the stream or on an error. An empty result
    // therefore means that nothing arrived within 50 ms.
    pollfd p{peer, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) break;
    ssize_t n = recv(peer, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// The test owns both descriptors, but the send layer closes socket_ on a failed send and sets it
// to -1. TearDown closes only what is not -1, so a number the kernel has since given out again is
// not closed by mistake.
class SendLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    OSInitializeCriticalSections("test", __LINE__);
    std::tie(socket_, peer_) = TcpPair();
  }
  void TearDown() override {
    if (socket_ != -1) close(socket_);
    if (peer_ != -1) close(peer_);
    // The stall limit is not part of the socket, so it is put back to 0 for the tests that follow.
    OSSetSendStall(0);
  }
  int socket_ = -1;
  int peer_ = -1;
};

// Zero means sent, with CRLF added; an empty format gives the bare CRLF that ends a head. A
// refused format (%ld, a null string argument or a null format) gives nonzero and sends nothing at
// all, not even the text before the bad conversion.
TEST_F(SendLayer, HeaderLineFormats) {
  EXPECT_NE(TnxKovaSendHttpString(&socket_, nullptr, "Content-length: %ld", 5L), 0);
  EXPECT_EQ(Drain(peer_), "");
  EXPECT_EQ(TnxKovaSendHttpString(&socket_, nullptr, ""), 0);
  EXPECT_EQ(Drain(peer_), "\r\n");
  EXPECT_EQ(TnxKovaSendHttpString(&socket_, nullptr, "HTTP/%d.%d %3d %s", 1, 0, 99, "x"), 0);
  EXPECT_EQ(Drain(peer_), "HTTP/1.0  99 x\r\n");
  EXPECT_NE(TnxKovaSendHttpString(&socket_, nullptr, "Set-Cookie: %s; path=%s", "a=1", static_cast<char *>(nullptr)), 0);
  EXPECT_EQ(Drain(peer_), "");
  EXPECT_NE(TnxKovaSendHttpString(&socket_, nullptr, nullptr), 0);
  // A refused format is not a connection error: the socket stays open.
  EXPECT_EQ(socket_ != -1, true);
}

// A literal run of 483 characters before %d passes and 484 is refused. The last case sends 483 + 1
// + 483 + 1 = 968 characters and still passes, because each run is measured by itself.
TEST_F(SendLayer, LiteralBeforeADecimalStaysBelowTheLimit) {
  const std::string ok(483, 'a');
  EXPECT_EQ(TnxKovaSendHttpString(&socket_, nullptr, (ok + "%d").c_str(), 7), 0);
  EXPECT_EQ(Drain(peer_), ok + "7\r\n");
  const std::string tooLong(484, 'a');
  EXPECT_NE(TnxKovaSendHttpString(&socket_, nullptr, (tooLong + "%d").c_str(), 7), 0);
  EXPECT_EQ(Drain(peer_), "");
  // The limit counts from the previous conversion.
  EXPECT_EQ(TnxKovaSendHttpString(&socket_, nullptr, (ok + "%s" + ok + "%d").c_str(), "-", 1), 0);
  EXPECT_EQ(Drain(peer_), ok + "-" + ok + "1\r\n");
}

TEST_F(SendLayer, LargeSendReachesASlowReaderWhole) {
  const int size = 8 * 1024 * 1024;
  std::string data(size, 'z');
  // A different last byte shows that the end of the data arrived, and not just the right count.
  data[size - 1] = 'E';
  size_t received = 0;
  char last = 0;
  // The reader needs its own thread: with nobody reading, the send below would block once the
  // socket buffers are full.
  std::thread reader([&] {
    char buffer[65536];
    for (int rounds = 0; rounds < 100000 && received < static_cast<size_t>(size); ++rounds) {
      ssize_t n = recv(peer_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received += static_cast<size_t>(n);
      last = buffer[n - 1];
      // A pause of 1 ms every 16 reads keeps the reader behind the sender. The bound on rounds
      // ends the loop in any case.
      if (rounds % 16 == 0) usleep(1000);
    }
  });
  int sent = 0;
  EXPECT_EQ(TnxKovaSendHttp(&socket_, nullptr, data.data(), size, &sent), 0);
  // received and last are plain variables, so they may be read only after the join.
  reader.join();
  EXPECT_EQ(sent, size);
  EXPECT_EQ(received, static_cast<size_t>(size));
  EXPECT_EQ(last, 'E');
}

TEST_F(SendLayer, ResetPeerClosesAndLaterSendsAnswerOne) {
  // By default SIGPIPE ends the process, so the test survives only if the sends themselves keep
  // the signal from being raised.
  signal(SIGPIPE, SIG_DFL);
  // Linger switched on with a time of 0 makes close send a reset instead of an orderly end.
  linger hard{1, 0};
  setsockopt(peer_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(peer_);
  peer_ = -1;
  std::string data(1 << 20, 'r');
  int result = 0;
  // A send may still succeed before the reset has been noticed, so up to 50 are tried, stopping at
  // the first failure.
  for (int i = 0; i < 50 && result == 0; ++i) result = TnxKovaSendHttp(&socket_, nullptr, data.data(), 1 << 20, nullptr);
  EXPECT_NE(result, 0);
  // 1 is the answer for a socket that was closed before the call, as the sends below show. The
  // send that meets the error must return something else.
  EXPECT_NE(result, 1);
  EXPECT_EQ(socket_, -1);
  EXPECT_EQ(TnxKovaSendHttp(&socket_, nullptr, "x", 1, nullptr), 1);
  EXPECT_EQ(TnxKovaSendHttpString(&socket_, nullptr, "x"), 1);
}

TEST_F(SendLayer, ReaderThatNeverReadsIsCutOffByTheStallLimit) {
  OSSetSendStall(300);
  // The same 300 ms as the stall limit, here in microseconds. It makes a blocked send return, so
  // that the send layer gets control back.
  timeval stall{0, 300000};
  setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  // 64 MiB is meant to be far more than the socket buffers hold, so the sends must come to a stop
  // with an unread peer.
  std::string data(64 * 1024 * 1024, 's');
  int sent = 0;
  EXPECT_EQ(TnxKovaSendHttp(&socket_, nullptr, data.data(), static_cast<int>(data.size()), &sent), kTimedOutError);
  EXPECT_LT(sent, static_cast<int>(data.size()));
  EXPECT_EQ(socket_, -1);
}

// The printable column of every hex-dump line of the trace, joined: the dumped bytes
// as text (unprintable ones as '.').
std::string DumpedText(const std::string &trace) {
  std::istringstream in(trace);
  std::string text;
  for (std::string line; std::getline(in, line);) {
    // "00000000: 48 65 ... - Hello..."; the column starts after the 16 hex fields.
    if (line.size() < 60 || line[8] != ':' || line.compare(57, 3, " - ") != 0) continue;
    // The offset and its colon and blank take 10 characters, 16 hex pairs with 15 blanks between
    // them take 47, and the dash with its blanks takes 3: 10 + 47 + 3 = 60.
    text += line.substr(60);
  }
  // The last line's column is padded with blanks.
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // A real blank at the end of the data is trimmed as well, so an expected text must not end in
  // one.
  return text;
}

// Header names match in any case, as the lower-case "cookie" shows. The star counts are the
// lengths of the words: "Tarnex-KOVD=SESSIONSECRET;" has 12 + 13 + 1 = 26 characters and "path=/"
// has 6. Each CR and LF shows as a dot.
TEST_F(SendLayer, HexDumpMasksCookieAndAuthorizationValues) {
  kovatest::TempDir dir;
  const std::string trace = dir / "send.bug";
  DebugResetState();
  ASSERT_GT(DebugSupportOpen(nullptr, trace.c_str(), -1), 0);
  DebugSetHexDumpLimit(0);
  DebugSetCategoryMask(DEBUG_SOCKET | DEBUG_HTTP);
  const std::string head =
      "HTTP/1.0 200 OK\r\nSet-Cookie: Tarnex-KOVD=SESSIONSECRET; path=/\r\n"
      "Content-type: text/html\r\ncookie: c=COOKIESECRET\r\nAuthorization: Basic dXNlcjpodW50ZXIy\r\n\r\n";
  EXPECT_EQ(TnxKovaSendHttp(&socket_, nullptr, head.data(), static_cast<int>(head.size()), nullptr), 0);
  // The trace is closed before it is read, so that all of it is in the file.
  DebugSupportClose();
  DebugResetState();
  // The peer gets the real bytes; only the trace is masked.
  EXPECT_EQ(Drain(peer_), head);
  const std::string dumped = DumpedText(kovatest::ReadFile(trace));
  EXPECT_EQ(dumped.find("SECRET"), std::string::npos) << dumped;
  EXPECT_EQ(dumped.find("dXNlcjpodW50ZXIy"), std::string::npos) << dumped;
  // Each value is starred out byte for byte (blanks kept); other lines are as sent.
  EXPECT_EQ(dumped,
            "HTTP/1.0 200 OK..Set-Cookie: " + std::string(26, '*') + " " + std::string(6, '*') +
                "..Content-type: text/html..cookie: " + std::string(14, '*') + "..Authorization: ***** " +
                std::string(16, '*') + "....");
}

// Only the value is starred, up to the next "&": 6 stars for HUNTER and 7 for HUNTER2. A key that
// merely ends in "password" is masked too.
TEST_F(SendLayer, HexDumpMasksPasswordFormValues) {
  kovatest::TempDir dir;
  const std::string trace = dir / "send.bug";
  DebugResetState();
  ASSERT_GT(DebugSupportOpen(nullptr, trace.c_str(), -1), 0);
  DebugSetHexDumpLimit(0);
  DebugSetCategoryMask(DEBUG_SOCKET | DEBUG_HTTP);
  const std::string body = "user=administrator&password=HUNTER&confpassword=HUNTER2&x=1";
  EXPECT_EQ(TnxKovaSendHttp(&socket_, nullptr, body.data(), static_cast<int>(body.size()), nullptr), 0);
  DebugSupportClose();
  DebugResetState();
  EXPECT_EQ(Drain(peer_), body);
  EXPECT_EQ(DumpedText(kovatest::ReadFile(trace)),
            "user=administrator&password=******&confpassword=*******&x=1");
}

// CloseHTTP sets the variable to -1, which makes a second call harmless: the kernel may already
// have given the old number to another connection.
TEST(CloseHttp, ClosesOnceAndLeavesAClosedVariableAlone) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  close(pair[1]);
  int s = pair[0];
  CloseHTTP(&s);
  EXPECT_EQ(s, -1);
  CloseHTTP(&s);
  EXPECT_EQ(s, -1);
  int closed = -1;
  // Sending nothing succeeds even on a closed socket, whereas one byte would answer 1.
  EXPECT_EQ(TnxKovaSendHttp(&closed, nullptr, "", 0, nullptr), 0);
}

}  // namespace
