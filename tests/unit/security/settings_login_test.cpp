// The settings form with the users' own entries: a required login turns the
// request's anonymous session into a login in progress, on a page that names its form
// only once the form step has left CS_NAMEDFORM and before a byte is sent; the save of
// changed options waits the same way.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../server/dispatch_fixture.h"
#include "pages/pages.h"
#include "pages/response_pages.h"
#include "pages/settings_form.h"
#include "security/sessions.h"
#include "security/user_table.h"
#include "server/header_table.h"
#include "server/mapping_hooks.h"

namespace kovatest {
namespace {

// The one session AnonymousAdministrator hands to a request. Note copies its UserName, so each
// snapshot tells whether the login had already changed it.
HttpSession g_session;
// The client's end of the socket pair while ExchangeUnread runs, otherwise -1. With -1,
// BytesAtThePeer answers 0 without asking the system.
int g_peer = -1;
// A snapshot from one hook call. g_seen keeps them in call order, so the tests can check the
// sequence as well as the state.
struct Seen {
  std::string what;
  bool namedFormHeld;
  int bytesSent;
  std::string user;
};
std::vector<Seen> g_seen;

// FIONREAD gives the bytes queued and not yet read. ExchangeUnread reads nothing until the parse
// call has returned, so during the request this is everything sent so far.
int BytesAtThePeer() {
  int queued = 0;
  if (g_peer >= 0) ioctl(g_peer, FIONREAD, &queued);
  return queued;
}

void Note(const char *what, HttpRequest *request) {
  g_seen.push_back(
      {what, request != nullptr && request->HoldsNamedFormLock != 0, BytesAtThePeer(), g_session.UserName});
}

// The local administrator's session: user "anonymous" in the administrator group.
void AnonymousAdministrator(HttpRequest *request) {
  // Starts from an empty session, because an earlier test leaves "login in progress..." in the
  // shared one. The names then go into both the session and the request's own copies, so the two
  // agree when the form is handled.
  g_session = HttpSession{};
  snprintf(g_session.UserName, sizeof g_session.UserName, "anonymous");
  snprintf(g_session.Group, sizeof g_session.Group, "administrator");
  request->Session = &g_session;
  snprintf(request->SessionUserName, sizeof request->SessionUserName, "anonymous");
  snprintf(request->SessionGroup, sizeof request->SessionGroup, "administrator");
}

// The save and scheduler hooks receive just the WorkingSet. The page stores its request here so
// that they can still record that request's lock state.
HttpRequest *g_request = nullptr;
// The brackets around the tag mark where its output begins: the test searches for "[" directly
// followed by the function text.
DWORD NamedSettingsPage(EXTENSION_CONTROL_BLOCK *ecb) {
  g_request = static_cast<HttpRequest *>(ecb->ConnID);
  TnxKovaSendFormPage(ecb, nullptr, "<!.DOCFORM=settings>[<!.ObjectWorkingSet>]");
  return HSE_STATUS_SUCCESS;
}

class SettingsLogin : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    InstallPageHooks();
    g_seen.clear();
    TnxKovaMappingHooks.ReconfigureInstance = [](WorkingSet *) {};
    TnxKovaMappingHooks.IsAdministrator = IsAdministrator;
    TnxKovaServerHooks.UpdateUserToken = AnonymousAdministrator;
    // Records first and changes the session afterwards, so the "login" snapshot still shows the
    // old user name while every later one shows the new.
    TnxKovaServerHooks.SetLoginInProgress = [](HttpRequest *request) {
      Note("login", request);
      return SetLoginInProgress(request);
    };
    // RequestLogging is the one key accepted as an option here. Together with the next hook, which
    // reports 1 without storing anything, it makes a posted RequestLogging count as a changed
    // option that has to be saved.
    TnxKovaServerHooks.IsKnownOptionKey = [](const char *key) { return strcmp(key, "RequestLogging") == 0; };
    TnxKovaServerHooks.ConfigureUserOptions = [](WorkingSet *, const char *, const char *) { return 1; };
    TnxKovaServerHooks.SaveIniFiles = [](WorkingSet *) { Note("save", g_request); };
    TnxKovaServerHooks.StartScheduler = [](WorkingSet *) {
      Note("scheduler", g_request);
      return 0;
    };
  }
  void TearDown() override {
    TnxKovaMappingHooks = kDefaultMappingHooks;
    DispatchTest::TearDown();
  }

