// The dispatcher over real requests: control block, extension choice, raw handlers,
// OPTIONS, the order of the refusals, the login redirection and the clean-up.
#include "server/dispatch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "dispatch_fixture.h"
#include "pages/response_pages.h"
#include "security/user_options.h"
#include "server/isapi_callbacks.h"
#include "server/listener.h"
#include "server/url_text.h"

namespace {

// Sends request text through Exchange and compares two things: the bytes the server answered, and
// what the extension procedures noted about their call. Procedures and the access hook are plain
// function pointers without a context of their own, so globals such as g_seen, g_rawMode and the
// access switches carry state between them and a test. The set-up empties g_seen, and a test that
// sends several requests and compares counts must empty it again between them. Exchange reads and
// dispatches on the calling thread, so the notes are complete when it returns; the kept-connection
// test instead starts a request thread and waits for its answer before looking.
int CountFiles(const std::string &dir) {
  int n = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

using kovatest::BodyOf;
using kovatest::CountOf;
using kovatest::DispatchTest;
using kovatest::StatusLineOf;

// Holds copies, not pointers, because Exchange releases the request before the test compares
// anything. Each run of Answer adds to calls and order and overwrites the other fields, so after
// several requests those describe the last one.
struct Seen {
  int calls = 0;
  std::vector<std::string> order;
  DWORD total = 0, available = 0;
  std::string data, lpb, method, pathInfo, pathTranslated, responsePath;
  // A yes or no in the form of a size: 260 when the memory check accepts the translated path as a
  // block, 0 when it does not. No length is measured.
  size_t pathBlock = 0;
};
Seen g_seen;

// Notes the control block first and answers afterwards, through the block's own callbacks, so a
// request that got this far shows both in g_seen and as a body of "hi".
DWORD Answer(EXTENSION_CONTROL_BLOCK *ecb, const char *tag) {
  ++g_seen.calls;
  g_seen.order.push_back(tag);
  g_seen.total = ecb->cbTotalBytes;
  g_seen.available = ecb->cbAvailable;
  // Takes cbAvailable bytes, whatever they contain, while lpb below stops at the first NUL. The
  // two differ for a GET with a query: the count is 0, so data stays empty, yet lpb holds the
  // query text.
  g_seen.data.assign(reinterpret_cast<char *>(ecb->lpbData), ecb->lpbData ? ecb->cbAvailable : 0);
  g_seen.lpb = ecb->lpbData ? reinterpret_cast<char *>(ecb->lpbData) : "";
  g_seen.method = ecb->lpszMethod;
  g_seen.pathInfo = ecb->lpszPathInfo ? ecb->lpszPathInfo : "";
  g_seen.pathTranslated = ecb->lpszPathTranslated ? ecb->lpszPathTranslated : "";
  // The connection id is the request record itself, which gives access to ResponsePath, a field
  // the control block does not carry.
  HttpRequest *request = static_cast<HttpRequest *>(ecb->ConnID);
  g_seen.responsePath = request->ResponsePath ? request->ResponsePath : "";
  g_seen.pathBlock = TnxKovaCheckMemory(ecb->lpszPathTranslated, "test", __LINE__) ? 260 : 0;
  static const char header[] = "Content-type: text/plain\r\n\r\n";
  // One less than the array, so that the terminating NUL is not sent as part of the header. The
  // null status text in the call below leaves the status line to the server.
  DWORD size = sizeof header - 1;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, &size, const_cast<char *>(header));
  DWORD n = 2;
  ecb->WriteClient(ecb->ConnID, const_cast<char *>("hi"), &n, 0);
  return HSE_STATUS_SUCCESS;
}
// ProcA and ProcB differ in their tag alone, so g_seen.order tells which of two registered
// extensions was chosen.
DWORD ProcA(EXTENSION_CONTROL_BLOCK *ecb) { return Answer(ecb, "A"); }
DWORD ProcB(EXTENSION_CONTROL_BLOCK *ecb) { return Answer(ecb, "B"); }
// Declines the request, so the dispatcher has to go on to the next raw handler. It reads lpbData
// as text without testing for null, so register it for requests that carry data there, as raw ones
// do.
DWORD ProcPass(EXTENSION_CONTROL_BLOCK *ecb) {
  g_seen.order.push_back(std::string("pass:") + reinterpret_cast<char *>(ecb->lpbData));
  return HSE_STATUS_NOT_HANDLED;
}
// Claims the request but writes nothing. Whatever status line the client then sees was sent by the
// dispatcher.
DWORD ProcQuiet(EXTENSION_CONTROL_BLOCK *) {
  g_seen.order.push_back("quiet");
  return HSE_STATUS_SUCCESS;
}
// Writes four bytes with no status line or header and asks for the connection to stay open. It
// notes itself in order but leaves calls alone.
DWORD ProcRawKeep(EXTENSION_CONTROL_BLOCK *ecb) {
  g_seen.order.push_back("keep");
  DWORD n = 4;
  ecb->WriteClient(ecb->ConnID, const_cast<char *>("RAW\n"), &n, 0);
  return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
}
// Sends nothing itself: the return value asks the dispatcher for the redirection to the login
// page.
DWORD ProcLogin(EXTENSION_CONTROL_BLOCK *) {
  ++g_seen.calls;
  return HSE_STATUS_AUTHORIZATION;
}

class Dispatch : public DispatchTest {
 protected:
  // The base set-up must run as well, since it makes the working set and installs the hooks that
  // let every request pass. g_seen outlives a single test, so it is emptied here.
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
  // A GET without a body has both counts at 0, even though lpbData points at the query.
  EXPECT_EQ(g_seen.total, 0u);
  EXPECT_EQ(g_seen.available, 0u);
  EXPECT_EQ(g_seen.method, "GET");
  EXPECT_EQ(g_seen.lpb, "a=1&b=2");  // the query
  EXPECT_EQ(g_seen.pathTranslated, g_seen.responsePath);
  // Register used the test directory as the base, and the extension's name is cut from the URL
  // before the rest is appended: "/agent/x.htm" becomes the directory plus "/x.htm".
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

