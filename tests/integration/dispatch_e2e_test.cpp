// A started instance with a registered extension, driven by real clients over
// loopback: the extension answers through its control block (code 3, then
// WriteClient) on plain 2301 and on TLS 2381; HEAD, PUT, unknown methods, the extended
// methods, "..", over-long URLs and bad POSTs each get one status answer; the access
// log writes one masked line per status line.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/server.h"
#include "tnxkova/extension.h"
#include "tnxkova/isapi.h"
#include "tnxkova/lifecycle.h"
#include "http_answer.h"
#include "loopback.h"
#include "plain_front_door.h"
#include "test_env.h"

namespace {

using kovatest::RunProgram;

constexpr int kPlainPort = 2301;
constexpr int kTlsPort = 2381;
// The flag-word bit of the option RequestLogging.
constexpr uint32_t kRequestLogging = 0x100;

std::atomic<int> g_calls{0};

// Answers with its header through code 3 and a body through WriteClient that shows
// what the control block and the callbacks delivered: the method, the query, PATH_INFO
// (read back with GetServerVariable), the body's announced length and the body itself
// (lpbData, then ReadClient until the end).
DWORD EchoProc(EXTENSION_CONTROL_BLOCK *ecb) {
  ++g_calls;
  char path[512];
  DWORD path_size = sizeof path;
  if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char *>("PATH_INFO"), path, &path_size)) path[0] = '\0';
  // For the body methods lpbData holds the body's first part (for the others, the query).
  std::string body;
  const bool posted = std::strcmp(ecb->lpszMethod, "POST") == 0 || std::strcmp(ecb->lpszMethod, "M-POST") == 0;
  if (posted && ecb->lpbData != nullptr) body.assign(reinterpret_cast<const char *>(ecb->lpbData), ecb->cbAvailable);
  while (body.size() < ecb->cbTotalBytes) {
    char piece[4096];
    DWORD size = sizeof piece - 1;
    if (!ecb->ReadClient(ecb->ConnID, piece, &size) || size == 0) break;
    body.append(piece, size);
  }
  std::string text = std::string("method=") + ecb->lpszMethod + "\nquery=" + ecb->lpszQueryString + "\npath=" + path +
                     "\ntotal=" + std::to_string(ecb->cbTotalBytes) + "\nbody=" + body;
  static const char kHeader[] = "Content-type: text/plain\r\nX-Echo: control-block\r\n\r\n";
  DWORD header_size = sizeof kHeader - 1;
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, &header_size,
                                  const_cast<char *>(kHeader))) {
    return HSE_STATUS_ERROR;
  }
  DWORD count = static_cast<DWORD>(text.size());
  if (!ecb->WriteClient(ecb->ConnID, text.data(), &count, 0)) return HSE_STATUS_ERROR;
  return HSE_STATUS_SUCCESS;
}

BOOL EchoVersion(HSE_VERSION_INFO *version) {
  version->dwExtensionVersion = HSE_VERSION_1_0;
  std::strcpy(version->lpszExtensionDesc, "echo");
  return TRUE;
}

void NoWait(unsigned) {}

using Answer = kovatest::HttpAnswer;

Answer Parse(const std::string &bytes) { return kovatest::ParseHttpAnswer(bytes); }

std::string EchoBody(const std::string &method, const std::string &query, const std::string &path,
                     const std::string &body = "") {
  return "method=" + method + "\nquery=" + query + "\npath=" + path + "\ntotal=" + std::to_string(body.size()) +
         "\nbody=" + body;
}

enum class Client { Raw, PythonPlain, PythonTls, SClient };

const char *ClientName(Client c) {
  switch (c) {
    case Client::Raw: return "raw socket";
    case Client::PythonPlain: return "python3 plain";
    case Client::PythonTls: return "python3 ssl";
    case Client::SClient: return "openssl s_client";
  }
  return "";
}

std::string Send(Client client, const std::string &request) {
  switch (client) {
    case Client::Raw:
      return kovatest::Exchange(kPlainPort, request);
    case Client::PythonPlain:
      return RunProgram({"python3", KOVA_HTTP_EXCHANGE, std::to_string(kPlainPort), "plain"}, request).out;
    case Client::PythonTls:
      return RunProgram({"python3", KOVA_HTTP_EXCHANGE, std::to_string(kTlsPort), "tls"}, request).out;
    case Client::SClient:
      return RunProgram({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(kTlsPort), "-quiet"}, request)
          .out;
  }
  return "";
}