  // Sends text and lets the request road run while the client reads nothing, so the
  // bytes that reached it at each step can be counted; then reads the answer.
  std::string ExchangeUnread(const std::string &text) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_EQ(::send(pair[1], text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    ::shutdown(pair[1], SHUT_WR);
    // Must be set before the parse call, since the hooks count bytes through it while the request
    // runs.
    g_peer = pair[1];
    HttpRequest *request = NewRequest(pair[0]);
    TnxKovaParseHttp(request, &request->DataInBuffer, &request->DataInSize, &request->BytesReceived,
                     &request->BytesConsumed);
    // Ends the answer for the reader. Without it the recv loop below would block after the last
    // byte if the request still held its socket open.
    if (request->Socket >= 0) ::shutdown(request->Socket, SHUT_RDWR);
    std::string answer;
    char piece[65536];
    for (ssize_t n; (n = ::recv(pair[1], piece, sizeof piece, 0)) > 0;)
      answer.append(piece, static_cast<size_t>(n));
    // Reset before the descriptor is closed, so that no later Note queries a closed or reused
    // number.
    g_peer = -1;
    ::close(pair[1]);
    // Cleared before Release, so no hook can reach the request after it is gone.
    g_request = nullptr;
    Release(request);
    return answer;
  }
};

// Content-Length is computed from the body, so any form text can be passed. Origin names the same
// host and port as Host.
std::string Post(const std::string &body) {
  return "POST /settings HTTP/1.0\r\nHost: h:2381\r\nOrigin: https://h:2381\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(SettingsLogin, OnANamedPageTheLoginAndTheSaveWaitForTheEndOfTheFormStep) {
  Register("/settings", 0, NamedSettingsPage);
  const std::string answer = ExchangeUnread(Post("LoginRequired=yes&RequestLogging=on"));
  EXPECT_NE(answer.find("[function ObjectWorkingSet()"), std::string::npos) << answer;
  EXPECT_NE(ws_->Flags.load() & OPTION_ANONYMOUS_ACCESS_OFF, 0u);
  // An ASSERT, because the loop below indexes three entries and must not run on a shorter list.
  ASSERT_EQ(g_seen.size(), 3u);
  const char *order[] = {"login", "save", "scheduler"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g_seen[i].what, order[i]);
    EXPECT_FALSE(g_seen[i].namedFormHeld) << order[i];
    EXPECT_EQ(g_seen[i].bytesSent, 0) << order[i];
  }
  // The login is noted before the session changes and the save after it, so these two names prove
  // that the login step came first.
  EXPECT_EQ(g_seen[0].user, "anonymous");
  EXPECT_EQ(g_seen[1].user, "login in progress...");
  EXPECT_STREQ(g_session.UserName, "login in progress...");
  EXPECT_STREQ(g_session.Group, "login in progress...");
  EXPECT_TRUE(NamedFormLockIsFree());
}

TEST_F(SettingsLogin, ElsewhereTheSessionChangesAtOnceAndTheBufferNamesTheLoginPage) {
  KOVAIsapiReference *extension = Register("/plain", 0, [](EXTENSION_CONTROL_BLOCK *) { return DWORD{1}; });
  // A request without a socket, handed straight to SetObjectWorkingSet. No page is being sent, so
  // there is no form step to wait for.
  HttpRequest *request = NewBareRequest(ws_, -1, "127.0.0.1", "test");
  AnonymousAdministrator(request);
  request->Extension = extension;
  request->Method = METHOD_POST;
  AddHeaderEntry(&ws_->MemoryRoot, &request->MemoryGroup, &request->Headers, "Host", "h", HEADER_APPEND);
  EXTENSION_CONTROL_BLOCK ecb{};
  ecb.cbSize = sizeof ecb;
  ecb.ConnID = request;
  // Receives the login page's address: the extension's UrlBase followed by "/tnxlogin.htm".
  char page[260];
  EXPECT_EQ(SetObjectWorkingSet(&ecb, "LoginRequired=yes", page), HSE_STATUS_AUTHORIZATION);
  EXPECT_EQ(std::string(page), std::string(extension->UrlBase) + "/tnxlogin.htm");
  EXPECT_STREQ(g_session.UserName, "login in progress...");
  // One entry means that LoginRequired alone led to neither a save nor a scheduler start; the
  // first test posts RequestLogging too and sees all three.
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_FALSE(g_seen[0].namedFormHeld);
  TnxKovaClearPool(ws_->MemoryRoot, request->MemoryGroup, "test", __LINE__);
}

}  // namespace
}  // namespace kovatest