  // Without this the count checked below would still include the POST.
  g_seen = Seen{};
  Register("/raw", KOVA_EXTENSION_RAW_HANDLER, ProcB);
  // FOO is no method the dispatcher knows, so the URL plays no part in the choice: the record
  // "/raw" gets a request for "/x" because of its flag.
  std::string line = "FOO /x HTTP/1.0\r\n\r\n";
  Exchange(line);
  ASSERT_EQ(g_seen.calls, 1);
  // Both counts are the bytes received, and the data the received bytes (the line
  // reader has cut its lines in place).
  EXPECT_EQ(g_seen.total, line.size());
  EXPECT_EQ(g_seen.available, line.size());
  // The request is 19 bytes long, but read as text it ends after the 15 of its first line, where
  // the line reader put a NUL over the line end.
  EXPECT_EQ(g_seen.lpb, "FOO /x HTTP/1.0");
}

// "/agent" is a leading part of "/agentX/p" as plain text, but the next character is an X and not
// a slash, so the request falls to "/". For "/agent/p" both records match and the longer name
// wins, although "/" was registered first.
TEST_F(Dispatch, PrefixStopsAtASlash) {
  Register("/", 0, ProcB);
  Register("/agent", 0, ProcA);
  Exchange("GET /agentX/p HTTP/1.0\r\n\r\n");
  Exchange("GET /agent/p HTTP/1.0\r\n\r\n");
  EXPECT_EQ(g_seen.order, (std::vector<std::string>{"B", "A"}));
}

TEST_F(Dispatch, CimomByNamespaceThenByUrl) {
  const std::string base = dir_.path() + "/cimbase";
  // A base different from that of "/xy" makes the translated path show which record it was built
  // from.
  Register("/CIMOM", 0, ProcB, base.c_str());
  Register("/xy", 0, ProcA);
  // The namespace names the record "/xy".
  Exchange("POST /CIMOM HTTP/1.0\r\nCIMObject: root/tarnex/xy\r\nContent-length: 0\r\n\r\n");
  // The last part of the namespace, "xy", selects the record "/xy" ahead of "/CIMOM", which the
  // URL itself would match.
  EXPECT_EQ(g_seen.order, (std::vector<std::string>{"A"}));
  EXPECT_EQ(g_seen.pathTranslated, dir_.path() + "/CIMOM");
  // A namespace nobody claims: the URL's extension, with its base and "/CIMOM".
  g_seen = Seen{};
  Exchange("POST /cimom HTTP/1.0\r\nCIMObject: root/tarnex/zz\r\nContent-length: 0\r\n\r\n");
  EXPECT_EQ(g_seen.order, (std::vector<std::string>{"B"}));
  // The URL was sent in lower case, yet the path ends in "/CIMOM": the name is matched without
  // regard to case and the path gets the fixed spelling.
  EXPECT_EQ(g_seen.pathTranslated, base + "/CIMOM");
  EXPECT_EQ(g_seen.responsePath, base + "/CIMOM");
}

TEST_F(Dispatch, RawHandlersEachOfferedOnce) {
  Register("/r1", KOVA_EXTENSION_RAW_HANDLER, ProcPass);
  Register("/r2", KOVA_EXTENSION_RAW_HANDLER, ProcPass);
  Register("/r3", KOVA_EXTENSION_RAW_HANDLER, ProcQuiet);
  Exchange("FOO / HTTP/1.0\r\n\r\n");
  // Two handlers decline and the third claims. A handler offered the request twice would make the
  // list longer, and one that was skipped would make it shorter.
  ASSERT_EQ(g_seen.order.size(), 3u);
  EXPECT_EQ(g_seen.order[2], "quiet");
}

TEST_F(Dispatch, RawHandlerKeepsTheConnection) {
  Register("/r", KOVA_EXTENSION_RAW_HANDLER, ProcRawKeep);
  bool kept = false;
  // Exchange sets kept before it shuts the socket down, so the value shows the dispatcher's
  // decision and not the fixture's own clean-up.
  std::string answer = Exchange("FOO / HTTP/1.0\r\n\r\n", nullptr, &kept);
  EXPECT_TRUE(kept);
  EXPECT_EQ(answer, "RAW\n");
}

// The connection a raw handler kept is read again by its request thread: the next
// bytes on it are a request of their own.
TEST_F(Dispatch, KeptConnectionCarriesTheNextRequest) {
  Register("/r", KOVA_EXTENSION_RAW_HANDLER, ProcRawKeep);
  Register("/agent", 0, ProcA);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  timeval bound{10, 0};  // a server that never answers ends the reads below
  setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);

