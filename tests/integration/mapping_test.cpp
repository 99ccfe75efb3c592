// A main-port instance driven over loopback: the plain port's front door sends
// browsers to HTTPS, the TLS port serves an extension's files, and the
// instance-to-instance URLs are refused to other machines (clients bound to
// 127.0.0.2 count as another machine).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "foundation/foundation.h"
#include "server/server.h"
#include "loopback.h"
#include "test_env.h"
#include "tnxkova/extension.h"

namespace {

void NoWait(unsigned) {}

// Passes no header text and a size of 0, and leaves it to the server to find the file for the
// request's URL. The result of the call is not looked at, so a missing file shows in the server's
// answer, such as the 404 for none.txt, and not in the status returned here.
DWORD SendMappedFile(EXTENSION_CONTROL_BLOCK *ecb) {
  DWORD none = 0;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_GENERIC_FILE, nullptr, &none, nullptr);
  return HSE_STATUS_SUCCESS;
}

// Collects the answer until the server closes the connection, which marks its end, so no length
// header is parsed. A failed connect gives the text "no connection", which keeps it apart from a
// connection that was closed without an answer and gives an empty string.
std::string PlainExchange(const char *from, const std::string &text) {
  int s = kovatest::ConnectFrom(from, 2301);
  if (s < 0) return "no connection";
  // Without MSG_NOSIGNAL, a connection already closed by the server would raise SIGPIPE and end
  // the whole test process.
  send(s, text.data(), text.size(), MSG_NOSIGNAL);
  std::string answer;
  char piece[16384];
  for (;;) {
    ssize_t n = recv(s, piece, sizeof piece, 0);
    if (n <= 0) break;
    answer.append(piece, static_cast<size_t>(n));
  }
  close(s);
  return answer;
}

std::string TlsExchange(const char *from, const std::string &text) {
  return kovatest::TlsExchangeFrom(from, 2381, text);
}

// With no line end in the answer, find gives npos and the whole text comes back, so an empty
// answer gives an empty status line.
std::string StatusLine(const std::string &answer) { return answer.substr(0, answer.find("\r\n")); }

class MappingInstance : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    TnxKovaSetStartupSleeper(NoWait);
    ASSERT_TRUE(kovatest::WriteFile(dir_ / "files/index.htm", "<p>index</p>"));
    ASSERT_TRUE(kovatest::WriteFile(dir_ / "files/notes.txt", "plain notes"));
    StartupParameters p;
    std::memset(&p, 0, sizeof p);
    p.Size = KOVA_STARTUP_PARAMETERS_SIZE;
    std::strcpy(p.KOVAName, "mapping");
    std::strcpy(p.WBEMDirectory, (dir_ / "base").c_str());
    std::strcpy(p.ExtensionBase, (dir_ / "agent").c_str());
    // If this or a later ASSERT fails, the test body is skipped but TearDown still runs, which is
    // why ws_ starts as null and is tested there.
    ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws_), 0);
    // Start-up waits for the plain listener only; the TLS listener comes up on its own.
    ASSERT_TRUE(kovatest::WaitUntilListening(2381));
    // The same record serves both registrations and only the name changes, so /files and /proxy
    // share one UrlBase and one handler.
    KOVAIsapiExtension extension;
    std::memset(&extension, 0, sizeof extension);
    extension.Size = sizeof extension;
    std::strcpy(extension.Name, "/files");
    std::strcpy(extension.UrlBase, (dir_ / "files").c_str());
    extension.HttpExtensionProc = SendMappedFile;
    ASSERT_EQ(KOVARegisterIsapiExtension(ws_, &extension), 0);
    extension.HttpExtensionProc = SendMappedFile;
    std::strcpy(extension.Name, "/proxy");
    ASSERT_EQ(KOVARegisterIsapiExtension(ws_, &extension), 0);
  }
  void TearDown() override {
    if (ws_ != nullptr) KOVAShutdownHTTPServer(ws_);
    TnxKovaSetStartupSleeper(nullptr);
  }
  WorkingSet *ws_ = nullptr;
};