class DispatchEndToEnd : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    TnxKovaSetStartupSleeper(NoWait);
    door_ = std::make_unique<kovatest::PlainFrontDoor>();
    g_calls = 0;

    StartupParameters p;
    std::memset(&p, 0, sizeof p);
    p.Size = KOVA_STARTUP_PARAMETERS_SIZE;
    std::strcpy(p.KOVAName, "e2e");
    std::strcpy(p.WBEMDirectory, (dir_ / "base").c_str());
    std::strcpy(p.ExtensionBase, (dir_ / "agent").c_str());
    ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws_), 0);
    ASSERT_NE(ws_, nullptr);
    ASSERT_EQ(Register("/echo", 0), 0);
    ASSERT_EQ(Register("/ext11", KOVA_EXTENSION_HTTP11), 0);
    ASSERT_TRUE(kovatest::WaitUntilListening(kPlainPort, 50));
    ASSERT_TRUE(kovatest::WaitUntilListening(kTlsPort, 100)) << "the main-port instance listens for TLS";
  }
  void TearDown() override {
    if (ws_ != nullptr) KOVAShutdownHTTPServer(ws_);
    door_.reset();
    TnxKovaSetStartupSleeper(nullptr);
  }

  int Register(const char *name, DWORD flags) {
    KOVAIsapiExtension extension;
    std::memset(&extension, 0, sizeof extension);
    extension.Size = sizeof extension;
    std::strcpy(extension.Name, name);
    std::strcpy(extension.UrlBase, (dir_ / "www").c_str());
    extension.Flags = flags;
    extension.GetExtensionVersion = EchoVersion;
    extension.HttpExtensionProc = EchoProc;
    return KOVARegisterIsapiExtension(ws_, &extension);
  }

  void SetRequestLogging(bool on) {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    if (on) ws_->Flags |= kRequestLogging;
    else ws_->Flags &= ~kRequestLogging;
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  }

  std::unique_ptr<kovatest::PlainFrontDoor> door_;
  WorkingSet *ws_ = nullptr;
};

TEST_F(DispatchEndToEnd, ExtensionAnswersCurlThroughTheControlBlock) {
  if (!kovatest::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  const std::string body(60000, 'b');
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "body", body));
  struct Case {
    const char *url;
    bool post;
    std::string expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:2301/echo/page?x=1", false, EchoBody("GET", "x=1", "/echo/page")},
      {"https://127.0.0.1:2381/echo/page?x=1", false, EchoBody("GET", "x=1", "/echo/page")},
      {"http://127.0.0.1:2301/echo", true, EchoBody("POST", "", "/echo", body)},
      {"https://127.0.0.1:2381/echo", true, EchoBody("POST", "", "/echo", body)},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {"curl", "-s", "-i", "-k", "--max-time", "60", "-H", "Expect:"};
    if (c.post) {
      argv.push_back("--data-binary");
      argv.push_back("@" + (dir_ / "body"));
    }
    argv.push_back(c.url);
    const kovatest::ProgramResult run = RunProgram(argv);
    ASSERT_EQ(run.exit_code, 0) << c.url << "\n" << run.err;
    const Answer a = Parse(run.out);
    EXPECT_EQ(a.status, "HTTP/1.0 200 Ok") << c.url;
    EXPECT_NE(a.headers.find("Date: "), std::string::npos) << c.url;
    EXPECT_NE(a.headers.find("Server: TarnexHTTPServer/5.94\r\n"), std::string::npos) << c.url;
    EXPECT_NE(a.headers.find("X-Echo: control-block\r\n"), std::string::npos) << c.url;
    EXPECT_EQ(a.body, c.expected) << c.url;
    EXPECT_EQ(a.status_lines, 1) << c.url;
  }
  EXPECT_EQ(g_calls.load(), 4);
}