  PoolGroup group = kNewGroup;
  // The record, its connection entry and the active count are set up in one stretch under the
  // server lock, which is left again before the thread starts.
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  void *block = TnxKovaCallocMemory(&ws_->MemoryRoot, &group, 1, sizeof(HttpRequest), "test", __LINE__);
  HttpRequest *request = new (block) HttpRequest();
  request->Size = sizeof(HttpRequest);
  // The allocation takes group by address, and the value it holds afterwards is stored as the
  // request's own group.
  request->MemoryGroup = group;
  request->Socket = pair[0];
  request->LogSocket = pair[0];
  request->ClientAddress = inet_addr("127.0.0.1");
  request->WorkingSet = ws_;
  // The memory comes zeroed, and 0 is a valid descriptor, so "no spool file" has to be set
  // explicitly.
  request->SpoolFile = -1;
  request->Connection = FindOrAddConnectionData(ws_, request);
  // Raised before the thread exists. The wait at the end of the test relies on the thread bringing
  // it back to 0.
  ws_->ActiveRequestCount++;
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  intptr_t thread = OSStartThread("HTTPRequestThread", HTTPRequestThread, 0, request);
  ASSERT_NE(thread, 0);
  request->Thread = thread;

  // Collects until at least the wanted number of bytes has come, and can return more, since a read
  // takes whatever is there. It returns early with what it has when the server closes, a read
  // fails or the time limit passes.
  auto receive = [&](size_t wanted) {
    std::string got;
    char piece[4096];
    while (got.size() < wanted) {
      ssize_t n = ::recv(pair[1], piece, sizeof piece, 0);
      if (n <= 0) break;
      got.append(piece, static_cast<size_t>(n));
    }
    return got;
  };
  const std::string raw = "FOO / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(pair[1], raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
  // Waiting for the raw answer before sending the GET keeps the two requests apart, so the second
  // one really is read from a connection that was kept.
  EXPECT_EQ(receive(4), "RAW\n");
  const std::string get = "GET /agent/x HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(pair[1], get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  // A size that is never reached, so the read goes on until the server closes the connection after
  // the GET.
  std::string answer = receive(SIZE_MAX);
  EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 200 Ok");
  EXPECT_EQ(BodyOf(answer), "hi");
  EXPECT_EQ(g_seen.order, (std::vector<std::string>{"keep", "A"}));
  ::close(pair[1]);
  // The thread releases its record and leaves by itself.
  for (int i = 0; i < 1000 && ws_->ActiveRequestCount.load() != 0; ++i) OSSleep(10);
  EXPECT_EQ(ws_->ActiveRequestCount.load(), 0);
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
  // The handler of the second case stays registered for the third, which sends a line without a
  // version. That one gets no status line at all, so its expected text is empty and the expected
  // count is 0.
  for (const Case &c : cases) {
    ResetHooks();
    if (c.handler && ws_->Extensions == nullptr) Register("/r", KOVA_EXTENSION_RAW_HANDLER, ProcPass);
    std::string answer = Exchange(c.line);
    EXPECT_EQ(StatusLineOf(answer), c.expected) << c.line;
    EXPECT_EQ(CountOf(answer, "HTTP/1."), *c.expected ? 1 : 0) << c.line;
    EXPECT_EQ(BodyOf(answer), "") << c.line;
  }
  // The status page's named-form lock was released: another page is still answered.
  ASSERT_TRUE(NamedFormLockIsFree());
  // The null procedure brings in the built-in one, whose 404 for a missing file is the other page
  // that needs the lock.
  Register("/", 0, nullptr);
  std::string after = Exchange("GET /missing.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLineOf(after), "HTTP/1.0 404 Not Found");
}

// Whatever path a request takes, it ends with no hold on any record and without the
// named-form lock, so later requests, removals and status pages never wait for it.
int g_rawMode = 0;  // 0: pass, 1: a page, then pass, 2: a page, then keep the connection
// Mode 1 sends a page and still declines, so the dispatcher goes on with a request that already
// has an answer. The procedure never gives the page's lock back itself; that is left to the
// server's clean-up.
DWORD ProcRawModes(EXTENSION_CONTROL_BLOCK *ecb) {
  if (g_rawMode != 0) TnxKovaSendResponsePage(ecb, nullptr, "raw");
  return g_rawMode == 2 ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : HSE_STATUS_NOT_HANDLED;
}
// The status code is set before the page is sent, since the page call receives the same control
// block.
DWORD ProcPage(EXTENSION_CONTROL_BLOCK *ecb) {
  ecb->dwHttpStatusCode = 404;
  TnxKovaSendResponsePage(ecb, nullptr, "gone");
  return HSE_STATUS_SUCCESS;
}

TEST_F(Dispatch, EveryPathEndsWithoutHoldsOrTheNamedFormLock) {
  Register("/agent", 0, ProcA);
  Register("/page", 0, ProcPage);
  Register("/none", 0, nullptr);
  Register("/login", 0, ProcLogin);
  Register("/star", KOVA_EXTENSION_OPTIONS_STAR, ProcPage);
  Register("/raw", KOVA_EXTENSION_RAW_HANDLER, ProcRawModes);
  struct Case {
    const char *request;
    int rawMode;
  } cases[] = {
      {"GET /agent/x HTTP/1.0\r\n\r\n", 0},
      {"GET /page/x HTTP/1.0\r\n\r\n", 0},
      {"GET /none/x HTTP/1.0\r\n\r\n", 0},
      {"HEAD /agent/x HTTP/1.0\r\n\r\n", 0},
      {"PUT /page/x HTTP/1.0\r\n\r\n", 0},
      {"OPTIONS /agent/x HTTP/1.0\r\n\r\n", 0},
      {"M-POST /page/x HTTP/1.0\r\n\r\n", 0},
      {"OPTIONS * HTTP/1.0\r\n\r\n", 0},
      {"GET /agent/../x HTTP/1.0\r\n\r\n", 0},
      {"GET /login/x?a=1 HTTP/1.0\r\n\r\n", 0},
      {"POST /CIMOM HTTP/1.0\r\nCIMObject: root/tarnex/page\r\nContent-length: 0\r\n\r\n", 0},
      {"FOO / HTTP/1.0\r\n\r\n", 0},
      {"FOO / HTTP/1.0\r\n\r\n", 1},
      {"FOO / HTTP/1.0\r\n\r\n", 2},
      {"FOO /\r\n\r\n", 1},
  };
  // The cases share one instance, and g_rawMode matters to the raw handler alone. The lock check
  // frees a lock it finds taken, so a failing case is reported under its own name and does not
  // make the following ones fail as well.
  for (const Case &c : cases) {
    g_rawMode = c.rawMode;
    std::string answer = Exchange(c.request);
    EXPECT_EQ(TotalHolds(), 0) << c.request << " mode " << c.rawMode;
    EXPECT_TRUE(NamedFormLockIsFree()) << c.request << " mode " << c.rawMode;
  }
  EXPECT_EQ(CountFiles(ws_->ClientCache), 0);  // and no form file stays behind
}

TEST_F(Dispatch, OptionsStarCallsEveryStarExtensionThenAnswersOnce) {
  Register("/s1", KOVA_EXTENSION_OPTIONS_STAR, ProcQuiet);
  Register("/plain", 0, ProcA);
  Register("/s2", KOVA_EXTENSION_OPTIONS_STAR, ProcQuiet);
  std::string answer = Exchange("OPTIONS * HTTP/1.0\r\n\r\n");
  // "/plain" lacks the star flag, so no "A" appears between the two entries.
  EXPECT_EQ(g_seen.order, (std::vector<std::string>{"quiet", "quiet"}));
  EXPECT_EQ(CountOf(answer, "HTTP/1."), 1);
  EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 200 Ok");
}

// A registered extension without the star flag is not asked, and the dispatcher refuses by itself.
TEST_F(Dispatch, OptionsStarWithoutHandlerIs510) {
  Register("/plain", 0, ProcA);
  std::string answer = Exchange("OPTIONS * HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 510 Not Extended");
  EXPECT_EQ(CountOf(answer, "HTTP/1."), 1);
}

TEST_F(Dispatch, ExtendedMethodsNeedTheFlag) {
  Register("/agent", 0, ProcA);
  // The record's flags are 0. All three methods are refused before its procedure runs, which the
  // call count after the loop confirms.
  for (const char *line : {"OPTIONS /agent/x HTTP/1.0\r\n\r\n", "M-GET /agent/x HTTP/1.0\r\n\r\n",
                           "M-POST /agent/x HTTP/1.0\r\n\r\n"}) {
    std::string answer = Exchange(line);
    EXPECT_EQ(CountOf(answer, "510 Not Extended"), 1) << line;
    EXPECT_EQ(CountOf(answer, "HTTP/1."), 1) << line;
  }
  EXPECT_EQ(g_seen.calls, 0);
}

// The same M-GET that is refused for a record with flags 0 reaches the procedure here, because the
// record carries the HTTP/1.1 flag.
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
// Plants the error states from inside the access hook. The dispatcher acts on them after the hook
// returns, so a case can have a URL that is too long or a failed spool without producing either
// for real.
bool TestRestrict(HttpRequest *request, int *result) {
  if (g_forceLong) request->Error = HSE_STATUS_URL_TOO_LONG;
  if (g_failSpool) request->SpoolError = 5;
  *result = g_accessResult;
  return g_accessAllowed;
}

// In "both" the URL is marked too long and also contains "..", and the 413 shows that the length
// is looked at first. "refused" expects no bytes of a status line, and "login" a redirection
// although access was allowed.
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
  // Built outside the table because the table holds plain pointers; a null request there stands
  // for this text. The body has exactly the 60000 bytes that the header announces.
  std::string forwarder = "POST /agent/p HTTP/1.0\r\nFile-Redirect: 1\r\nTarnex-HTTPServerVersion: 2109439\r\n"
                          "Content-length: 60000\r\n\r\n" + std::string(60000, 'x');
  for (const Case &c : cases) {
    g_seen = Seen{};
    g_accessAllowed = c.allowed;
    g_accessResult = c.result;
    g_forceLong = c.tooLong;
    g_failSpool = c.failSpool;
    // The fixture's tear-down puts the default hooks back, so the replacement does not reach later
    // tests.
    TnxKovaServerHooks.RestrictAccess = TestRestrict;
    std::string answer = Exchange(c.request != nullptr ? c.request : forwarder);
    EXPECT_EQ(StatusLineOf(answer), c.status) << c.name;
    EXPECT_EQ(CountOf(answer, "HTTP/1."), *c.status ? 1 : 0) << c.name;
    EXPECT_EQ(g_seen.calls, c.calls) << c.name;
  }
}

