// The dispatcher over real requests: control block, extension choice, raw handlers,
// OPTIONS, the order of the refusals, the login redirection and the clean-up.
#include "server/dispatch.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "dispatch_fixture.h"
#include "server/isapi_callbacks.h"
#include "server/url_text.h"

namespace {

using kovatest::BodyOf;
using kovatest::CountOf;
using kovatest::DispatchTest;
using kovatest::StatusLineOf;

struct Seen {
  int calls = 0;
  std::vector<std::string> order;
  DWORD total = 0, available = 0;
  std::string data, method, pathTranslated, responsePath;
  size_t pathBlock = 0;
};
Seen g_seen;

DWORD Answer(EXTENSION_CONTROL_BLOCK *ecb, const char *tag) {
  ++g_seen.calls;
  g_seen.order.push_back(tag);
  g_seen.total = ecb->cbTotalBytes;
  g_seen.available = ecb->cbAvailable;
  g_seen.data.assign(reinterpret_cast<char *>(ecb->lpbData), ecb->lpbData ? ecb->cbAvailable : 0);
  g_seen.method = ecb->lpszMethod;
  g_seen.pathTranslated = ecb->lpszPathTranslated ? ecb->lpszPathTranslated : "";
  HttpRequest *request = static_cast<HttpRequest *>(ecb->ConnID);
  g_seen.responsePath = request->ResponsePath ? request->ResponsePath : "";
  g_seen.pathBlock = TnxKovaCheckMemory(ecb->lpszPathTranslated, "test", __LINE__) ? 260 : 0;
  static const char header[] = "Content-type: text/plain\r\n\r\n";
  DWORD size = sizeof header - 1;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, &size, const_cast<char *>(header));
  DWORD n = 2;
  ecb->WriteClient(ecb->ConnID, const_cast<char *>("hi"), &n, 0);
  return HSE_STATUS_SUCCESS;
}
DWORD ProcA(EXTENSION_CONTROL_BLOCK *ecb) { return Answer(ecb, "A"); }
DWORD ProcB(EXTENSION_CONTROL_BLOCK *ecb) { return Answer(ecb, "B"); }
DWORD ProcPass(EXTENSION_CONTROL_BLOCK *ecb) {
  g_seen.order.push_back(std::string("pass:") + reinterpret_cast<char *>(ecb->lpbData));
  return HSE_STATUS_NOT_HANDLED;
}
DWORD ProcQuiet(EXTENSION_CONTROL_BLOCK *) {
  g_seen.order.push_back("quiet");
  return HSE_STATUS_SUCCESS;
}
DWORD ProcRawKeep(EXTENSION_CONTROL_BLOCK *ecb) {
  g_seen.order.push_back("keep");
  DWORD n = 4;
  ecb->WriteClient(ecb->ConnID, const_cast<char *>("RAW\n"), &n, 0);
  return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
}
DWORD ProcLogin(EXTENSION_CONTROL_BLOCK *) {
  ++g_seen.calls;
  return HSE_STATUS_AUTHORIZATION;
}

class Dispatch : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    g_seen = Seen{};
  }
};

TEST_F(Dispatch, ControlBlockOfGet) {
  Register("/agent", 0, ProcA);
  std::string answer = Exchange("GET /agent/x.htm?a=1&b=2 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 200 Ok");
  EXPECT_EQ(BodyOf(answer), "hi");
  ASSERT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.total, 0u);
  EXPECT_EQ(g_seen.available, 0u);
  EXPECT_EQ(g_seen.method, "GET");
  EXPECT_EQ(g_seen.pathTranslated, g_seen.responsePath);
  EXPECT_EQ(g_seen.pathTranslated, dir_.path() + "/x.htm");
  EXPECT_EQ(g_seen.pathBlock, 260u);
}

TEST_F(Dispatch, ControlBlockOfPostAndRawMethod) {
  Register("/agent", 0, ProcA);
  Exchange("POST /agent/p HTTP/1.0\r\nContent-length: 5\r\n\r\nhello");
  ASSERT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.total, 5u);
  EXPECT_EQ(g_seen.available, 5u);
  EXPECT_EQ(g_seen.data, "hello");

  g_seen = Seen{};
  Register("/raw", KOVA_EXTENSION_RAW_HANDLER, ProcB);
  std::string line = "FOO /x HTTP/1.0\r\n\r\n";
  Exchange(line);
  ASSERT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.total, g_seen.available);
  EXPECT_GT(g_seen.total, 0u);
  EXPECT_EQ(g_seen.data.substr(0, 6), std::string("FOO /x"));
}

