// Status pages over loopback: every status the server answers itself is the built-in
// page rendered by the page engine, its length announced, with no template tag left.
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/foundation.h"
#include "pages/pages.h"
#include "pages/response_pages.h"
#include "server/http_date.h"
#include "server/http_request.h"
#include "server/server.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "tnxkova/extension.h"
#include "tnxkova/isapi.h"
#include "tnxkova/lifecycle.h"
#include "http_answer.h"
#include "loopback.h"
#include "plain_front_door.h"
#include "test_env.h"

namespace {

// Sends raw requests to a started instance on the plain port and takes the answers apart into
// status line, headers and body. SetUp installs the page hooks, writes a template and a text file,
// starts the server and registers an extension that refuses each request with its own page. Get
// makes one exchange per call, and the helpers check the announced length and look for template
// tags that were not replaced. The system name is read from the instance, so expected pages hold
// on any host.
constexpr int kPlainPort = 2301;

// The status code is set before the page is sent, so that the status line says 403 and the page
// carries the extension's own text.
DWORD DeniedProc(EXTENSION_CONTROL_BLOCK *ecb) {
  ecb->dwHttpStatusCode = 403;
  TnxKovaSendFormPage(ecb, nullptr, "ACCESS DENIED");
  return HSE_STATUS_SUCCESS;
}

BOOL Version(HSE_VERSION_INFO *version) {
  version->dwExtensionVersion = HSE_VERSION_1_0;
  std::strcpy(version->lpszExtensionDesc, "pages");
  return TRUE;
}

void NoWait(unsigned) {}

using Answer = kovatest::HttpAnswer;

Answer Parse(const std::string &bytes) { return kovatest::ParseHttpAnswer(bytes); }

// Reads the number after the 16 characters of the header name, colon and space. A missing header
// gives -1, which can never equal a body size, so the comparison fails cleanly.
long ContentLength(const Answer &a) {
  const size_t at = a.headers.find("Content-length: ");
  return at == std::string::npos ? -1 : std::stol(a.headers.substr(at + 16));
}

// Looks for the five openings a template tag can have here; one left in a body means that the page
// went out without being fully rendered.
bool HasTemplateTag(const std::string &body) {
  for (const char *tag : {"<!.", "<!=", "<!/", "<!#", "<!^"}) {
    if (body.find(tag) != std::string::npos) return true;
  }
  return false;
}

class StatusPages : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    TnxKovaSetStartupSleeper(NoWait);
    InstallPageHooks();
    // The door is made before start-up and released after shutdown, so it is there for the whole
    // life of the instance.
    door_ = std::make_unique<kovatest::PlainFrontDoor>();
    StartupParameters p;
    std::memset(&p, 0, sizeof p);
    p.Size = KOVA_STARTUP_PARAMETERS_SIZE;
    std::strcpy(p.KOVAName, "pages");
    std::strcpy(p.WBEMDirectory, (dir_ / "base").c_str());
    std::strcpy(p.ExtensionBase, (dir_ / "agent").c_str());
    // Files are written before the start. The template is requested later as page.htm, although
    // its name on disk ends in .frm.
    ASSERT_TRUE(kovatest::WriteFile(dir_ / "agent/page.frm", "Hello <!.StringSystemName>"));
    ASSERT_TRUE(kovatest::WriteFile(dir_ / "agent/plain.txt", "plain"));
    ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws_), 0);
    ASSERT_NE(ws_, nullptr);
    KOVAIsapiExtension extension;
    std::memset(&extension, 0, sizeof extension);
    extension.Size = sizeof extension;
    std::strcpy(extension.Name, "/denied");
    std::strcpy(extension.UrlBase, (dir_ / "agent").c_str());
    extension.GetExtensionVersion = Version;
    extension.HttpExtensionProc = DeniedProc;
    ASSERT_EQ(KOVARegisterIsapiExtension(ws_, &extension), 0);
    // Requests sent before the listener runs would fail, so no test begins until the port accepts
    // connections.
    ASSERT_TRUE(kovatest::WaitUntilListening(kPlainPort, 50));
    system_ = ws_->SystemName;
  }
  void TearDown() override {
    if (ws_ != nullptr) KOVAShutdownHTTPServer(ws_);
    door_.reset();
    TnxKovaSetStartupSleeper(nullptr);
  }
  Answer Get(const std::string &request) { return Parse(kovatest::Exchange(kPlainPort, request)); }

  std::unique_ptr<kovatest::PlainFrontDoor> door_;
  WorkingSet *ws_ = nullptr;
  std::string system_;
};