TEST_F(Dispatch, ForceBadPostFailureSendsEveryPostTheBadPostRoad) {
  Register("/agent", 0, ProcA);
  // The set-up has put the default hooks in place, so the option's hooks must be installed before
  // it is switched on.
  InstallOptionHooks();
  const std::string marker = kovatest::ProcessRoot() + "/Tarnex/WBEM/homepage/debug.frm";
  const std::string post = "POST /agent/p HTTP/1.0\r\nContent-length: 5\r\n\r\nhello";
  ASSERT_TRUE(kovatest::WriteFile(marker, ""));
  TnxKovaConfigureUserOptions(ws_, "ForceBadPostFailure", "on");
  EXPECT_EQ(StatusLineOf(Exchange(post)), "HTTP/1.0 500 Internal Server Error");
  EXPECT_EQ(g_seen.calls, 0);
  // The option is still on: a GET passes while the POST before it was refused. This call raises
  // the count, which is why g_seen is emptied before the last POST.
  EXPECT_EQ(StatusLineOf(Exchange("GET /agent/x HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 Ok");
  TnxKovaConfigureUserOptions(ws_, "ForceBadPostFailure", "off");
  unlink(marker.c_str());
  g_seen = Seen{};
  EXPECT_EQ(StatusLineOf(Exchange(post)), "HTTP/1.0 200 Ok");
  EXPECT_EQ(g_seen.calls, 1);
}

TEST_F(Dispatch, LoginRedirection) {
  Register("/", 0, ProcLogin);
  struct Case {
    const char *request;
    // Query characters are escaped twice: "=" becomes %3D and then %253D, "&" becomes %2526, while
    // "+" stays. A leading "Login=x;" is dropped, a GET without a query keeps an empty
    // RedirectQueryString, and a POST has none even with "?q=1". The path keeps its own escapes,
    // so %41 is not turned into "A".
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
    // The line ends on both sides make the whole header value count; a location with anything
    // added would not be found.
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
    // The length is still announced although no body follows it.
    EXPECT_NE(answer.find("Content-length: "), std::string::npos) << line;
  }
  EXPECT_EQ(g_seen.calls, 0);
}

// A record without a procedure of its own gets the built-in one, which sends the
// mapped file.
TEST_F(Dispatch, PlainFileThroughTheBuiltInProcedure) {
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "page.txt", "plain text"));
  Register("/", 0, nullptr);
  std::string answer = Exchange("GET /page.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 200 Ok");
  EXPECT_NE(answer.find("\r\n\r\nplain text"), std::string::npos) << answer;
  answer = Exchange("GET /none.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 404 Not Found");
}

