// Remote login against a fake remote server on 127.0.0.2 (ports 2301 and 2381, in the
// test's own network namespace): input checks, the cookie that the first probe sets,
// the login form over HTTPS with its certificate pin, the older servers' token, probe
// failures and the logout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../unit/foundation/debug_capture.h"
#include "../unit/services/client_fixture.h"
#include "services/remote_pins.h"
#include "tnxkova/remote_login.h"

namespace kovatest {
namespace {

// One received request with the port of the listener that took it. The text is empty when a
// connection was accepted but brought no request.
struct Seen {
  int port;
  std::string text;
};

// One listener of the fake remote server: accepts connections one at a time until
// stopped, answers each request with handler(request).
class FakePort {
 public:
  // Everything happens in the constructor, which can't return a failure: the outcome of bind and
  // listen goes to bound_, and the thread starts either way. The caller has to check bound()
  // before relying on the port.
  FakePort(int port, SSL_CTX *tls, std::function<std::string(const std::string &)> handler,
           std::function<void(int, const std::string &)> record)
      : tls_(tls), handler_(std::move(handler)), record_(std::move(record)), port_(port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // The server side closes its connections first, so they can linger in TIME_WAIT. Without this
    // option a second Serve in the same test could fail to bind the port again.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
    bound_ = bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(listener_, 8) == 0;
    // The thread starts last because Run reads listener_, tls_ and the two callbacks at once.
    thread_ = std::thread([this] { Run(); });
  }
  // The join comes before the close, so Run can't poll or accept on a descriptor that is already
  // closed. A connection in progress is finished first.
  ~FakePort() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  bool bound() const { return bound_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms limit lets an idle loop look at stop_ again; with an endless poll the
      // destructor's join would hang.
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      SSL *ssl = nullptr;
      bool ok = true;
      if (tls_) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, fd);
        // A client that connects but stalls in the handshake is dropped after 5 seconds without
        // data, so it can't hold up later connections or the join for good.
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ok = SSL_accept(ssl) == 1;
      }
      // A connection whose handshake failed is neither recorded nor answered. The block also ends
      // the PeerConnection before the session and the descriptor below are released.
      if (ok) {
        PeerConnection c(fd, ssl);
        const std::string request = c.ReadRequest();
        // Recording comes before the answer, so once the client has its reply the test is sure to
        // find the request in the list.
        record_(port_, request);
        if (!request.empty()) c.Send(handler_(request));
      }
      if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      close(fd);
    }
  }
  // Borrowed, null for the plain port. The fixture holds the context and frees it after the port
  // has stopped.
  SSL_CTX *tls_;
  std::function<std::string(const std::string &)> handler_;
  std::function<void(int, const std::string &)> record_;
  int port_;
  int listener_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The name and "=" take 12 characters and the value 64, so 76 in all. The older login uses only
// the first 68 of them, that is the name and 56 digits.
const char kProbeCookie[] = "Tarnex-KOVD=0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Builds the answer to a probe of the login page. The version in the Server header decides which
// login the client tries: 5.94 leads to the HTTPS form, 3.2 to the computed token. An empty server
// string leaves the header out.
std::string Probe(const std::string &server, bool setCookie = true, int status = 200) {
  std::string r = "HTTP/1.0 " + std::to_string(status) + " X\r\n";
  if (!server.empty()) r += "Server: TarnexHTTPServer/" + server + "\r\n";
  if (setCookie) r += std::string("Set-Cookie: ") + kProbeCookie + "; path=/\r\n";
  return r + "Content-Length: 2\r\n\r\nok";
}

const char kLoggedIn[] =
    "HTTP/1.0 200 OK\r\nSet-Cookie: Tarnex-KOVD=SESSION-42; path=/\r\nTnxNym-Login: success\r\n"
    "Content-Length: 0\r\n\r\n";

