// Sockets over loopback: the Windows Sockets error numbers callers test, sends that
// survive a vanished peer (plain and TLS), the abort that wakes a blocked owner, the
// bounded graceful close, and the port taken back from TIME_WAIT.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "debug_capture.h"
#include "foundation/os_socket.h"
#include "foundation/os_tls.h"

namespace {

using kovatest::DebugCapture;
using kovatest::FinishesInTime;

// Runs the socket layer against real loopback connections and checks results, Windows error
// numbers and log text. Most tests build a Pair, a listener with one connected client and server,
// and then close, abort, flood or silence one end while the other works. Blocking calls run in a
// second thread, whose results are read after the join. The error number belongs to the thread and
// a later successful call clears it, so it is read straight after the call that failed. The TLS
// tests put an SSL object on each end of the same Pair and repeat the data and lost-peer cases.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

const sockaddr *Raw(const sockaddr_in &address) { return reinterpret_cast<const sockaddr *>(&address); }

// Gives the port the kernel chose for a socket bound to port 0, in host byte order. If getsockname
// fails, the zeroed address makes the answer 0.
uint16_t PortOf(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length);
  return ntohs(address.sin_port);
}

// A listener on an ephemeral loopback port.
int Listen(uint16_t port = 0) {
  const int socket = OSSocket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = Loopback(port);
  // The chain stops at the first failure, so no later call can replace the error number a caller
  // may print.
  if (socket < 0 || OSBind(socket, Raw(address), sizeof(address)) != 0 || OSListen(socket, 8) != 0) return -1;
  return socket;
}

// One thread can connect and then accept because the kernel completes the connection in the listen
// queue. A field of -1 means there is nothing to close. A test that closes an end itself must set
// the field to -1, or the destructor would close that number again, perhaps after it was reused
// for another descriptor.
struct Pair {
  int listener = -1, client = -1, server = -1;
  Pair() {
    listener = Listen();
    client = OSSocket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Loopback(PortOf(listener));
    if (OSConnect(client, Raw(address), sizeof(address)) != 0) return;
    server = OSAccept(listener, nullptr, nullptr);
  }
  ~Pair() {
    for (int fd : {listener, client, server})
      if (fd >= 0) close(fd);
  }
  bool ok() const { return listener >= 0 && client >= 0 && server >= 0; }
};

// The default action is set before each test because an ignored SIGPIPE can be inherited from the
// parent process and would hide the signal these tests look for.
class Sockets : public ::testing::Test {
 protected:
  // A send that raised SIGPIPE would end the test program.
  void SetUp() override { signal(SIGPIPE, SIG_DFL); }
};

TEST_F(Sockets, ASecondListenerOnThePortIsRefusedWith10048) {
  const int first = Listen();
  ASSERT_GE(first, 0);
  const int second = OSSocket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = Loopback(PortOf(first));
  EXPECT_EQ(OSBind(second, Raw(address), sizeof(address)), -1);
  // Logging must leave the error number in place, since the next line reads it again.
  EXPECT_EQ(LogSocketError("bind"), WSAEADDRINUSE);
  EXPECT_TRUE(OSIsAddressInUse(OSGetLastSocketError()));
  close(second);
  close(first);
}

TEST_F(Sockets, BindFailureIsLoggedUnderSocket) {
  DebugCapture capture(DEBUG_SOCKET);
  KOVA_REQUIRE_DEBUG(capture);
  OSSetLastSocketError(WSAEADDRINUSE);
  EXPECT_EQ(LogSocketError("bind"), WSAEADDRINUSE);
  EXPECT_TRUE(capture.Contains("Error: Function 'bind' failure(10048)\n")) << capture.Text();
}