TEST_F(MappingInstance, PlainPortSendsBrowsersToHttps) {
  for (const char *from : {"127.0.0.1", "127.0.0.2"}) {
    // The Host header names port 2301 and the link is expected to name 2381, with host, path and
    // query kept. The file's own text must not appear, since the plain port gives only the
    // redirect page.
    std::string answer = PlainExchange(from, "GET /files/?a=1 HTTP/1.0\r\nHost: browser.example:2301\r\n\r\n");
    EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 Ok") << from;
    EXPECT_NE(answer.find("URL=https://browser.example:2381/files/?a=1\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("equivalent secure link"), std::string::npos) << from;
    EXPECT_EQ(answer.find("<p>index</p>"), std::string::npos) << from;
  }
}

TEST_F(MappingInstance, TlsPortServesTheExtensionsFiles) {
  // The URL ends in a slash, and the server is expected to answer with index.htm from that
  // directory.
  std::string index = TlsExchange("127.0.0.2", "GET /files/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(index), "HTTP/1.0 200 Ok") << index;
  EXPECT_NE(index.find("<p>index</p>"), std::string::npos) << index;
  std::string notes = TlsExchange("127.0.0.2", "GET /files/notes.txt HTTP/1.0\r\n\r\n");
  EXPECT_NE(notes.find("Content-type: text/plain"), std::string::npos) << notes;
  EXPECT_NE(notes.find("plain notes"), std::string::npos);
  std::string missing = TlsExchange("127.0.0.2", "GET /files/none.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(missing), "HTTP/1.0 404 Not Found");
}

// No request text reaches a file outside UrlBase: ".." in the forms the reader leaves
// (it decodes no %XX and drops backslashes), an absolute-form URL, a NUL byte, and a
// link that leads out of the base. A link that stays inside the base is followed.
TEST_F(MappingInstance, RequestsNeverLeaveTheUrlBase) {
  // The secret lies next to the files directory, one level above what UrlBase allows. The first
  // two links below lead out to it, the third stays inside.
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "secret.txt", "top secret"));
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "files/sub/page.txt", "inner page"));
  ASSERT_EQ(symlink(dir_.path().c_str(), (dir_ / "files/out").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "secret.txt").c_str(), (dir_ / "files/secret.txt").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "files/sub").c_str(), (dir_ / "files/in").c_str()), 0);
  // The array form keeps the text behind the NUL, and sizeof minus 1 passes it on in full. A
  // string built from the bare pointer would stop at "/files/notes.txt" and test nothing.
  static const char kWithNul[] = "GET /files/notes.txt\0/../../secret.txt HTTP/1.0";
  struct Case {
    std::string request;
    // A null status leaves the server free in how it answers. For those rows only the absence of
    // the secret is checked.
    const char *status;
  } cases[] = {
      {"GET /files/../secret.txt HTTP/1.0", "HTTP/1.0 403 Forbidden"},
      {"GET /files/sub/../../secret.txt HTTP/1.0", "HTTP/1.0 403 Forbidden"},
      {"GET /files/%2e%2e/secret.txt HTTP/1.0", "HTTP/1.0 404 Not Found"},
      {"GET /files/.%2E/secret.txt HTTP/1.0", "HTTP/1.0 404 Not Found"},
      {"GET /files/..%2fsecret.txt HTTP/1.0", "HTTP/1.0 403 Forbidden"},
      {"GET /files\\..\\secret.txt HTTP/1.0", nullptr},
      {"GET http://h/files/../secret.txt HTTP/1.0", nullptr},
      {std::string(kWithNul, sizeof kWithNul - 1), nullptr},
      {"GET /files/out/secret.txt HTTP/1.0", "HTTP/1.0 404 Not Found"},
      {"GET /files/secret.txt HTTP/1.0", "HTTP/1.0 404 Not Found"},
      {"GET /files/in/page.txt HTTP/1.0", "HTTP/1.0 200 Ok"},
  };
  for (const Case &c : cases) {
    std::string answer = TlsExchange("127.0.0.1", c.request + "\r\n\r\n");
    // Checked for each row whatever its status. A literal ".." gives 403, while "%2e%2e" is not
    // decoded and so is just a name that does not exist, which gives 404.
    EXPECT_EQ(answer.find("top secret"), std::string::npos) << c.request;
    if (c.status != nullptr) {
      EXPECT_EQ(StatusLine(answer), c.status) << c.request << "\n" << answer;
    }
  }
  EXPECT_NE(TlsExchange("127.0.0.1", "GET /files/in/page.txt HTTP/1.0\r\n\r\n").find("inner page"), std::string::npos);
}

TEST_F(MappingInstance, InstanceToInstanceUrlsOnlyFromThisMachine) {
  const std::string reconnect = "GET /proxy/reconnect?Version=99.0 HTTP/1.0\r\n\r\n";
  EXPECT_EQ(TlsExchange("127.0.0.2", reconnect), "");
  EXPECT_EQ(WorkingSetPort(ws_), 2301);
  EXPECT_NE(TlsExchange("127.0.0.1", reconnect), "");
  std::string plain = PlainExchange("127.0.0.2", "GET /proxy/registration HTTP/1.0\r\n\r\n");
  EXPECT_NE(plain.find("equivalent secure link"), std::string::npos) << plain;
}

}  // namespace
