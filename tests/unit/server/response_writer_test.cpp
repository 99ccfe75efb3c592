// The response writer over real requests: status pages as forms, 304 and HEAD without
// a body, the named-form lock, form files gone afterwards, and the access log.
#include "server/response_writer.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "dispatch_fixture.h"
#include "pages/response_pages.h"

namespace {

using kovatest::BodyOf;
using kovatest::CountOf;
using kovatest::DispatchTest;
using kovatest::StatusLineOf;

// Extension procedures and hooks are plain function pointers and cannot capture, so the tests talk
// to them through globals. g_status and g_page go in; g_heldDuringCall and g_sent come out.
int g_status = 0;
const char *g_page = nullptr;
bool g_heldDuringCall = false;
bool g_sent = false;

// Sends g_page as a form page and records the result. A g_status of 0 leaves the status in the
// control block as it was.
DWORD PageProc(EXTENSION_CONTROL_BLOCK *ecb) {
  HttpRequest *request = static_cast<HttpRequest *>(ecb->ConnID);
  if (g_status != 0) ecb->dwHttpStatusCode = static_cast<DWORD>(g_status);
  g_sent = TnxKovaSendFormPage(ecb, nullptr, g_page);
  // Read after the send has returned, so it shows whether the call left the lock held. The lock
  // during the form step is recorded by RecordLockInStep.
  g_heldDuringCall = request->HoldsNamedFormLock != 0;
  return HSE_STATUS_SUCCESS;
}

// Takes the place of the plain-file step without touching a file: it sets the status and an image
// type on the request, as if the file had been looked up.
int FileStatus(HttpRequest *request) {
  request->StatusCode = g_status;
  SetPoolString(&request->ContentType, "image/gif", &request->WorkingSet->MemoryRoot, &request->MemoryGroup, "test",
                __LINE__);
  request->ContentKind = 1;
  return 0;
}

// Counts the entries whose name does not start with a dot, which also leaves out "." and "..". A
// directory that cannot be opened counts as 0.
int CountFiles(const std::string &dir) {
  int n = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class Writer : public DispatchTest {
 protected:
  // The globals outlive a test, so each one starts from known values.
  void SetUp() override {
    DispatchTest::SetUp();
    g_status = 0;
    g_page = nullptr;
    g_heldDuringCall = false;
    g_sent = false;
  }
};

bool g_heldInStep = false;
// Samples the lock at the moment the form step runs, then hands on to the default step so that the
// page is still produced.
int RecordLockInStep(EXTENSION_CONTROL_BLOCK *ecb, DWORD mode, int search, char *path, void *arguments) {
  g_heldInStep = static_cast<HttpRequest *>(ecb->ConnID)->HoldsNamedFormLock != 0;
  return kDefaultServerHooks.ProcessHtmlForm(ecb, mode, search, path, arguments);
}

// Only a name that passes the form rule takes the lock: eight characters do, nine or a path do
// not. In all four cases the page must arrive unchanged, whether or not a form was named.
TEST_F(Writer, NamedFormsHoldTheLockForTheFormStepOnlyAndUnsafeNamesAreSentAsTheyStand) {
  Register("/p", 0, PageProc);
  TnxKovaServerHooks.ProcessHtmlForm = RecordLockInStep;
  struct Case {
    const char *page;
    bool named;
  } cases[] = {
      {"<!.DOCFORM=abcdefgh>eight", true},
      {"<!.DOCFORM=abcdefghi>nine", false},
      {"<!.DOCFORM=../x>up", false},
      {"no form at all", false},
  };
  for (const Case &c : cases) {
    g_page = c.page;
    // Cleared each round; otherwise a step that did not run would show the value of the case
    // before.
    g_heldInStep = false;
    std::string answer = Exchange("GET /p/x HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(g_sent) << c.page;
    EXPECT_EQ(g_heldInStep, c.named) << c.page;
    EXPECT_FALSE(g_heldDuringCall) << c.page;  // released before the page went out
    EXPECT_EQ(BodyOf(answer), c.page) << c.page;
    EXPECT_EQ(CountFiles(ws_->ClientCache), 0) << c.page;  // form files gone after the request
  }
  // The name "../x" must not have led to a form file in the fixture's directory.
  EXPECT_FALSE(kovatest::FileExists(dir_ / "x.frm"));
}

TEST_F(Writer, StatusPageForAGifIsHtml) {
  g_status = 404;
  // The plain-file step finds a missing ".gif"; the page's own output is then a file.
  TnxKovaServerHooks.ProcessHttpFile = [](HttpRequest *request) {
    // The hook is called again for the status page's own output. By then the status is 404, so the
    // default step runs; without this test the page would be labelled image/gif as well.
    if (request->StatusCode == 200) return FileStatus(request);
    return kDefaultServerHooks.ProcessHttpFile(request);
  };
  std::string answer = Exchange("GET /a.gif HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 404 Not Found");
  EXPECT_NE(answer.find("\r\nContent-type: text/html\r\n"), std::string::npos);
  EXPECT_NE(BodyOf(answer).find("HTTP Server Response"), std::string::npos);
  // The announced length must match the bytes that really arrived, not the size of the missing
  // file.
  EXPECT_NE(answer.find("\r\nContent-length: " + std::to_string(BodyOf(answer).size()) + "\r\n"), std::string::npos)
      << answer.substr(0, answer.find("\r\n\r\n"));
}

// Read by the hook in the next test, which has no captures and so cannot see the loop's case.
const char *g_fileType = "image/gif";
int g_fileKind = 0;

// Both an image and an HTML file are tried, because the header must say text/html in either case:
// the image type gives way to that of the status page.
TEST_F(Writer, NotModifiedCarriesNoBody) {
  struct Case {
    const char *url;
    const char *type;
    int kind;
  } cases[] = {
      {"/a.gif", "image/gif", 0},
      {"/a.htm", "text/html", 1},
  };
  for (const Case &c : cases) {
    g_status = 304;
    g_fileType = c.type;
    g_fileKind = c.kind;
    TnxKovaServerHooks.ProcessHttpFile = [](HttpRequest *request) {
      if (request->StatusCode != 200) return kDefaultServerHooks.ProcessHttpFile(request);
      request->StatusCode = g_status;
      SetPoolString(&request->ContentType, g_fileType, &request->WorkingSet->MemoryRoot, &request->MemoryGroup, "test",
                    __LINE__);
      request->ContentKind = g_fileKind;
      return 0;
    };
    std::string answer = Exchange(std::string("GET ") + c.url + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLineOf(answer), "HTTP/1.0 304 Not Modified") << c.url;
    EXPECT_NE(answer.find("\r\nContent-type: text/html\r\n"), std::string::npos) << c.url;
    // The header names the page's length; the page itself never follows.
    EXPECT_NE(answer.find("\r\nContent-length: " + std::to_string(strlen(GetResponsePageTemplate(nullptr, nullptr))) +
                          "\r\n"),
              std::string::npos)
        << c.url << "\n" << answer;
    EXPECT_EQ(BodyOf(answer), "") << c.url;
  }
}

TEST_F(Writer, AccessLogOneLinePerStatusLine) {
  Register("/p", 0, PageProc);
  g_page = "x";
  ws_->Flags = 0x80 | 0x100;
  // The log must keep the user field and replace just the password's value, giving password=***.
  Exchange("GET /p/login?user=a&password=secret HTTP/1.0\r\n\r\n");
  Exchange("GET /p/x\rforged HTTP/1.0\r\n\r\n");
  std::string log = kovatest::ReadFile(dir_ / "log/CONFIG.LOG");
  // Two requests, two line ends. A carriage return logged raw from the second URL could make one
  // request look like two lines.
  EXPECT_EQ(CountOf(log, "\r\n"), 2);
  EXPECT_NE(log.find("0100007F["), std::string::npos);
  EXPECT_NE(log.find(" 200 /p :  GET /p/login?user=a&password=*** HTTP/1.0\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_NE(log.find(" GET /p/x%0Dforged HTTP/1.0\r\n"), std::string::npos) << log;  // no bare CR in the file
  struct stat info;
  ASSERT_EQ(stat((dir_ / "log/CONFIG.LOG").c_str(), &info), 0);
  // The mask keeps the permission bits; 0600 lets the owner alone read and write the log.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Writer, AccessLogOffWritesNoFile) {
  Register("/p", 0, PageProc);
  g_page = "x";
  Exchange("GET /p/x HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(kovatest::FileExists(dir_ / "log/CONFIG.LOG"));
}

DWORD ResetThenPage(EXTENSION_CONTROL_BLOCK *ecb) {
  HttpRequest *request = static_cast<HttpRequest *>(ecb->ConnID);
  struct linger hard = {1, 0};
  setsockopt(request->Socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  // The peer is gone before the header: the send must fail and say so.
  shutdown(request->Socket, SHUT_WR);
  // After SHUT_WR a write on this socket fails with EPIPE, so the result must be false.
  g_sent = TnxKovaSendFormPage(ecb, nullptr, "page");
  return HSE_STATUS_SUCCESS;
}

TEST_F(Writer, FailedHeaderSendIsReported) {
  Register("/r", 0, ResetThenPage);
  // Starts as true against the false from SetUp, so the test fails if ResetThenPage does not run.
  g_sent = true;
  Exchange("GET /r/x HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(g_sent);
}

}  // namespace