TEST_F(Dispatch, PrefixStopsAtASlash) {
  Register("/", 0, ProcB);
  Register("/agent", 0, ProcA);
  Exchange("GET /agentX/p HTTP/1.0\r\n\r\n");
  Exchange("GET /agent/p HTTP/1.0\r\n\r\n");
  EXPECT_EQ(g_seen.order, (std::vector<std::string>{"B", "A"}));
}

TEST_F(Dispatch, RawHandlersEachOfferedOnce) {
  Register("/r1", KOVA_EXTENSION_RAW_HANDLER, ProcPass);
  Register("/r2", KOVA_EXTENSION_RAW_HANDLER, ProcPass);
  Register("/r3", KOVA_EXTENSION_RAW_HANDLER, ProcQuiet);
  Exchange("FOO / HTTP/1.0\r\n\r\n");
  ASSERT_EQ(g_seen.order.size(), 3u);
  EXPECT_EQ(g_seen.order[2], "quiet");
}

TEST_F(Dispatch, RawHandlerKeepsTheConnection) {
  Register("/r", KOVA_EXTENSION_RAW_HANDLER, ProcRawKeep);
  bool kept = false;
  std::string answer = Exchange("FOO / HTTP/1.0\r\n\r\n", nullptr, &kept);
  EXPECT_TRUE(kept);
  EXPECT_EQ(answer, "RAW\n");
}