TEST_F(StatusPages, ServerAnswersAreRenderedPages) {
  // The rows cover a missing file, a path through the parent directory, a 300-character name and a
  // page sent by an extension. All must come out of the same page engine.
  struct Case {
    std::string request;
    const char *status;
    const char *text;
  } cases[] = {
      {"GET /missing.htm HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", "HTTP Status 404, Not Found"},
      {"GET /a/../page.htm HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden", "Requests are not allowed to access parent"},
      {"GET /" + std::string(300, 'x') + " HTTP/1.0\r\n\r\n", "HTTP/1.0 413", "has exceeded an internal limit"},
      {"GET /denied HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden", "ACCESS DENIED"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    const Answer a = Get(c.request);
    // Only the beginning is compared, so the 413 row accepts whatever reason text follows the
    // code.
    EXPECT_EQ(a.status.substr(0, strlen(c.status)), c.status);
    EXPECT_NE(a.body.find("HTTP Server Response"), std::string::npos);
    EXPECT_NE(a.body.find(c.text), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("<b>" + system_ + "</b>"), std::string::npos);
    EXPECT_NE(a.body.find("HTTP Server Version 5.94.0"), std::string::npos);
    EXPECT_FALSE(HasTemplateTag(a.body)) << a.body;
    EXPECT_EQ(ContentLength(a), static_cast<long>(a.body.size()));
  }
  // The request's URL is shown, never run: a tag in it stays text.
  const Answer tagged = Get("GET /x<!.StringSystemName>.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(tagged.status, "HTTP/1.0 404 Not Found");
  // The angle brackets are dropped from the echoed URL, so x<!.StringSystemName> appears as
  // x!.StringSystemName and the engine has no tag to replace.
  EXPECT_NE(tagged.body.find("<b>Request: </b>/x!.StringSystemName.htm"), std::string::npos) << tagged.body;
}

TEST_F(StatusPages, PagesHeadAndNotModified) {
  const Answer page = Get("GET /page.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(page.status, "HTTP/1.0 200 Ok");
  // The tag in page.frm is replaced by the system name, and the announced length below must be
  // that of the rendered text, not of the template.
  EXPECT_EQ(page.body, "Hello " + system_);
  EXPECT_EQ(ContentLength(page), static_cast<long>(page.body.size()));

  struct stat info;
  ASSERT_EQ(::stat((dir_ / "agent/plain.txt").c_str(), &info), 0);
  char date[64];
  // The date sent is exactly the file's modification time, the boundary at which the file still
  // counts as unchanged.
  FormatHttpDate(info.st_mtime, date, sizeof date);
  const Answer notModified = Get("GET /plain.txt HTTP/1.0\r\nIf-Modified-Since: " + std::string(date) + "\r\n\r\n");
  EXPECT_EQ(notModified.status, "HTTP/1.0 304 Not Modified");
  EXPECT_EQ(notModified.body, "");
  // The 304 has no body but still announces a length above zero, so the length cannot be checked
  // against the body as in the other tests.
  EXPECT_GT(ContentLength(notModified), 0);

  const Answer head = Get("HEAD /missing.htm HTTP/1.0\r\n\r\n");
  // The answer to HEAD must have no body even when it is an error status.
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.status.find(" 405 "), std::string::npos) << head.status;
}

TEST_F(StatusPages, TranslatedTitle) {
  // Written while the server is already running, so the translation has to be picked up at the
  // time of the request. It replaces the title, and the built-in English text must then be gone
  // from the page.
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "base/homepage/ENG/tnxhsrf.fmg", "<!=Title>Antwort des Servers<!/Title>"));
  const Answer a = Get("GET /missing.htm HTTP/1.0\r\n\r\n");
  EXPECT_NE(a.body.find("<title>Antwort des Servers\r\n</title>"), std::string::npos) << a.body.substr(0, 300);
  EXPECT_EQ(a.body.find("HTTP Server Response"), std::string::npos);
  EXPECT_EQ(ContentLength(a), static_cast<long>(a.body.size()));
}

TEST_F(StatusPages, LinkedTemplateOutsideTheBaseIsNotFound) {
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "secret.txt", "SECRET BYTES"));
  // The link itself lies in the extension's directory under a valid template name, but its target
  // is one level above. The answer must be the same 404 as for a missing file, with none of the
  // target's content.
  ASSERT_EQ(::symlink((dir_ / "secret.txt").c_str(), (dir_ / "agent/x.frm").c_str()), 0);
  const Answer a = Get("GET /x.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(a.status, "HTTP/1.0 404 Not Found");
  EXPECT_EQ(a.body.find("SECRET BYTES"), std::string::npos);
}

}  // namespace