TEST_F(DispatchEndToEnd, ExtensionAnswersScriptedClientsOverPlainAndTls) {
  const std::string request = "GET /echo/s?via=client HTTP/1.0\r\nHost: localhost\r\n\r\n";
  for (Client client : {Client::Raw, Client::PythonPlain, Client::PythonTls, Client::SClient}) {
    const Answer a = Parse(Send(client, request));
    EXPECT_EQ(a.status, "HTTP/1.0 200 Ok") << ClientName(client);
    EXPECT_EQ(a.body, EchoBody("GET", "via=client", "/echo/s")) << ClientName(client);
  }
}

// Which methods get which answer; each row is sent over plain and TLS.
TEST_F(DispatchEndToEnd, EveryMethodGetsOneStatusAnswer) {
  struct Case {
    std::string request;
    std::string status;  // "" for no bytes at all
    bool body;           // a body follows the header
    bool called;         // the extension ran
  };
  const Case cases[] = {
      {"HEAD /echo HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed", false, false},
      {"PUT /echo HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed", false, false},
      {"FOO /echo HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed", false, false},
      {"FOO /echo\r\n\r\n", "", false, false},
      {"OPTIONS /echo HTTP/1.0\r\n\r\n", "HTTP/1.0 510 Not Extended", false, false},
      {"M-GET /echo HTTP/1.0\r\n\r\n", "HTTP/1.0 510 Not Extended", true, false},
      {"M-POST /echo HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 510 Not Extended", true, false},
      {"OPTIONS /ext11 HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 Ok", true, true},
      {"M-GET /ext11 HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 Ok", true, true},
      {"GET /echo/../secret HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden", true, false},
  };
  for (Client client : {Client::PythonPlain, Client::PythonTls}) {
    for (const Case &c : cases) {
      const std::string what = std::string(ClientName(client)) + ": " + c.request.substr(0, c.request.find('\r'));
      const int calls = g_calls.load();
      const std::string bytes = Send(client, c.request);
      const Answer a = Parse(bytes);
      EXPECT_EQ(g_calls.load() - calls, c.called ? 1 : 0) << what;
      if (c.status.empty()) {
        EXPECT_EQ(bytes, "") << what;
        continue;
      }
      EXPECT_EQ(a.status, c.status) << what;
      EXPECT_EQ(a.status_lines, 1) << what << "\n" << bytes;
      EXPECT_TRUE(a.complete) << what;
      EXPECT_NE(a.headers.find("Server: TarnexHTTPServer/5.94\r\n"), std::string::npos) << what;
      EXPECT_EQ(!a.body.empty(), c.body) << what << "\n" << bytes;
      if (c.called) {
        // The extension's answer alone: nothing of the server's own follows it.
        const std::string method = c.request.substr(0, c.request.find(' '));
        EXPECT_EQ(a.body, EchoBody(method, "", "/ext11")) << what;
      } else {
        // The status page: announced whole, sent whole or not at all.
        EXPECT_NE(a.headers.find("Content-type: text/html\r\n"), std::string::npos) << what;
        const size_t length = a.headers.find("Content-length: ");
        ASSERT_NE(length, std::string::npos) << what;
        if (c.body) {
          EXPECT_EQ(std::stoul(a.headers.substr(length + 16)), a.body.size()) << what;
        }
      }
    }
  }
}

TEST_F(DispatchEndToEnd, OverLongUrlGetsOne413) {
  const std::string request = "GET /echo/" + std::string(300, 'x') + " HTTP/1.0\r\n\r\n";
  const std::string dots = "GET /echo/../" + std::string(300, 'x') + " HTTP/1.0\r\n\r\n";
  for (const std::string &r : {request, dots}) {
    const Answer a = Parse(Send(Client::PythonPlain, r));
    EXPECT_EQ(a.status, "HTTP/1.0 413 Request Uri Too Large");
    EXPECT_EQ(a.status_lines, 1);
  }
  EXPECT_EQ(g_calls.load(), 0);
}