TEST_F(Sockets, AClosedPortRefusesWith10061) {
  // Binding to port 0 finds a free port. Its number is read back before the close, while the
  // socket still has it.
  const int probe = OSSocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = Loopback(0);
  ASSERT_EQ(OSBind(probe, Raw(address), sizeof(address)), 0);
  address = Loopback(PortOf(probe));
  close(probe);  // bound, never listened: the port is closed now

  const int client = OSSocket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(OSConnect(client, Raw(address), sizeof(address)), -1);
  EXPECT_EQ(OSGetLastSocketError(), WSAECONNREFUSED);
  close(client);
}

TEST_F(Sockets, AReceiveAfterCloseIsNotASocketAndEndsTheConnection) {
  Pair pair;
  ASSERT_TRUE(pair.ok());
  close(pair.server);
  // The old number is kept for the call and the field is cleared so the destructor does not close
  // it twice. The receive fails with EBADF, which is reported as 10038. The literal counterpart
  // 10009 is the one code SocketErrorHandler answers with non-zero, so it would keep a dead
  // connection going.
  const int closed = pair.server;
  pair.server = -1;
  char buffer[16];
  EXPECT_LT(OSReceive(closed, buffer, sizeof(buffer), 0, nullptr), 0);
  const int code = OSGetLastSocketError();
  EXPECT_EQ(code, WSAENOTSOCK) << "a closed socket must never read as 10009";
  EXPECT_EQ(SocketErrorHandler(&code), 0);
}