TEST_F(Dispatch, CimNamespaceChoosesTheExtensionAndTheProxyPath) {
  Register("/", 0, ProcA);
  Register("/xy", 0, ProcB);
  // No record is named for "proxy", so "/" gets the request and its path info is rewritten to
  // "/proxy/cimom". "root/TARNEX/xy" shows that the namespace is matched without regard to case;
  // it selects "/xy" and leaves "/CIMOM" as the path info.
  struct {
    const char *cim_object;
    const char *called;
    const char *path_info;
  } cases[] = {
      {"root/tarnex/proxy", "A", "/proxy/cimom"},
      {"root/TARNEX/xy", "B", "/CIMOM"},
  };
  for (const auto &c : cases) {
    g_seen = Seen{};
    Exchange(std::string("POST /CIMOM HTTP/1.0\r\nCIMObject: ") + c.cim_object + "\r\nContent-length: 0\r\n\r\n");
    ASSERT_EQ(g_seen.order.size(), 1u) << c.cim_object;
    EXPECT_EQ(g_seen.order[0], c.called) << c.cim_object;
    EXPECT_EQ(g_seen.pathInfo, c.path_info) << c.cim_object;
  }
}

// The whole path has to match, in either case of letters; a longer path and a null pointer are
// both refused.
TEST_F(Dispatch, RequestForCimom) {
  EXPECT_TRUE(RequestForCIMOM("/CIMOM"));
  EXPECT_TRUE(RequestForCIMOM("/cimom"));
  EXPECT_FALSE(RequestForCIMOM("/CIMOM/x"));
  EXPECT_FALSE(RequestForCIMOM(nullptr));
}

}  // namespace