TEST_F(DispatchEndToEnd, BadPostsGet500AndNeverReachTheExtension) {
  const std::string big(60000, 'p');
  const std::string ok = "HTTP/1.0 200 Ok";
  const std::string refused = "HTTP/1.0 500 Internal Server Error";
  struct Case {
    const char *what;
    std::string request;
    std::string status;  // "" for no bytes at all
  };
  const Case cases[] = {
      // A forwarder of an older version whose body is not all in memory.
      {"old forwarder",
       "POST /echo HTTP/1.0\r\nFile-Redirect: 1\r\nTarnex-HTTPServerVersion: 2109439\r\nContent-Length: 60000\r\n\r\n" + big,
       refused},
      {"current forwarder",
       "POST /echo HTTP/1.0\r\nFile-Redirect: 1\r\nTarnex-HTTPServerVersion: 2109440\r\nContent-Length: 60000\r\n\r\n" + big,
       ok},
      // The client ends its side after 5 of 100 announced bytes: the connection is
      // gone, so nothing is called and nothing can be answered.
      {"client gone", "POST /echo HTTP/1.0\r\nContent-Length: 100\r\n\r\nshort", ""},
  };
  auto check = [&](const Case &c) {
    const int calls = g_calls.load();
    const std::string bytes = Send(Client::PythonPlain, c.request);
    const Answer a = Parse(bytes);
    EXPECT_EQ(g_calls.load() - calls, c.status == ok ? 1 : 0) << c.what;
    if (c.status.empty()) {
      EXPECT_EQ(bytes, "") << c.what;
      return;
    }
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.status_lines, 1) << c.what;
    if (c.status == ok) {
      EXPECT_EQ(a.body, EchoBody("POST", "", "/echo", big)) << c.what;
    }
  };
  for (const Case &c : cases) check(c);
  const kovatest::ProgramResult left = RunProgram({"find", dir_ / "base/cache", "-name", "*.tmp"});
  EXPECT_EQ(left.out, "") << "spool files do not outlive their requests";

  // The spool file cannot be created: the body never reached us whole.
  const std::string cache = dir_ / "base/cache";
  ASSERT_EQ(RunProgram({"rm", "-rf", cache}).exit_code, 0);
  ASSERT_TRUE(kovatest::WriteFile(cache, "not a directory"));
  check({"spool failed", "POST /echo HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123456789", refused});
}

TEST_F(DispatchEndToEnd, AccessLogWritesOneMaskedLinePerStatusLine) {
  SetRequestLogging(true);
  struct Case {
    std::string request;
    std::string expected_tail;  // the line after the user group: the masked request line
    const char *status;
  };
  const Case cases[] = {
      {"GET /echo?user=a&password=secret&TKN=t0ken HTTP/1.0\r\n\r\n",
       "GET /echo?user=a&password=***&TKN=*** HTTP/1.0\r\n", " 200 /echo "},
      {"HEAD /echo?confPassword=secret HTTP/1.0\r\n\r\n", "HEAD /echo?confPassword=*** HTTP/1.0\r\n", " 405  "},
      {"GET /echo/../x?a=1\rforged HTTP/1.0\r\n\r\n", "GET /echo/../x?a=1%0Dforged HTTP/1.0\r\n", " 403 /echo "},
  };
  for (const Case &c : cases) Send(Client::PythonPlain, c.request);

  const std::string log_path = dir_ / "base/log/CONFIG.LOG";
  const std::string log = kovatest::ReadFile(log_path);
  std::vector<std::string> lines;
  for (size_t at = 0; at < log.size();) {
    const size_t end = log.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(log.substr(at, end + 2 - at));
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), std::size(cases)) << log;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].compare(0, 9, "0100007F["), 0) << lines[i];
    EXPECT_NE(lines[i].find(cases[i].status), std::string::npos) << lines[i];
    ASSERT_GE(lines[i].size(), cases[i].expected_tail.size());
    EXPECT_EQ(lines[i].substr(lines[i].size() - cases[i].expected_tail.size()), cases[i].expected_tail) << lines[i];
  }
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("t0ken"), std::string::npos);
  struct stat info;
  ASSERT_EQ(stat(log_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  SetRequestLogging(false);
  Send(Client::PythonPlain, "GET /echo HTTP/1.0\r\n\r\n");
  EXPECT_EQ(kovatest::ReadFile(log_path), log) << "RequestLogging off writes nothing";
}

}  // namespace