// Both listener threads put what they receive into seen_. A test calls Serve, then Login or a
// logout, and judges the client by its result code, the requests seen, the stored pin and the
// event log.
class RemoteLogin : public HermeticTest {
 protected:
  void SetUp() override {
    instance_ = std::make_unique<ClientInstance>(dir_.path());
    BuildClientSslContext(ws());
    DebugSetEventLogPath((dir_ / "events.log").c_str());
  }
  // The ports go first: their threads use the contexts freed at the end and write to seen_ through
  // this object.
  void TearDown() override {
    plain_.reset();
    tls_.reset();
    DebugSetEventLogPath(nullptr);
    instance_.reset();
    for (SSL_CTX *c : contexts_) SSL_CTX_free(c);
  }
  WorkingSet *ws() { return instance_->get(); }
  // Starts the fake server: plain answers on 2301, TLS answers (certificate) on 2381.
  void Serve(std::function<std::string(const std::string &)> plain,
             std::function<std::string(const std::string &)> secure, const TestCertificate *certificate) {
    // Old ports must be gone before new ones are made. A plain assignment would build the new
    // FakePort while the old one still listened, and its bind would fail.
    tls_.reset();
    plain_.reset();
    // Runs on the listener threads, two of them when TLS is served, hence the lock.
    auto record = [this](int port, const std::string &text) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(Seen{port, text});
    };
    plain_ = std::make_unique<FakePort>(2301, nullptr, std::move(plain), record);
    ASSERT_TRUE(plain_->bound());
    // Without a certificate nothing listens on 2381 and the secure handler is dropped, so the
    // client finds no HTTPS at all.
    if (certificate) {
      contexts_.push_back(certificate->ServerContext());
      tls_ = std::make_unique<FakePort>(2381, contexts_.back(), std::move(secure), record);
      ASSERT_TRUE(tls_->bound());
    }
  }
  // Returns a copy, so a test can walk the list while a listener thread may still append to it.
  std::vector<Seen> Seen_() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // The blanks on both sides make the match exact: "/tnxlogin.htm" doesn't count a request for the
  // same page with a query after it.
  int Count(const std::string &path) {
    int n = 0;
    for (const Seen &s : Seen_()) n += s.text.find(" " + path + " ") != std::string::npos;
    return n;
  }
  // The length works both ways: it brings in the size of the buffer, and after result 5 it holds
  // the size needed. Tests that log in again therefore set it anew where it matters.
  int Login(const char *host, const char *user, const char *password, char *buffer, int *length) {
    return KOVARemoteNymLogin(ws(), host, user, password, buffer, length);
  }
  std::string Events() { return ReadFile(dir_ / "events.log"); }
  // SHA-256 of the certificate as 64 lower-case hex digits, the form in which pins are stored and
  // logged. Each byte gives its high half first, so 0xAF becomes "af".
  static std::string Fingerprint(const TestCertificate &certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(certificate.certificate, EVP_sha256(), digest, &length);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
      hex += kHex[digest[i] >> 4];
      hex += kHex[digest[i] & 15];
    }
    return hex;
  }

  std::unique_ptr<ClientInstance> instance_;
  std::unique_ptr<FakePort> plain_, tls_;
  // Owned here and kept until TearDown, also those of ports that a later Serve has replaced.
  std::vector<SSL_CTX *> contexts_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// The plain port runs although no request is expected: only a live listener can show that nothing
// was sent.
TEST_F(RemoteLogin, BadInputIsAnsweredBeforeAnyRequest) {
  Serve([](const std::string &) { return Probe("5.94"); }, nullptr, nullptr);
  char buffer[256];
  int length = sizeof buffer;
  EXPECT_EQ(Login("127.0.0.2", nullptr, "pw", buffer, &length), 7);
  EXPECT_EQ(Login("127.0.0.2", "user", nullptr, buffer, &length), 7);
  EXPECT_EQ(Login("127.0.0.2", "us\ner", "pw", buffer, &length), 7);
  // As form values the five "&" become "%26" and take 15 bytes beside the 240 of the user name.
  // The expected code is 2, apart from the 7 for missing or malformed credentials.
  EXPECT_EQ(Login("127.0.0.2", std::string(240, 'u').c_str(), "&&&&&", buffer, &length), 2);
  // A path, a port, an empty name, a blank and null all count as a bad host. The cast gives the
  // list a single element type, which a bare nullptr would prevent.
  for (const char *host : {"a/b", "h:80", "", "x y", static_cast<const char *>(nullptr)})
    EXPECT_EQ(Login(host, "user", "pw", buffer, &length), 1) << (host ? host : "NULL");
  EXPECT_EQ(KOVARemoteNymLogout(ws(), "h:80"), 1);
  EXPECT_TRUE(Seen_().empty());
}