TEST_F(Dispatch, UnclaimedRawMethodGetsOne405) {
  struct Case {
    bool handler;
    const char *line;
    const char *expected;
  } cases[] = {
      {false, "FOO / HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed"},
      {true, "FOO / HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed"},
      {false, "FOO /\r\n\r\n", ""},
  };
  for (const Case &c : cases) {
    ResetHooks();
    if (c.handler && ws_->Extensions == nullptr) Register("/r", KOVA_EXTENSION_RAW_HANDLER, ProcPass);
    std::string answer = Exchange(c.line);
    EXPECT_EQ(StatusLineOf(answer), c.expected) << c.line;
    EXPECT_EQ(CountOf(answer, "HTTP/1."), *c.expected ? 1 : 0) << c.line;
    EXPECT_EQ(BodyOf(answer), "") << c.line;
  }
  // The status page's named-form lock was released: another page is still answered.
  Register("/", 0, nullptr);
  std::string after = Exchange("GET /missing.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLineOf(after), "HTTP/1.0 404 Not Found");
}

TEST_F(Dispatch, OptionsStarCallsEveryStarExtensionThenAnswersOnce) {
  Register("/s1", KOVA_EXTENSION_OPTIONS_STAR, ProcQuiet);
  Register("/plain", 0, ProcA);
  Register("/s2", KOVA_EXTENSION_OPTIONS_STAR, ProcQuiet);
  std::string answer = Exchange("OPTIONS * HTTP/1.0\r\n\r\n");
  EXPECT_EQ(g_seen.order, (std::vector<std::string>{"quiet", "quiet"}));
  EXPECT_EQ(CountOf(answer, "HTTP/1."), 1);
  EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 200 Ok");
}

TEST_F(Dispatch, OptionsStarWithoutHandlerIs510) {
  Register("/plain", 0, ProcA);
  std::string answer = Exchange("OPTIONS * HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 510 Not Extended");
  EXPECT_EQ(CountOf(answer, "HTTP/1."), 1);
}

TEST_F(Dispatch, ExtendedMethodsNeedTheFlag) {
  Register("/agent", 0, ProcA);
  for (const char *line : {"OPTIONS /agent/x HTTP/1.0\r\n\r\n", "M-GET /agent/x HTTP/1.0\r\n\r\n",
                           "M-POST /agent/x HTTP/1.0\r\n\r\n"}) {
    std::string answer = Exchange(line);
    EXPECT_EQ(CountOf(answer, "510 Not Extended"), 1) << line;
    EXPECT_EQ(CountOf(answer, "HTTP/1."), 1) << line;
  }
  EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(Dispatch, Http11ExtensionGetsHttp11StatusLines) {
  Register("/agent", KOVA_EXTENSION_HTTP11, ProcA);
  std::string answer = Exchange("M-GET /agent/x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(StatusLineOf(answer).substr(0, 8), "HTTP/1.1");
}

// The refusals in their order: each case sends exactly one status line.
int g_accessResult = 0;
bool g_accessAllowed = true;
bool g_forceLong = false;
bool g_failSpool = false;
bool TestRestrict(HttpRequest *request, int *result) {
  if (g_forceLong) request->Error = HSE_STATUS_URL_TOO_LONG;
  if (g_failSpool) request->SpoolError = 5;
  *result = g_accessResult;
  return g_accessAllowed;
}

TEST_F(Dispatch, CheckOrder) {
  Register("/agent", 0, ProcA);
  Register("/login", 0, ProcLogin);
  struct Case {
    const char *name;
    bool allowed;
    int result;
    bool tooLong;
    bool failSpool;
    const char *request;
    const char *status;
    int calls;
  } cases[] = {
      {"refused", false, HSE_STATUS_ERROR, false, false, "GET /agent/x HTTP/1.0\r\n\r\n", "", 0},
      {"login", true, HSE_STATUS_AUTHORIZATION, false, false, "GET /agent/x HTTP/1.0\r\n\r\n",
       "HTTP/1.0 302 Moved Temporarily", 0},
      {"too long", true, 0, true, false, "GET /agent/x HTTP/1.0\r\n\r\n", "HTTP/1.0 413 Request Uri Too Large", 0},
      {"parent", true, 0, false, false, "GET /agent/../x HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden", 0},
      {"both", true, 0, true, false, "GET /agent/../x HTTP/1.0\r\n\r\n", "HTTP/1.0 413 Request Uri Too Large", 0},
      {"old forwarder", true, 0, false, false, nullptr, "HTTP/1.0 500 Internal Server Error", 0},
      {"failed spool", true, 0, false, true, "POST /agent/p HTTP/1.0\r\nContent-length: 3\r\n\r\nabc",
       "HTTP/1.0 500 Internal Server Error", 0},
      {"called", true, 0, false, false, "GET /agent/x HTTP/1.0\r\n\r\n", "HTTP/1.0 200 Ok", 1},
  };
  std::string forwarder = "POST /agent/p HTTP/1.0\r\nFile-Redirect: 1\r\nTarnex-HTTPServerVersion: 2109439\r\n"
                          "Content-length: 60000\r\n\r\n" + std::string(60000, 'x');
  for (const Case &c : cases) {
    g_seen = Seen{};
    g_accessAllowed = c.allowed;
    g_accessResult = c.result;
    g_forceLong = c.tooLong;
    g_failSpool = c.failSpool;
    TnxKovaServerHooks.RestrictAccess = TestRestrict;
    std::string answer = Exchange(c.request != nullptr ? c.request : forwarder);
    EXPECT_EQ(StatusLineOf(answer), c.status) << c.name;
    EXPECT_EQ(CountOf(answer, "HTTP/1."), *c.status ? 1 : 0) << c.name;
    EXPECT_EQ(g_seen.calls, c.calls) << c.name;
  }
}

TEST_F(Dispatch, LoginRedirection) {
  Register("/", 0, ProcLogin);
  struct Case {
    const char *request;
    const char *location;
  } cases[] = {
      {"GET /tnxopts.htm?Login=x;a=1 HTTP/1.0", "/tnxlogin.htm?RedirectUrl=/tnxopts.htm&RedirectQueryString=a%253D1"},
      {"GET /a.htm?x=1&y=2+3 HTTP/1.0", "/tnxlogin.htm?RedirectUrl=/a.htm&RedirectQueryString=x%253D1%2526y%253D2+3"},
      {"GET /a.htm HTTP/1.0", "/tnxlogin.htm?RedirectUrl=/a.htm&RedirectQueryString="},
      {"POST /a.htm?q=1 HTTP/1.0", "/tnxlogin.htm?RedirectUrl=/a.htm"},
      {"GET /%41.htm HTTP/1.0", "/tnxlogin.htm?RedirectUrl=/%41.htm&RedirectQueryString="},
  };
  for (const Case &c : cases) {
    std::string answer = Exchange(std::string(c.request) + "\r\n\r\n");
    EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 302 Moved Temporarily") << c.request;
    EXPECT_NE(answer.find(std::string("\r\nLocation: ") + c.location + "\r\n"), std::string::npos)
        << c.request << "\n" << answer;
  }
}

TEST_F(Dispatch, HeadAndPutGet405HeadersOnly) {
  Register("/agent", 0, ProcA);
  for (const char *line : {"HEAD /agent/x HTTP/1.0\r\n\r\n", "PUT /agent/x HTTP/1.0\r\n\r\n"}) {
    std::string answer = Exchange(line);
    EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 405 Method Not Allowed") << line;
    EXPECT_EQ(BodyOf(answer), "") << line;
    EXPECT_NE(answer.find("Content-length: "), std::string::npos) << line;
  }
  EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(Dispatch, PlainFileWithoutExtension) {
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "page.txt", "plain text"));
  Register("/", 0, nullptr);
  std::string answer = Exchange("GET /page.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 404 Not Found");  // "/" has no procedure here
}

TEST_F(Dispatch, RequestForCimom) {
  EXPECT_TRUE(RequestForCIMOM("/CIMOM"));
  EXPECT_TRUE(RequestForCIMOM("/cimom"));
  EXPECT_FALSE(RequestForCIMOM("/CIMOM/x"));
  EXPECT_FALSE(RequestForCIMOM(nullptr));
}

}  // namespace
