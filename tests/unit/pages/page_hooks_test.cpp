// The page engine's hook entries: what InstallPageHooks puts in place, and the
// senders of the server's own pages behind them.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "foundation/foundation.h"
#include "pages/pages.h"
#include "pages/response_pages.h"
#include "server/http_request.h"
#include "server/response_text.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "request_harness.h"
#include "test_env.h"

namespace {

// Keeps what the latest support call passed, so that a test can check the code and the bytes after
// the sender has returned.
struct SentPage {
  DWORD code = 0;
  std::string text;
};
SentPage g_sent;

// Takes the place of the server's support callback. The page is copied by its byte count and not
// up to a terminator, so a null size gives an empty text. Each call overwrites the one before, so
// a test sees only the last page sent.
BOOL RecordSupportCall(HCONN, DWORD code, void *, DWORD *size, void *data) {
  g_sent.code = code;
  g_sent.text.assign(static_cast<const char *>(data), size != nullptr ? *size : 0);
  return TRUE;
}

class PageHooksTest : public kovatest::HermeticTest {
 protected:
  // The critical sections come first, then the working set, since the request is built from it.
  // The senders get only the control block, so ConnID has to lead back to the request whose status
  // and text the tests check.
  void SetUp() override {
    OSInitializeCriticalSections("test", __LINE__);
    ws_ = TnxKovaAllocateWorkingSet("test", __LINE__);
    request_ = kovatest::NewBareRequest(ws_, -1, "127.0.0.1", "test");
    ecb_.ConnID = request_;
    ecb_.ServerSupportFunction = RecordSupportCall;
    request_->ControlBlock = &ecb_;
    request_->StatusCode = 200;
    // The record is global and outlives a test; without the reset, a page sent by an earlier test
    // could satisfy this one.
    g_sent = SentPage{};
  }
  void TearDown() override {
    // The hook table is global too, so the defaults go back in before another test runs. The
    // request is released while CS_SERVER is held.
    TnxKovaServerHooks = kDefaultServerHooks;
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    ReleaseRequest(request_);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  }
  WorkingSet *ws_ = nullptr;
  HttpRequest *request_ = nullptr;
  EXTENSION_CONTROL_BLOCK ecb_{};
};

TEST_F(PageHooksTest, InstallerReplacesTheServersPageSenders) {
  TnxKovaServerHooks = kDefaultServerHooks;
  InstallPageHooks();
  // The status sender is checked only for no longer being the default, the other two for their
  // exact address.
  EXPECT_NE(TnxKovaServerHooks.SendStatusPage, kDefaultServerHooks.SendStatusPage);
  EXPECT_EQ(TnxKovaServerHooks.SendFormPage, &TnxKovaSendFormPage);
  EXPECT_EQ(TnxKovaServerHooks.SendResponsePage, &TnxKovaSendResponsePage);
}

TEST_F(PageHooksTest, CannedStatusPagesCarryTheirMessage) {
  InstallPageHooks();
  struct Case {
    int status;
    const char *message;
  } cases[] = {{413, kTooLongMessage}, {403, kForbiddenMessage}, {500, kBadPostMessage}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    // Cleared in each round, so that a message left by the previous status cannot pass for this
    // one.
    request_->ResponseText = nullptr;
    EXPECT_EQ(TnxKovaServerHooks.SendStatusPage(&ecb_, c.status), 1);
    EXPECT_EQ(ecb_.dwHttpStatusCode, static_cast<DWORD>(c.status));
    EXPECT_EQ(request_->StatusCode, c.status);
    EXPECT_EQ(g_sent.code, static_cast<DWORD>(HSE_REQ_SEND_BUFFER_FORM));
    // The body sent is the same template for all three statuses; what differs is the message, left
    // in ResponseText.
    EXPECT_EQ(g_sent.text, kResponsePageTemplate);
    ASSERT_NE(request_->ResponseText, nullptr);
    EXPECT_STREQ(request_->ResponseText, c.message);
  }
}

TEST_F(PageHooksTest, AStatusPageTextBecomesTheBuiltInPagesMessage) {
  // Only the control block says 403 here, while SetUp left the request at 200. The check below
  // therefore proves that the sender carries the status over to the request.
  ecb_.dwHttpStatusCode = 403;
  TnxKovaSendFormPage(&ecb_, nullptr, "ACCESS DENIED");
  EXPECT_EQ(request_->StatusCode, 403);
  ASSERT_NE(request_->ResponseText, nullptr);
  EXPECT_STREQ(request_->ResponseText, "ACCESS DENIED");

  // A 200 page is the page itself, and no message.
  request_->ResponseText = nullptr;
  // The first half left both places at 403, so both are set back before the plain page is sent.
  ecb_.dwHttpStatusCode = 200;
  request_->StatusCode = 200;
  TnxKovaSendFormPage(&ecb_, nullptr, "<p>hello");
  EXPECT_EQ(g_sent.text, "<p>hello");
  EXPECT_EQ(request_->ResponseText, nullptr);
}

TEST_F(PageHooksTest, ServerDefaultsSendTheBuiltInPageWithoutTheEngine) {
  TnxKovaServerHooks = kDefaultServerHooks;
  EXPECT_EQ(TnxKovaServerHooks.SendStatusPage(&ecb_, 403), 1);
  EXPECT_EQ(request_->StatusCode, 403);
  EXPECT_EQ(g_sent.text, kResponsePageTemplate);
  // With no status in the control block, the default form sender is expected to pass the text
  // through as the page itself.
  ecb_.dwHttpStatusCode = 0;
  TnxKovaServerHooks.SendFormPage(&ecb_, nullptr, "text");
  EXPECT_EQ(g_sent.text, "text");
}

}  // namespace