TEST_F(Sockets, LastErrorIsPerThreadAndClearedBySuccess) {
  OSSetLastSocketError(WSAECONNRESET);
  // Starting at -1 shows that the 0 was read in the new thread and not left over. The successful
  // OSSocket below then clears this thread's number, which plain errno would not do.
  int other = -1;
  std::thread([&] { other = OSGetLastSocketError(); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(OSGetLastSocketError(), WSAECONNRESET);
  const int socket = OSSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  EXPECT_EQ(OSGetLastSocketError(), 0);
  close(socket);
}

struct ErrnoCase {
  int error;
  int code;
};

// GoogleTest finds this by argument lookup and prints the case in words instead of raw bytes.
void PrintTo(const ErrnoCase &c, std::ostream *out) { *out << "errno " << c.error << " -> " << c.code; }

class ErrnoMapping : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(ErrnoMapping, GivesTheWindowsSocketsNumber) {
  EXPECT_EQ(OSSocketErrorFromErrno(GetParam().error), GetParam().code) << strerror(GetParam().error);
}

// Several errno values share one number: EBADF and ENOTSOCK both give 10038, EPIPE and ECONNRESET
// both give 10054. ENOENT and EIO get 10022, the same answer as EINVAL.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrnoMapping,
    ::testing::Values(ErrnoCase{EINTR, 10004}, ErrnoCase{EBADF, 10038}, ErrnoCase{ENOTSOCK, 10038},
                      ErrnoCase{EACCES, 10013}, ErrnoCase{EPERM, 10013}, ErrnoCase{EINVAL, 10022},
                      ErrnoCase{EMFILE, 10024}, ErrnoCase{ENFILE, 10024}, ErrnoCase{EAGAIN, 10035},
                      ErrnoCase{EINPROGRESS, 10036}, ErrnoCase{EOPNOTSUPP, 10045},
                      ErrnoCase{EADDRINUSE, 10048}, ErrnoCase{ECONNRESET, 10054}, ErrnoCase{EPIPE, 10054},
                      ErrnoCase{ENOBUFS, 10055}, ErrnoCase{ENOMEM, 10055}, ErrnoCase{ENOTCONN, 10057},
                      ErrnoCase{ETIMEDOUT, 10060}, ErrnoCase{ECONNREFUSED, 10061},
                      ErrnoCase{EHOSTUNREACH, 10065}, ErrnoCase{ENOENT, 10022}, ErrnoCase{EIO, 10022}));

TEST(ResolverErrors, MapToTheHostErrorNumbers) {
  EXPECT_EQ(OSSocketErrorFromResolver(HOST_NOT_FOUND), 11001);
  EXPECT_EQ(OSSocketErrorFromResolver(TRY_AGAIN), 11002);
  EXPECT_EQ(OSSocketErrorFromResolver(NO_RECOVERY), 11003);
  EXPECT_EQ(OSSocketErrorFromResolver(NO_DATA), 11004);
}

struct HandlerCase {
  int code;
  int result;
  const char *logged;  // null: nothing
};

void PrintTo(const HandlerCase &c, std::ostream *out) { *out << "code " << c.code << " -> " << c.result; }

class ReceiveErrors : public ::testing::TestWithParam<HandlerCase> {};

// A result of 0 ends the connection. Only 10009 comes back as itself and keeps it.
TEST_P(ReceiveErrors, KeepOnlyOn10009) {
  const HandlerCase &c = GetParam();
  int code = c.code;
  EXPECT_EQ(SocketErrorHandler(&code), c.result);
  EXPECT_EQ(code, c.code) << "the code variable is not changed";
}

TEST_P(ReceiveErrors, AreLoggedUnderSocket) {
  DebugCapture capture(DEBUG_SOCKET);
  KOVA_REQUIRE_DEBUG(capture);
  const HandlerCase &c = GetParam();
  const std::string before = capture.Text();
  int code = c.code;
  SocketErrorHandler(&code);
  // Only text added by this call is searched, so earlier lines cannot satisfy the check. If the
  // captured text became shorter, the search starts at 0, because substr throws when the start
  // lies past the end.
  const std::string added = capture.Text().substr(before.size() <= capture.Text().size() ? before.size() : 0);
  if (c.logged) {
    EXPECT_NE(added.find(c.logged), std::string::npos) << added;
  } else {
    EXPECT_EQ(added.find("RECV"), std::string::npos) << added;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiveErrors,
                         ::testing::Values(HandlerCase{10009, 10009, "RECV Error: SocketErrorHandler(10009)\n"},
                                           HandlerCase{10022, 0, "RECV ERR: EINVAL \n"},
                                           HandlerCase{10038, 0, "RECV ERR: ENOTSOCK \n"},
                                           HandlerCase{10045, 0, "RECV ERR: EOPNOTSUPP \n"},
                                           HandlerCase{10057, 0, "RECV ERR: ENOTCONN \n"},
                                           HandlerCase{10054, 0, nullptr}));

TEST(ReceiveErrorsNull, NoCodeEndsTheConnection) { EXPECT_EQ(SocketErrorHandler(nullptr), 0); }

TEST_F(Sockets, ASendToAVanishedPeerFailsAndTheProcessLives) {
  Pair pair;
  ASSERT_TRUE(pair.ok());
  close(pair.client);
  pair.client = -1;
  // The first sends may succeed, because the peer's reset comes back only after data has reached
  // the closed socket. The loop therefore offers up to 100 chunks of 64 KiB, about 6.4 MB, and
  // stops at the first failure. EPIPE and ECONNRESET both read as WSAECONNRESET, so it does not
  // matter which one arrives.
  const std::vector<char> chunk(64 * 1024, 'x');
  int result = 0;
  for (int i = 0; i < 100 && result >= 0; ++i)
    result = OSSend(pair.server, chunk.data(), static_cast<int>(chunk.size()), 0, nullptr);
  EXPECT_LT(result, 0);
  EXPECT_EQ(OSGetLastSocketError(), WSAECONNRESET);
}

TEST_F(Sockets, ALargeSendArrivesWhole) {
  Pair pair;
  ASSERT_TRUE(pair.ok());
  const std::vector<char> data(4 * 1024 * 1024, 'd');
  size_t received = 0;
  // Someone must read while the 4 MiB are sent, or the blocking send would stall once the socket
  // buffers are full.
  std::thread reader([&] {
    char buffer[65536];
    int got;
    while ((got = OSReceive(pair.client, buffer, sizeof(buffer), 0, nullptr)) > 0) received += got;
  });
  EXPECT_EQ(OSSend(pair.server, data.data(), static_cast<int>(data.size()), 0, nullptr),
            static_cast<int>(data.size()));
  // The end of the stream gives the reader its 0. Without it the reader would wait for more data
  // and the join would hang.
  shutdown(pair.server, SHUT_WR);
  reader.join();
  EXPECT_EQ(received, data.size());
}

TEST_F(Sockets, AbortWakesABlockedReceive) {
  Pair pair;
  ASSERT_TRUE(pair.ok());
  // Starts positive so that an unchanged value fails the check.
  int result = 1;
  std::thread owner([&] {
    char buffer[16];
    result = OSReceive(pair.server, buffer, sizeof(buffer), 0, nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it block; either order must end
  EXPECT_EQ(OSAbortSocket(pair.server), 0);
  owner.join();
  EXPECT_LE(result, 0);
}

TEST_F(Sockets, AbortWakesABlockedAccept) {
  const int listener = Listen();
  ASSERT_GE(listener, 0);
  int result = 0;
  std::thread owner([&] { result = OSAccept(listener, nullptr, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(OSAbortSocket(listener), 0);
  owner.join();
  EXPECT_EQ(result, -1);
  // The abort leaves the descriptor to be closed separately. Closing waits for the join, so the
  // number cannot be reused while the other thread is still in accept.
  EXPECT_EQ(OSCloseSocket(listener), 0);
}

TEST_F(Sockets, ClosingNoSocketIsZero) {
  // A leftover error must not turn closing nothing into a failure.
  OSSetLastSocketError(WSAEINVAL);
  EXPECT_EQ(OSCloseSocket(-1), 0);
  EXPECT_EQ(OSCloseSocketRetry(-1), 0);
}

TEST_F(Sockets, CloseIsBoundedForASilentPeer) {
  Pair pair;
  ASSERT_TRUE(pair.ok());
  // The descriptor is taken out of the Pair because OSCloseSocket now owns it. The client stays
  // open and sends nothing, not even its end of stream, so a close that waited for the peer
  // without a limit would not return.
  const int server = pair.server;
  pair.server = -1;
  int result = -2;
  EXPECT_TRUE(FinishesInTime([&] { result = OSCloseSocket(server); }));
  EXPECT_EQ(result, 0);
}

TEST_F(Sockets, CloseIsBoundedForAFloodingPeer) {
  Pair pair;
  ASSERT_TRUE(pair.ok());
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    const std::vector<char> chunk(16 * 1024, 'f');
    // Ends when our close resets the connection; the count only bounds a broken close.
    for (int i = 0; i < 100000 && flooding; ++i)
      if (OSSend(pair.client, chunk.data(), static_cast<int>(chunk.size()), 0, nullptr) < 0) break;
  });
  const int server = pair.server;
  pair.server = -1;
  int result = -2;
  const bool finished = FinishesInTime([&] { result = OSCloseSocket(server); });
  flooding = false;
  // If the close hung, the flooding thread may be blocked in a send. Shutting down the client
  // wakes it, so the join returns and the test can report the failure.
  if (!finished) shutdown(pair.client, SHUT_RDWR);
  flood.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(result, 0);
}

TEST_F(Sockets, APortInTimeWaitCanBeBoundAgain) {
  uint16_t port = 0;
  {
    Pair pair;
    ASSERT_TRUE(pair.ok());
    port = PortOf(pair.listener);
    // The server side closes first, so its end of the connection stays in TIME_WAIT.
    EXPECT_EQ(OSCloseSocket(pair.server), 0);
    pair.server = -1;
    char buffer[8];
    // Reading 0 proves that the server's end of stream arrived before the client closes in the
    // Pair's destructor. That order puts TIME_WAIT on the server side, which has the listener's
    // port.
    EXPECT_EQ(OSReceive(pair.client, buffer, sizeof(buffer), 0, nullptr), 0);
  }
  // Succeeds only if the bind allows reuse of the address, yet a port with a live listener must
  // still be refused, as the first test checks.
  const int again = Listen(port);
  EXPECT_GE(again, 0) << "error " << OSGetLastSocketError();
  if (again >= 0) close(again);
}

TEST_F(Sockets, AReceiveTimeOutReads10060) {
  Pair pair;
  ASSERT_TRUE(pair.ok());
  const uint32_t milliseconds = 50;
  // The caller passes a 32-bit count of milliseconds, as on Windows, while Linux itself takes a
  // timeval for this option.
  ASSERT_EQ(OSSetSocketOptions(pair.server, SOL_SOCKET, SO_RCVTIMEO, &milliseconds, sizeof(milliseconds)), 0);
  char buffer[8];
  EXPECT_LT(OSReceive(pair.server, buffer, sizeof(buffer), 0, nullptr), 0);
  EXPECT_TRUE(OSIsTimedOut(OSGetLastSocketError()));
  // With false the wait is for data, and none was sent, so it runs out with 0. With true it is for
  // room to send, which an idle connection has at once.
  EXPECT_EQ(OSWaitForSocket(pair.server, false, 20), 0);
  EXPECT_EQ(OSGetLastSocketError(), WSAETIMEDOUT);
  EXPECT_EQ(OSWaitForSocket(pair.server, true, 20), 1);
}

TEST(Resolver, DottedTextsAndHostEntries) {
  EXPECT_EQ(OSInetAddr("127.0.0.1"), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(OSInetAddr("not an address"), INADDR_NONE);
  EXPECT_EQ(OSInetAddr(""), INADDR_NONE);
  EXPECT_EQ(OSInetAddr(nullptr), INADDR_NONE);
  EXPECT_EQ(OSHtons(0x1234), htons(0x1234));
  EXPECT_EQ(OSNtohl(OSHtonl(0x01020304)), 0x01020304u);

  hostent *entry = OSGetHostByName("127.0.0.1");
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->h_addr_list[0], nullptr);
  uint32_t address = 0;
  // The entry is a char pointer to four bytes in network order, so it is copied out without
  // assuming alignment and compared with an htonl value.
  memcpy(&address, entry->h_addr_list[0], sizeof(address));
  EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(OSGetLastSocketError(), 0);
  EXPECT_EQ(OSGetHostByName(nullptr), nullptr);

  char name[256];
  EXPECT_EQ(OSGetHostName(name, sizeof(name)), 0);
  EXPECT_GT(strlen(name), 0u);
  EXPECT_EQ(OSGetHostName(name, 0), -1);
}

TEST(Resolver, EachThreadHasItsOwnEntry) {
  hostent *mine = OSGetHostByName("127.0.0.1");
  hostent *theirs = nullptr;
  std::thread([&] { theirs = OSGetHostByName("127.0.0.2"); }).join();
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(mine, theirs);
  uint32_t address = 0;
  memcpy(&address, mine->h_addr_list[0], sizeof(address));
  EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
}

TEST(Network, StartTracesTheLibraryAnswer) {
  DebugCapture capture(DEBUG_SOCKET);
  KOVA_REQUIRE_DEBUG(capture);
  EXPECT_EQ(OSStartNetwork(), 0);
  EXPECT_TRUE(capture.Contains("WSADATA: wVersion 00000101 wHighVersion ")) << capture.Text();
  EXPECT_TRUE(capture.Contains("         iMaxUpdDg "));
  EXPECT_EQ(OSStopNetwork(), 0);
}

// ---- TLS ----

struct TlsContexts {
  // Both stay null when no key or certificate can be made. SSL_CTX_free accepts null, and TlsPair
  // then ends with handshaken false.
  SSL_CTX *server = nullptr;
  SSL_CTX *client = nullptr;
  TlsContexts() {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *certificate = X509_new();
    if (!key || !certificate) return;
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME *name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1,
                               -1, 0);
    // Issuer and subject are the same name, so the certificate is self-signed. Signing comes last
    // because the signature covers every field set before it.
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(server, certificate);
    SSL_CTX_use_PrivateKey(server, key);
    client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);  // loopback peer made here
    // Without this option OpenSSL 3 reports a peer that drops the connection without a TLS close
    // as an error and not as an end of data.
    SSL_CTX_set_options(server, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_options(client, SSL_OP_IGNORE_UNEXPECTED_EOF);
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  ~TlsContexts() {
    SSL_CTX_free(server);
    SSL_CTX_free(client);
  }
};

// The derived destructor runs first, so the SSL objects are freed before Pair closes the sockets
// under them.
struct TlsPair : Pair {
  SSL *server_ssl = nullptr, *client_ssl = nullptr;
  bool handshaken = false;
  explicit TlsPair(TlsContexts &contexts) {
    if (!ok()) return;
    server_ssl = SSL_new(contexts.server);
    client_ssl = SSL_new(contexts.client);
    if (!OSSetSslSocket(server_ssl, server) || !OSSetSslSocket(client_ssl, client)) return;
    int accepted = 0;
    // Each side of the handshake waits for the other's messages, so accept needs its own thread.
    // Its result is read only after the join.
    std::thread peer([&] { accepted = SSL_accept(server_ssl); });
    const int connected = SSL_connect(client_ssl);
    peer.join();
    handshaken = accepted == 1 && connected == 1;
  }
  ~TlsPair() {
    SSL_free(server_ssl);
    SSL_free(client_ssl);
  }
};

TEST_F(Sockets, TlsDataArrivesAndAnOrderlyCloseReadsZero) {
  TlsContexts contexts;
  TlsPair pair(contexts);
  ASSERT_TRUE(pair.handshaken);
  EXPECT_EQ(OSSend(pair.client, "hello", 5, 0, pair.client_ssl), 5);
  char buffer[16] = {};
  EXPECT_EQ(OSReceive(pair.server, buffer, sizeof(buffer), 0, pair.server_ssl), 5);
  EXPECT_STREQ(buffer, "hello");
  // This sends the TLS close message but leaves the TCP connection open, so the 0 below comes from
  // the TLS layer.
  SSL_shutdown(pair.client_ssl);
  EXPECT_EQ(OSReceive(pair.server, buffer, sizeof(buffer), 0, pair.server_ssl), 0);
}

TEST_F(Sockets, ATlsSendToAVanishedPeerFailsAndTheProcessLives) {
  TlsContexts contexts;
  TlsPair pair(contexts);
  ASSERT_TRUE(pair.handshaken);
  close(pair.client);
  pair.client = -1;
  const std::vector<char> chunk(16 * 1024, 't');
  // The raw socket was closed with no TLS goodbye, so early sends can still succeed, as in the
  // plain case. OpenSSL writes to the socket without suppressing SIGPIPE by itself, so this also
  // checks that the signal is held off on the TLS path.
  int result = 0;
  for (int i = 0; i < 200 && result >= 0; ++i)
    result = OSSend(pair.server, chunk.data(), static_cast<int>(chunk.size()), 0, pair.server_ssl);
  EXPECT_LT(result, 0);
  EXPECT_EQ(OSGetLastSocketError(), WSAECONNRESET);
}

TEST(TlsSocket, RefusesNothingToAttach) {
  EXPECT_EQ(OSSetSslSocket(nullptr, 3), 0);
  TlsContexts contexts;
  SSL *ssl = SSL_new(contexts.client);
  EXPECT_EQ(OSSetSslSocket(ssl, -1), 0);
  const int socket = OSSocket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(OSSetSslSocket(ssl, socket), 1);
  EXPECT_EQ(SSL_get_fd(ssl), socket);
  SSL_free(ssl);
  close(socket);
}

}  // namespace