TEST_F(RemoteLogin, FirstProbeSetsTheCookieAndTheFormLoginPinsTheCertificate) {
  TestCertificate certificate("remote.test");
  Serve([](const std::string &) { return Probe("5.94"); }, [](const std::string &) { return std::string(kLoggedIn); },
        &certificate);
  char buffer[64];
  int length = sizeof buffer;
  ASSERT_EQ(Login("127.0.0.2", "admin", "p&ss word", buffer, &length), 0);
  EXPECT_STREQ(buffer, "Tarnex-KOVD=SESSION-42");
  EXPECT_EQ(Count("/tnxlogin.htm"), 2);  // the first probe found no cookie yet
  ASSERT_EQ(Count("/proxy/ssllogin"), 1);
  std::string post;
  for (const Seen &s : Seen_()) {
    if (s.port == 2381) post = s.text;
  }
  // "p&ss word" has 9 characters and 11 once escaped, as "&" becomes "%26" and the blank "+". With
  // 5 for "admin" and 29 for the fixed parts (5 + 10 + 14) the body has 45 bytes.
  const std::string body = "user=admin&password=p%26ss+word&redirecturl=/";
  EXPECT_EQ(post.substr(post.find("\r\n\r\n") + 4), body);
  EXPECT_NE(post.find("Content-Length: " + std::to_string(5 + 11 + 29)), std::string::npos) << post;
  EXPECT_EQ(body.size(), 5u + 11u + 29u);
  EXPECT_EQ(FindRemotePin(ws(), "127.0.0.2:2381"), Fingerprint(certificate));
  EXPECT_NE(Events().find("Remote login certificate recorded for 127.0.0.2:2381."), std::string::npos);
  EXPECT_EQ(Events().find("p&ss"), std::string::npos);

  // The same certificate passes again; a buffer exactly the cookie's length is too small.
  length = static_cast<int>(strlen("Tarnex-KOVD=SESSION-42"));
  EXPECT_EQ(Login("127.0.0.2", "admin", "p&ss word", buffer, &length), 5);
  // The cookie has 22 characters, so the length comes back as 23, with room for the terminator.
  EXPECT_EQ(length, static_cast<int>(strlen("Tarnex-KOVD=SESSION-42")) + 1);
}

// Both certificates carry the same name, so only the fingerprint can tell them apart.
TEST_F(RemoteLogin, ChangedCertificateIsRefusedWithoutSendingThePassword) {
  TestCertificate first("remote.test"), second("remote.test");
  ASSERT_TRUE(StoreRemotePin(ws(), "127.0.0.2:2381", Fingerprint(first)));
  Serve([](const std::string &) { return Probe("5.94"); }, [](const std::string &) { return std::string(kLoggedIn); },
        &second);
  char buffer[64];
  int length = sizeof buffer;
  EXPECT_EQ(Login("127.0.0.2", "admin", "secret", buffer, &length), 1);
  // Looks through the requests of both ports, so a fall back to plain HTTP with the password would
  // show up too.
  for (const Seen &s : Seen_()) EXPECT_EQ(s.text.find("secret"), std::string::npos);
  EXPECT_EQ(Count("/proxy/ssllogin"), 0);
  const std::string events = Events();
  EXPECT_NE(events.find("Remote login certificate for 127.0.0.2:2381 does not match: recorded " + Fingerprint(first) +
                        ", offered " + Fingerprint(second) + "."),
            std::string::npos)
      << events;
  // A refused certificate must not replace the recorded one, or the next login would accept it.
  EXPECT_EQ(FindRemotePin(ws(), "127.0.0.2:2381"), Fingerprint(first));
  // Deleting the line accepts the new certificate; a damaged line is ignored.
  ASSERT_TRUE(WriteFile(dir_ / "REMOTEPIN.DAT", "garbage line\n127.0.0.2:2381 nothex\n", 0600));
  // Neither line is a valid pin, though the second names the right host. The host counts as new,
  // so the login succeeds and records the second certificate.
  EXPECT_EQ(Login("127.0.0.2", "admin", "secret", buffer, &length), 0);
  EXPECT_EQ(FindRemotePin(ws(), "127.0.0.2:2381"), Fingerprint(second));
}

// A server announcing 3.0 without HTTPS would otherwise get the token over plain HTTP. Since a pin
// shows that this host once offered HTTPS, the login ends with 3 instead.
TEST_F(RemoteLogin, PinnedHostNeverTakesTheOlderRoad) {
  TestCertificate certificate("remote.test");
  ASSERT_TRUE(StoreRemotePin(ws(), "127.0.0.2:2381", Fingerprint(certificate)));
  Serve([](const std::string &) { return Probe("3.0"); }, nullptr, nullptr);
  char buffer[64];
  int length = sizeof buffer;
  EXPECT_EQ(Login("127.0.0.2", "admin", "secret", buffer, &length), 3);
  EXPECT_EQ(Count("/proxy/loginresponse"), 0);
  EXPECT_NE(Events().find("Remote login to 127.0.0.2:2381 refused: the server offered no login over HTTPS."),
            std::string::npos);
}

TEST_F(RemoteLogin, OlderServerGetsTheComputedToken) {
  std::atomic<int> answers{0};
  Serve(
      [&](const std::string &request) {
        if (request.find(" /tnxlogin.htm ") != std::string::npos) return Probe("3.2");
        // The first token request gets 400 and the next one 200, so the login succeeds only if the
        // client tries again.
        return std::string(++answers == 1 ? "HTTP/1.0 400 Bad\r\nContent-Length: 0\r\n\r\n"
                                          : "HTTP/1.0 200 OK\r\nSet-Cookie: Tarnex-KOVD=OLD-1; path=/\r\n"
                                            "Content-Length: 0\r\n\r\n");
      },
      nullptr, nullptr);
  char buffer[64];
  int length = sizeof buffer;
  EXPECT_EQ(Login("127.0.0.2", "admin", "pw", buffer, &length), 0);
  EXPECT_STREQ(buffer, "Tarnex-KOVD=OLD-1");
  EXPECT_EQ(Count("/proxy/loginresponse"), 2);  // 400 allows a retry

  // Rebuilds the token of the second try by hand: the first 68 characters of the probe's cookie,
  // with "0002" written over the four at offset 32.
  std::string token(kProbeCookie, 68);
  token.replace(32, 4, "0002");
  char inner[33], outer[33];
  MD5HexDigest("admin:pw", inner);
  // The outer digest covers the 68 characters as already changed, the user name and the inner
  // digest, so the replacement above has to come first. Its 32 digits bring the token to 100
  // characters.
  MD5HexDigest((token + "admin" + inner).c_str(), outer);
  token += outer;
  ASSERT_EQ(token.size(), 100u);
  std::string sent;
  // Leaves the last matching request in sent, which is the second try with "0002".
  for (const Seen &s : Seen_()) {
    if (s.text.find(" /proxy/loginresponse ") != std::string::npos) sent = s.text;
  }
  EXPECT_NE(sent.find("\r\nCookie: " + token + "\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nTarnex-WBEM-UserName: admin\r\n"), std::string::npos) << sent;
}

// The cookie here has 12 + 48 = 60 characters, fewer than the 68 the token normally takes. The
// request must carry those 60 as they came. The probe's answer has no Server header, which also
// leads to the older login.
TEST_F(RemoteLogin, ShortProbeCookieIsNotReadPast) {
  Serve(
      [&](const std::string &request) {
        if (request.find(" /tnxlogin.htm ") != std::string::npos)
          return std::string("HTTP/1.0 200 OK\r\nSet-Cookie: Tarnex-KOVD=") + std::string(48, 'a') +
                 "; path=/\r\nContent-Length: 0\r\n\r\n";
        return std::string("HTTP/1.0 403 No\r\nContent-Length: 0\r\n\r\n");
      },
      nullptr, nullptr);
  char buffer[64];
  int length = sizeof buffer;
  EXPECT_EQ(Login("127.0.0.2", "admin", "pw", buffer, &length), 3);
  std::string sent;
  for (const Seen &s : Seen_()) {
    if (s.text.find(" /proxy/loginresponse ") != std::string::npos) sent = s.text;
  }
  EXPECT_NE(sent.find("\r\nCookie: Tarnex-KOVD=" + std::string(48, 'a')), std::string::npos) << sent;
}

// A 404 from the probe ends the login with 4 after one request, while a connection that can't be
// made gives 1.
TEST_F(RemoteLogin, ProbeFailuresAreNotRepeated) {
  Serve([](const std::string &) { return Probe("5.94", false, 404); }, nullptr, nullptr);
  char buffer[64];
  int length = sizeof buffer;
  EXPECT_EQ(Login("127.0.0.2", "admin", "pw", buffer, &length), 4);
  EXPECT_EQ(Count("/tnxlogin.htm"), 1);
  EXPECT_EQ(Login("127.0.0.3", "admin", "pw", buffer, &length), 1);  // nobody listens there
}

TEST_F(RemoteLogin, Logout) {
  TestCertificate certificate("remote.test"), other("remote.test");
  std::atomic<int> logoutStatus{302};
  // This first server sets no cookie, so the client has no session and the logout must succeed
  // without asking for the logout page.
  Serve([](const std::string &) { return Probe("5.94", false); },
        [&](const std::string &) {
          return "HTTP/1.0 " + std::to_string(logoutStatus.load()) + " X\r\nContent-Length: 0\r\n\r\n";
        },
        &certificate);
  EXPECT_EQ(KOVARemoteNymLogout(ws(), "127.0.0.2"), 0);  // no session held: nothing to end
  EXPECT_EQ(Count("/tnxlogout.htm"), 0);

  Serve([](const std::string &) { return Probe("5.94"); },
        [&](const std::string &) {
          return "HTTP/1.0 " + std::to_string(logoutStatus.load()) + " X\r\nContent-Length: 0\r\n\r\n";
        },
        &certificate);
  KOVARemoteNymLogout(ws(), "127.0.0.2");  // this probe stores the session cookie
  // Cleared so that the counts below cover just the next logout.
  seen_.clear();
  // The 302 set at the start counts as a successful logout.
  EXPECT_EQ(KOVARemoteNymLogout(ws(), "127.0.0.2"), 0);
  EXPECT_EQ(Count("/tnxlogout.htm"), 1);
  logoutStatus = 500;
  seen_.clear();
  EXPECT_EQ(KOVARemoteNymLogout(ws(), "127.0.0.2"), 4);
  // An answer of 500 is tried three times in all before the logout gives up with 4.
  EXPECT_EQ(Count("/tnxlogout.htm"), 3);

  // The HTTPS logout obeys the pin.
  ASSERT_TRUE(StoreRemotePin(ws(), "127.0.0.2:2381", Fingerprint(other)));
  seen_.clear();
  // The server still shows its own certificate while the pin is now that of the other one, so the
  // logout fails with 1 and its request doesn't reach the server.
  EXPECT_EQ(KOVARemoteNymLogout(ws(), "127.0.0.2"), 1);
  EXPECT_EQ(Count("/tnxlogout.htm"), 0);
}

// Takes both kinds of login with one password, since each builds its request from it in a
// different way, and then searches the debug text and the event log.
TEST_F(RemoteLogin, ThePasswordAppearsInNoDebugOrEventLine) {
  TestCertificate certificate("remote.test");
  std::atomic<bool> older{false};
  Serve(
      [&](const std::string &request) {
        if (request.find(" /tnxlogin.htm ") != std::string::npos) return Probe(older ? "3.0" : "5.94");
        return std::string("HTTP/1.0 200 OK\r\nSet-Cookie: Tarnex-KOVD=OLD-1; path=/\r\nContent-Length: 0\r\n\r\n");
      },
      [](const std::string &) { return std::string(kLoggedIn); }, &certificate);
  DebugCapture capture(0xFFFFFFFFu);
  KOVA_REQUIRE_DEBUG(capture);
  char buffer[64];
  int length = sizeof buffer;
  EXPECT_EQ(Login("127.0.0.2", "admin", "Sw0rdfish!", buffer, &length), 0);
  // The older road, on a host without a pin.
  std::remove((dir_ / "REMOTEPIN.DAT").c_str());
  // Only the announced version changes. The pin recorded by the first login had to go before this,
  // as a pinned host is refused the older login.
  older = true;
  length = sizeof buffer;
  EXPECT_EQ(Login("127.0.0.2", "admin", "Sw0rdfish!", buffer, &length), 0);
  const std::string text = capture.Text();
  // Shows that the capture really took in the login's lines; without it the searches for absent
  // text would pass on an empty capture.
  EXPECT_NE(text.find("KOVARemoteNymLogin: remote system 127.0.0.2 user admin"), std::string::npos);
  EXPECT_EQ(text.find("Sw0rdfish"), std::string::npos);
  char digest[33];
  // The older token is computed from this digest and not from the password itself, so whoever read
  // the digest in a log could log in with it.
  MD5HexDigest("admin:Sw0rdfish!", digest);  // "!" needs no escaping in a form value
  EXPECT_EQ(text.find(digest), std::string::npos);
  EXPECT_EQ(Events().find("Sw0rdfish"), std::string::npos);
}

}  // namespace
}  // namespace kovatest
