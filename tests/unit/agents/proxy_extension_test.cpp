// The built-in extension's procedure over a control block whose callbacks record what
// the routes ask of the server: the route table, the instance-to-instance operations,
// the shutdown and purge operations with their rights and origin checks, the status
// summary, and the entry points and record of "/".
#include "agents/proxy_extension.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.h"
#include "request_harness.h"
#include "server/config_file.h"
#include "server/extension_file.h"
#include "server/extension_registry.h"
#include "server/header_table.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "test_env.h"

namespace kovatest {
namespace {

// What the fakes saw during one request. Call() replaces the whole recorder, so an expectation
// sees the latest request only; a test that needs the sum of several requests has to keep it
// elsewhere.
struct Recorder {
  std::vector<DWORD> codes;       // ServerSupportFunction codes, in order
  std::string formPath;           // the page sent with 2001
  std::string redirect;           // the location of a redirect
  std::string header;             // the header text of code 3
  std::string written;            // WriteClient bytes
  std::string responseMessage;    // the response page's message
  int responsePages = 0;
  std::string formPage;           // the page text sent with SendFormPage
  DWORD rights = 0;               // the answer to 2005
  std::vector<std::string> checked;  // properties asked with 2005
  const char *cookie = nullptr;
};
// The callbacks are plain function pointers and cannot carry the fixture, so they reach its
// recorder through this pointer. SetUp() sets it and TearDown() clears it; a fake called outside
// that span would dereference null.
Recorder *g_rec = nullptr;

// Stands in for the control block's ServerSupportFunction. The code is logged before the switch,
// so a code without a case here still shows up in the list, and the answer is TRUE whatever was
// asked.
BOOL FakeSupport(HCONN, DWORD code, void *buffer, DWORD *size, void *dataType) {
  g_rec->codes.push_back(code);
  switch (code) {
    case HSE_REQ_SEND_GENERIC_FORM:
      // The page path travels in dataType and its length in size, so the string is built from the
      // counted bytes; a null path is recorded as empty.
      g_rec->formPath = dataType ? std::string(static_cast<const char *>(dataType), *size) : "";
      break;
    case HSE_REQ_SEND_URL_REDIRECT_RESP:
      g_rec->redirect = static_cast<const char *>(buffer);
      break;
    case HSE_REQ_SEND_RESPONSE_HEADER:
      g_rec->header = std::string(static_cast<const char *>(dataType), *size);
      break;
    // The property name comes in through buffer and the granted rights go back through dataType.
    // The answer is the same for whichever property is asked, so tests look at the checked list to
    // see which one it was.
    case HSE_REQ_CHECK_SECURITY:
      g_rec->checked.push_back(static_cast<const char *>(buffer));
      *static_cast<DWORD *>(dataType) = g_rec->rights;
      break;
    case HSE_REQ_GET_COOKIE:
      // The cookie is copied only if it fits with its terminating zero; otherwise the caller's
      // buffer stays as it was. "Tarnex-KOVD=abc" has 15 characters and so needs a size of at
      // least 16.
      if (g_rec->cookie && strlen(g_rec->cookie) < *size) strcpy(static_cast<char *>(dataType), g_rec->cookie);
      break;
  }
  return TRUE;
}
BOOL FakeWrite(HCONN, void *buffer, DWORD *bytes, DWORD) {
  // Appends, so a body sent in several writes is compared as one text.
  g_rec->written.append(static_cast<const char *>(buffer), *bytes);
  return TRUE;
}
BOOL FakeResponsePage(EXTENSION_CONTROL_BLOCK *, void *, const char *message) {
  // A null message is recorded as an empty one, so an empty responseMessage alone does not show
  // that a page was sent; responsePages does.
  g_rec->responseMessage = message ? message : "";
  ++g_rec->responsePages;
  return TRUE;
}
BOOL FakeFormPage(EXTENSION_CONTROL_BLOCK *, void *, const char *text) {
  g_rec->formPage = text ? text : "";
  return TRUE;
}
// Puts a marker into the list of support codes instead of cleaning anything. A test can then see
// both that the cleaning was asked for and where it came relative to the rights check.
void CountCacheClean(WorkingSet *, time_t) { g_rec->codes.push_back(99999); }

class ProxyExtensionTest : public HermeticTest {
 protected:
  void SetUp() override {
    g_rec = &rec_;
    // The hooks are global to the process. Keeping the whole structure lets TearDown() also undo
    // the hooks that single tests install later, such as ClientGetUrl and LoadIniFiles.
    saved_ = TnxKovaServerHooks;
    TnxKovaServerHooks.SendResponsePage = FakeResponsePage;
    TnxKovaServerHooks.SendFormPage = FakeFormPage;
    TnxKovaServerHooks.CleanUserCacheByAge = CountCacheClean;
    ws_ = TnxKovaAllocateWorkingSet("test", __LINE__);
    ASSERT_NE(ws_, nullptr);
    ws_->Parameters = &parameters_;
    snprintf(parameters_.KOVAName, sizeof parameters_.KOVAName, "%s", "OwnAgent");
    snprintf(parameters_.ExtensionBase, sizeof parameters_.ExtensionBase, "%s", (dir_ / "ext").c_str());
    snprintf(parameters_.WBEMDirectory, sizeof parameters_.WBEMDirectory, "%s", dir_.path().c_str());
    // The tests start on the main port. Those about behavior off the main port change this word
    // themselves.
    ws_->Port = 2301;
    request_ = NewBareRequest(ws_, -1, "127.0.0.1", "test");
  }
  void TearDown() override {
    TnxKovaServerHooks = saved_;
    g_rec = nullptr;
  }

  // Adds to the table of the one request that the fixture reuses. Call() does not clear the
  // headers, so they hold for later calls too, and a test that wants another origin has to empty
  // the table first.
  void Header(const char *name, const char *value) {
    TnxKovaAddHeaderToTable(0, &ws_->MemoryRoot, &request_->MemoryGroup, &request_->Headers, name, value);
  }

  // Runs the procedure on path with the query (GET) and returns its result.
  DWORD Call(const char *path, const char *query = "", const char *translated = "/mapped/page.htm") {
    // Resetting the recorder also wipes its rights and cookie, so both are copied in again from
    // the fixture. A test sets rights_ or cookie_ once and the value holds for its later calls.
    rec_ = Recorder{};
    rec_.rights = rights_;
    rec_.cookie = cookie_;
    snprintf(pathInfo_, sizeof pathInfo_, "%s", path);
    snprintf(query_, sizeof query_, "%s", query);
    snprintf(translated_, sizeof translated_, "%s", translated);
    ecb_ = EXTENSION_CONTROL_BLOCK{};
    ecb_.cbSize = sizeof ecb_;
    ecb_.ConnID = request_;
    ecb_.lpszMethod = method_;
    ecb_.lpszQueryString = query_;
    ecb_.lpszPathInfo = path ? pathInfo_ : nullptr;
    ecb_.lpszPathTranslated = translated_;
    ecb_.WriteClient = FakeWrite;
    ecb_.ServerSupportFunction = FakeSupport;
    // These fields are results of handling a form. The request object is reused, so a
    // RedirectQueryString left from an earlier call would otherwise pass for one set by this call.
    request_->FormDataCopies = nullptr;
    request_->SettingsResult = 0;
    request_->RedirectQueryString = nullptr;
    return TnxKovaGenericProxyServer(&ecb_);
  }

  Recorder rec_;
  ServerHooks saved_;
  StartupParameters parameters_{};
  WorkingSet *ws_ = nullptr;
  HttpRequest *request_ = nullptr;
  EXTENSION_CONTROL_BLOCK ecb_{};
  char method_[8] = "GET";
  // Writable copies, since the procedure changes separators in the path in place; a test reads the
  // changed path back from here after the call.
  char pathInfo_[512];
  char query_[1024];
  char translated_[260];
  DWORD rights_ = 0;
  // ws_->ClientCache points into this buffer in the purge test. As a member of the fixture it
  // outlives the test body.
  char clientCache_[512];
  const char *cookie_ = nullptr;
};

TEST(ProxyRoutes, WholeAgainstPrefixWithCaseIgnored) {
  const struct {
    const char *path;
    const char *route;  // null: no route (forwarding or the mapped page)
  } cases[] = {
      {"/Proxy/Reconnect", "/Proxy/Reconnect"},
      {"/PROXY/RECONNECT", "/Proxy/Reconnect"},
      {"/Proxy/ReconnectX", nullptr},
      {"/Proxy/Reconnect/", nullptr},
      {"/proxy/translatetag/Agent", "/Proxy/TranslateTag"},
      {"/Proxy/LookupTagAgent", "/Proxy/LookupTag"},
      {"HTTP://x", "http://"},
      {"/tnxLogin.HTM", "/tnxlogin.htm"},
      {"/index.htm", nullptr},
      {"/Proxy/StatusReport", "/Proxy/StatusReport"},
      {"/Proxy/ZRStatusReport", "/Proxy/ZRStatusReport"},
  };
  for (const auto &c : cases) {
    const ProxyRoute *route = FindProxyRoute(c.path);
    if (c.route == nullptr) {
      EXPECT_EQ(route, nullptr) << c.path;
    } else {
      ASSERT_NE(route, nullptr) << c.path;
      // The route carries the table's own spelling, so the expected value can differ in case from
      // the path asked for.
      EXPECT_STREQ(route->path, c.route) << c.path;
    }
  }
}

TEST_F(ProxyExtensionTest, NoPathInfoAndAbsoluteUrlsWriteNothing) {
  EXPECT_EQ(Call(nullptr), DWORD(HSE_STATUS_SUCCESS));
  EXPECT_TRUE(rec_.codes.empty());
  EXPECT_EQ(rec_.responsePages, 0);
  EXPECT_EQ(Call("http://x"), DWORD(HSE_STATUS_ERROR));
  EXPECT_TRUE(rec_.codes.empty());
  EXPECT_EQ(rec_.responsePages, 0);
}

TEST_F(ProxyExtensionTest, APageThatNoRouteTakesIsSentFromItsMappedPath) {
  EXPECT_EQ(Call("\\sub\\index.htm", "", "/mapped/sub/index.htm"), DWORD(HSE_STATUS_SUCCESS));
  // The list holds exactly one code: no rights check and no cookie request goes before the page.
  ASSERT_EQ(rec_.codes, std::vector<DWORD>{HSE_REQ_SEND_GENERIC_FORM});
  EXPECT_EQ(rec_.formPath, "/mapped/sub/index.htm");
  EXPECT_STREQ(pathInfo_, "/sub/index.htm");  // '\' turned into '/'
}

// Call() leaves the mapped path at its default "/mapped/page.htm" here, so a form path under "ext"
// shows that these pages are taken from ExtensionBase and not from the translated path.
TEST_F(ProxyExtensionTest, ServerPagesComeFromTheExtensionBase) {
  for (const char *page : {"tnxopts.htm", "tnxdev.htm", "tnxlogin.htm"}) {
    Call((std::string("/") + page).c_str());
    EXPECT_EQ(rec_.formPath, dir_.path() + "/ext/" + page);
  }
  Call("/proxy/logfile.htm");
  EXPECT_EQ(rec_.formPath, dir_.path() + "/ext/logfile.htm");
}

TEST_F(ProxyExtensionTest, LoginPageQueryOf260IsRefusedAnd259Served) {
  const std::string long_query(260, 'a');
  // The limit counts the whole query string. At 260 characters the answer is a 400 page without a
  // message and no form; substr(1) below drops one character, and at 259 the page is sent with the
  // status still at the 0 that Call() put there.
  EXPECT_EQ(Call("/tnxlogin.htm", long_query.c_str()), DWORD(HSE_STATUS_SUCCESS));
  EXPECT_EQ(ecb_.dwHttpStatusCode, 400u);
  EXPECT_EQ(rec_.responsePages, 1);
  EXPECT_EQ(rec_.responseMessage, "");
  EXPECT_TRUE(rec_.formPath.empty());
  Call("/tnxlogin.htm", long_query.substr(1).c_str());
  EXPECT_EQ(ecb_.dwHttpStatusCode, 0u);
  EXPECT_EQ(rec_.formPath, dir_.path() + "/ext/tnxlogin.htm");
}

TEST_F(ProxyExtensionTest, SettingsPagesApplyTheirFormFirst) {
  for (const char *page : {"/tnxopts.htm", "/tnxdev.htm", "/tnxlogin.htm"}) {
    EXPECT_EQ(Call(page, "RedirectQueryString=abc"), DWORD(HSE_STATUS_SUCCESS)) << page;
    // The stored query string is the trace that the form was applied. The page itself is still
    // sent afterwards, from the extension base.
    ASSERT_NE(request_->RedirectQueryString, nullptr) << page;
    EXPECT_STREQ(request_->RedirectQueryString, "abc") << page;
    EXPECT_EQ(rec_.formPath, dir_.path() + "/ext" + page);
    // A form that asks for the login page leaves the page to the server.
    EXPECT_EQ(Call(page, "Login=yes"), DWORD(HSE_STATUS_AUTHORIZATION)) << page;
    EXPECT_TRUE(rec_.formPath.empty()) << page;
  }
  // A refused login query applies nothing.
  const std::string query = "RedirectQueryString=abc&Login=yes&" + std::string(250, 'a');
  // The query has 34 + 250 = 284 characters, well over the 259 allowed. The length check has to
  // come before the form is applied: otherwise the redirect string would be set, and "Login=yes"
  // would turn the result into HSE_STATUS_AUTHORIZATION.
  EXPECT_EQ(Call("/tnxlogin.htm", query.c_str()), DWORD(HSE_STATUS_SUCCESS));
  EXPECT_EQ(ecb_.dwHttpStatusCode, 400u);
  EXPECT_EQ(request_->RedirectQueryString, nullptr);
}

TEST_F(ProxyExtensionTest, ReconnectVersions) {
  const struct {
    const char *form;
    DWORD result;
    DWORD status;
  } cases[] = {
      {"Version=5.94.0.1", HSE_STATUS_SUCCESS, 400}, {"Version=5.94.1.0", HSE_STATUS_RECONNECT, 0},
      {"Version=6.0.0.0", HSE_STATUS_RECONNECT, 0},  {"Version=5.93.9.9", HSE_STATUS_SUCCESS, 400},
      {"version=5.94", HSE_STATUS_SUCCESS, 400},     {"Version=5.95", HSE_STATUS_RECONNECT, 0},
      {"", HSE_STATUS_RECONNECT, 0},                 {"Name=x", HSE_STATUS_RECONNECT, 0},
  };
  for (const auto &c : cases) {
    // Refusal shows in the status and not in the result: a refused caller gets HSE_STATUS_SUCCESS
    // with 400, an accepted one HSE_STATUS_RECONNECT with the status left at 0. Both get one
    // response page.
    EXPECT_EQ(Call("/Proxy/Reconnect", c.form), c.result) << c.form;
    EXPECT_EQ(ecb_.dwHttpStatusCode, c.status) << c.form;
    EXPECT_EQ(rec_.responsePages, 1) << c.form;
    EXPECT_TRUE(rec_.formPath.empty()) << c.form;
  }
  // None of the reconnects above touches the port word. Only "Flag=Reselect" does, and it adds the
  // PORT_RESELECT bit while keeping the number 2301 in place.
  EXPECT_EQ(ws_->Port.load(), 2301u);
  EXPECT_EQ(Call("/Proxy/Reconnect", "Flag=Reselect"), DWORD(HSE_STATUS_RECONNECT));
  EXPECT_EQ(ws_->Port.load(), 2301u | PORT_RESELECT);
}

TEST_F(ProxyExtensionTest, VerifyComparesTheOwnNameExactly) {
  const struct {
    const char *form;
    DWORD status;
  } cases[] = {{"Name=OwnAgent", 200}, {"name=OwnAgent", 200}, {"Name=ownagent", 404},
               {"Name=", 404},         {"Name=OwnAgentX", 404}, {"", 404}};
  // The field name ignores case but its value does not: "name=OwnAgent" is found and
  // "Name=ownagent" is not. A longer, empty or absent name also gives 404. The procedure returns
  // HSE_STATUS_SUCCESS either way, so callers must read the status.
  for (const auto &c : cases) {
    EXPECT_EQ(Call("/proxy/verify", c.form), DWORD(HSE_STATUS_SUCCESS)) << c.form;
    EXPECT_EQ(ecb_.dwHttpStatusCode, c.status) << c.form;
    EXPECT_EQ(rec_.responsePages, 1);
  }
}

// Off the main port a verify is followed by this instance's reconnect to the main port,
// with the limits of requests between instances; on the main port nothing follows.
TEST_F(ProxyExtensionTest, AVerifyOffTheMainPortAsksTheMainPortToReconnect) {
  // The hook is a plain function pointer, so its lambda cannot capture anything and writes to
  // static lists instead. Statics outlive one run of the test, hence the clearing before use.
  static std::vector<std::string> urls;
  static std::vector<int> limits;
  urls.clear();
  limits.clear();
  TnxKovaServerHooks.ClientGetUrl = [](WorkingSet *, const char *url, int connectMs, int waitMs,
                                       int (*)(HttpClient *), void *) {
    urls.emplace_back(url);
    limits.push_back(connectMs);
    limits.push_back(waitMs);
    return 0;
  };
  ws_->HostNetIp = htonl(0x7F000001);
  Call("/Proxy/Verify", "Name=OwnAgent");
  EXPECT_TRUE(urls.empty());
  ws_->Port = 49400;
  // The name does not match and the answer is 404, yet the reconnect is still sent: it depends on
  // the port, not on the outcome of the verify.
  Call("/Proxy/Verify", "Name=Other");
  EXPECT_EQ(ecb_.dwHttpStatusCode, 404u);
  EXPECT_EQ(rec_.responsePages, 1);
  ASSERT_EQ(urls.size(), 1u);
  // The URL carries the main port 2301, not this instance's 49400, and the fourth part of the
  // version is the working set's FinalRelease.
  EXPECT_EQ(urls[0], "http://127.0.0.1:2301/Proxy/Reconnect?Version=5.94.0." + std::to_string(ws_->FinalRelease));
  // One pair of values also means one request: 2000 ms to connect and 10000 ms to wait.
  EXPECT_EQ(limits, (std::vector<int>{2000, 10000}));
}

TEST_F(ProxyExtensionTest, InstanceNoticesActOnlyOffTheMainPort) {
  static int reloads = 0;
  reloads = 0;
  TnxKovaServerHooks.LoadIniFiles = [](WorkingSet *) { ++reloads; };
  // These notices return the HTTP status 200 itself, not an HSE_STATUS value, and write nothing.
  // On the main port the caller gets the same 200 although no reload takes place, so the result
  // does not tell whether the notice was acted on.
  EXPECT_EQ(Call("/Proxy/ReloadIniFile"), 200u);
  EXPECT_EQ(reloads, 0);
  // A flag bit in the port word counts as another port.
  ws_->Port = 2301u | PORT_REBIND;
  EXPECT_EQ(Call("/Proxy/ReloadIniFile"), 200u);
  EXPECT_EQ(reloads, 1);
  EXPECT_TRUE(rec_.codes.empty());
  EXPECT_EQ(rec_.responsePages, 0);
}

TEST_F(ProxyExtensionTest, ShutdownNeedsBothRightsAndTheSameOrigin) {
  const struct {
    const char *path;
    DWORD granted;
  } routes[] = {{"/Proxy/ShutdownHttp", HSE_STATUS_SHUTDOWN_HTTP}, {"/Proxy/ShutdownProxy", HSE_STATUS_SHUTDOWN_PROXY}};
  for (const auto &r : routes) {
    // This value lacks the 0x2 bit that 0x80000003 has below. One of the two rights is not enough:
    // the result is HSE_STATUS_AUTHORIZATION, with no response page, and "Shutdown" is the one
    // property asked about.
    rights_ = 0x80000001u;
    EXPECT_EQ(Call(r.path), DWORD(HSE_STATUS_AUTHORIZATION)) << r.path;
    EXPECT_EQ(rec_.checked, std::vector<std::string>{"Shutdown"});
    EXPECT_EQ(rec_.responsePages, 0);
    rights_ = 0x80000003u;
    EXPECT_EQ(Call(r.path), r.granted) << r.path;
    EXPECT_EQ(rec_.responsePages, 1);
    EXPECT_NE(rec_.responseMessage.find("Shutdown HTTP"), std::string::npos);
  }
  Header("Host", "server:2301");
  for (const char *origin : {"http://evil:2301", "null"}) {
    // Header() only adds, so without a fresh table the second round would still carry the Origin
    // of the first. Host goes with it and has to be added again.
    request_->Headers = HeaderTable{};
    Header("Host", "server:2301");
    Header("Origin", origin);
    // rights_ still holds both bits from the loop above, so the 403 comes from the origin alone.
    // The empty checked list shows the order: the origin is compared before any rights are asked
    // for.
    EXPECT_EQ(Call("/Proxy/ShutdownHttp"), DWORD(HSE_STATUS_SUCCESS)) << origin;
    EXPECT_EQ(ecb_.dwHttpStatusCode, 403u);
    EXPECT_TRUE(rec_.checked.empty());
    EXPECT_EQ(rec_.responseMessage, "");
  }
  request_->Headers = HeaderTable{};
  Header("Host", "server:2301");
  // Without an Origin header the Referer is compared with Host, and here server and port agree.
  // The calls in the first loop had neither header and were let through too, so a missing origin
  // does not count as a foreign one.
  Header("Referer", "http://server:2301/page.htm");
  EXPECT_EQ(Call("/Proxy/ShutdownProxy"), DWORD(HSE_STATUS_SHUTDOWN_PROXY));
}

TEST_F(ProxyExtensionTest, PurgeOptions) {
  ws_->ClientCache = clientCache_;
  snprintf(clientCache_, sizeof clientCache_, "%s/cache", dir_.path().c_str());
  // Builds the same agent directory for two users and a second extension for one of them. A purge
  // that works deletes part of this tree, so it is made again before each form.
  auto make = [&] {
    WriteFile(dir_ / "cache/USER0001/agent/page.htm", "x");
    WriteFile(dir_ / "cache/USER0002/agent/page.htm", "x");
    WriteFile(dir_ / "cache/USER0001/other/page.htm", "x");
  };
  rights_ = 0x80000003u;
  // The leading slash of the name is optional. The purge goes through every user's directory and
  // leaves other extensions alone.
  for (const char *form : {"Extension=/agent", "Extension=agent"}) {
    make();
    EXPECT_EQ(Call("/Proxy/Purge", form), DWORD(HSE_STATUS_SUCCESS)) << form;
    EXPECT_FALSE(FileExists(dir_ / "cache/USER0001/agent")) << form;
    EXPECT_FALSE(FileExists(dir_ / "cache/USER0002/agent")) << form;
    EXPECT_TRUE(FileExists(dir_ / "cache/USER0001/other/page.htm")) << form;
    EXPECT_EQ(rec_.responseMessage, "<P><B><!=PurgeAll>Purge complete<!/PurgeAll></B>");
  }
  // None of these names may reach the file system. Joined below USER0001, an empty name or a lone
  // slash would stand for the user's whole directory, and "../USER0001" would lead back to it, so
  // the other extension's page is checked as well.
  for (const char *form : {"Extension=", "Extension=/", "Extension=/../x", "Extension=../USER0001"}) {
    make();
    Call("/Proxy/Purge", form);
    EXPECT_TRUE(FileExists(dir_ / "cache/USER0001/agent/page.htm")) << form;
    EXPECT_TRUE(FileExists(dir_ / "cache/USER0001/other/page.htm")) << form;
  }
  // Rights: the name and All need "Purge"; Current needs none.
  rights_ = 0;
  make();
  EXPECT_EQ(Call("/Proxy/Purge", "Extension=agent"), DWORD(HSE_STATUS_AUTHORIZATION));
  EXPECT_TRUE(FileExists(dir_ / "cache/USER0001/agent/page.htm"));
  EXPECT_EQ(Call("/Proxy/Purge", "User=All"), DWORD(HSE_STATUS_AUTHORIZATION));
  // The rights check is the only entry. The marker 99999 is missing, so the cache cleaning was not
  // started before the refusal.
  EXPECT_EQ(rec_.codes, std::vector<DWORD>{HSE_REQ_CHECK_SECURITY});
  EXPECT_EQ(Call("/Proxy/Purge", "User=Current"), DWORD(HSE_STATUS_SUCCESS));
  EXPECT_TRUE(rec_.checked.empty());
  EXPECT_NE(rec_.responseMessage.find("Purge USER"), std::string::npos);
  rights_ = 0x80000003u;
  EXPECT_EQ(Call("/Proxy/Purge", "User=All"), DWORD(HSE_STATUS_SUCCESS));
  // With both rights the marker comes last, after the check. The cleaning itself is faked, so this
  // shows the request for it and not its effect on the files.
  EXPECT_EQ(rec_.codes.back(), 99999u);
  // The echo of an unknown option is text.
  Call("/Proxy/Purge", "<b>%3C!.Tag%3E");
  // The option is decoded first and escaped afterwards. The encoded "%3C" therefore comes out in
  // the same escaped form as the literal sign; in the other order it would get into the page as a
  // live bracket.
  EXPECT_EQ(rec_.responseMessage,
            "<P><B><!=PurgeUnknown>Unknown option<!/PurgeUnknown> '&lt;b&gt;&lt;!.Tag&gt;'</B>");
  // A cross-site purge does nothing.
  make();
  // These headers come last in the test because they stay on the request; any purge called after
  // this point would be refused as well. The rights are still granted, so the 403 is due to the
  // origin.
  Header("Host", "server:2301");
  Header("Origin", "http://other:2301");
  EXPECT_EQ(Call("/Proxy/Purge", "Extension=agent"), DWORD(HSE_STATUS_SUCCESS));
  EXPECT_EQ(ecb_.dwHttpStatusCode, 403u);
  EXPECT_TRUE(FileExists(dir_ / "cache/USER0001/agent/page.htm"));
}

TEST_F(ProxyExtensionTest, StatusSummaryCountsEveryRecord) {
  // Four records are chained, but only two get lines: "/" and "a" are counted without being
  // listed. The name stored with a backslash is written with a slash, and the 0x2 flag adds the
  // "Hidden=yes" line after its extension without keeping it out of the list.
  KOVAIsapiReference root{}, one{}, agent{}, hidden{};
  snprintf(root.Name, sizeof root.Name, "/");
  snprintf(one.Name, sizeof one.Name, "a");
  snprintf(agent.Name, sizeof agent.Name, "\\Agent");
  snprintf(hidden.Name, sizeof hidden.Name, "/Hidden");
  hidden.Flags = 0x2;
  root.Next = &one;
  one.Next = &agent;
  agent.Next = &hidden;
  ws_->Extensions = &root;
  // The type is compared without case and over its own length, so "SUMMARYXYZ" also asks for the
  // summary.
  for (const char *form : {"Type=summary", "type=SUMMARYXYZ"}) {
    Call("/Proxy/StatusReport", form);
    const std::string body = "ISAPIExtension=/Agent\r\nISAPIExtension=/Hidden\r\nHidden=yes\r\nExtensionCount=4\r\n";
    EXPECT_EQ(rec_.written, body) << form;
    // The content length is the size of the body just compared. No cookie is set yet, so the fake
    // leaves the buffer untouched, and the Set-Cookie line is sent with an empty value.
    EXPECT_EQ(rec_.header, "Content-type: text/html\r\nContent-length: " + std::to_string(body.size()) +
                               "\r\nSet-Cookie: \r\n\r\n");
  }
  cookie_ = "Tarnex-KOVD=abc";
  Call("/Proxy/StatusReport", "Type=Detail");
  // rfind with position 0 tests for a prefix: only the start of the report is fixed here, and its
  // remaining lines may vary.
  EXPECT_EQ(rec_.written.rfind("SSO=1\r\nSTE=1\r\nCommonHomePage=1\r\nISAPIExtension=/Proxy\r\n", 0), 0u);
  EXPECT_NE(rec_.written.find("HTTPServer=Tarnex HTTP Server 5.94.0\r\nISAPIExtension=/Agent\r\nProxy=No\r\n"),
            std::string::npos);
  EXPECT_NE(rec_.header.find("Set-Cookie: Tarnex-KOVD=abc\r\n"), std::string::npos);
  // An unknown type writes no report body and is answered with a response page instead.
  Call("/Proxy/StatusReport", "Type=other");
  EXPECT_TRUE(rec_.written.empty());
  EXPECT_EQ(rec_.responsePages, 1);
  // The records are locals of this test, so the working set must not keep pointing at them once
  // the body ends.
  ws_->Extensions = nullptr;
}

// The detail report's lines of one extension: its root URL from the first
// description's link, and its registration lines from the kept configuration image.
TEST_F(ProxyExtensionTest, StatusDetailNamesTheRootUrlAndTheRegisteringInstance) {
  // The second entry, with size 0, marks the end of the array, and DescriptionCount below includes
  // it. The link target in the first entry's text is what the report gives as ROOTUrl.
  KOVAMessage description[] = {{sizeof(KOVAMessage), const_cast<char *>("ENG"),
                                const_cast<char *>("<a href=\"/agent/index.htm\">Agent</a>")},
                               {0, nullptr, nullptr}};
  KOVAIsapiReference agent, other;
  TnxKovaInitIsapiReference(&agent);
  TnxKovaInitIsapiReference(&other);
  snprintf(agent.Name, sizeof agent.Name, "/Agent");
  snprintf(agent.HostInetPort, sizeof agent.HostInetPort, "2301");
  agent.Flags = 0x100;
  agent.Description = description;
  agent.DescriptionCount = 2;
  snprintf(other.Name, sizeof other.Name, "/Other");
  snprintf(other.HostInetPort, sizeof other.HostInetPort, "2302");
  agent.Next = &other;
  ws_->Extensions = &agent;

  // Instance 7 on 2301 lists /Agent in its file; instance 8 on 2302 has no file.
  std::vector<uint8_t> file;
  EncodeExtensionRecord(agent, file);
  // The file goes to the path that the server code computes for instance 7, so the lookup finds it
  // without the test knowing the naming rule.
  ASSERT_TRUE(WriteFile(TnxKovaExtensionFilePath(ws_, 7), std::string(file.begin(), file.end())));
  struct Case {
    uint32_t release;
    uint8_t type;
    const char *server;
  };
  // The first row has a final release and keeps a trailing space where the second has
  // "(Pre-Release)". The type byte is printed as a signed number: 0xFE is 254, and 254 - 256 = -2.
  for (const Case &c : {Case{1, 0, "HTTPServer=Tarnex HTTP Server 5.94.0 \r\n"},
                        Case{0, 0xFE, "HTTPServer=Tarnex HTTP Server 5.94.0 (Pre-Release)\r\n"}}) {
    KOVDHeader header;
    std::vector<uint8_t> bytes;
    EncodeKOVDHeader(header, bytes);
    KOVARecord elsewhere, own;
    snprintf(elsewhere.Name, sizeof elsewhere.Name, "Elsewhere");
    // This record comes first in the image, so a report that simply took the first one would name
    // "Elsewhere" as the host of /Agent.
    elsewhere.InstanceNumber = 8;
    elsewhere.Port = 2302;
    EncodeKOVARecord(elsewhere, bytes);
    // Remembers where the second record starts, so that its type byte can be patched into the
    // encoded bytes below. This has to happen before the bytes are copied and parsed.
    const size_t at = bytes.size();
    snprintf(own.Name, sizeof own.Name, "AgentHost");
    own.InstanceNumber = 7;
    own.Port = 2301;
    own.MajorVersion = 5;
    own.MinorVersion = 94;
    own.FinalRelease = c.release;
    EncodeKOVARecord(own, bytes);
    bytes[at + KOVAR_RESERVED] = c.type;
    ConfigurationImage image;
    image.Bytes = bytes;
    image.View = ParseConfiguration(image.Bytes);
    ws_->Configuration = &image;
    ASSERT_EQ(image.View.Records.size(), 2u);
    // Checks the precondition on its own: if the extension file were not readable, the report
    // below would differ for a reason that has nothing to do with the report.
    ASSERT_EQ(FindIsapiInExtensionFile(ws_, 7, &agent), 1);
    Call("/Proxy/ZRStatusReport");
    // The image is local to this round of the loop, so the pointer is taken back before the image
    // is destroyed.
    ws_->Configuration = nullptr;
    const std::string expected = std::string("ISAPIExtension=/Agent\r\nProxy=Yes\r\nROOTUrl=/agent/index.htm\r\n") +
                                 "State=Running\r\nKOVAName=AgentHost\r\nKOVAType=" + (c.type ? "-2" : "0") +
                                 "\r\nCIMOM=1\r\n" + c.server +
                                 "ISAPIExtension=/Other\r\nProxy=No\r\nState=Registered\r\n";
    // Compares from the first extension to the very end of the report, so any extra line fails
    // too. /Other stays "Registered" although instance 8 has its port, because no extension file
    // lists it there.
    const size_t begin = rec_.written.find("ISAPIExtension=/Agent");
    ASSERT_NE(begin, std::string::npos);
    EXPECT_EQ(rec_.written.substr(begin), expected);
  }
  // Without an image no record fits; with more than 3 requests active no lines at all.
  Call("/Proxy/StatusReport", "Type=detail");
  EXPECT_NE(rec_.written.find("ROOTUrl=/agent/index.htm\r\nState=Registered\r\nISAPIExtension=/Other"),
            std::string::npos);
  ws_->ActiveRequestCount = 4;
  Call("/Proxy/StatusReport", "Type=detail");
  EXPECT_NE(rec_.written.find("ROOTUrl=/agent/index.htm\r\nISAPIExtension=/Other\r\nProxy=No\r\n"),
            std::string::npos);
  // Neither extension gets a State line now, while the names, proxy lines and root URL are still
  // written.
  EXPECT_EQ(rec_.written.find("State=Registered"), std::string::npos);
  ws_->ActiveRequestCount = 0;
  ws_->Extensions = nullptr;
}

// The trusted-certificate pages and the single login answer through their own
// handlers: each refuses an anonymous caller in its own way.
TEST_F(ProxyExtensionTest, CertificatePagesAndSingleLoginReachTheirHandlers) {
  const std::string longQuery = "GetZRCert=" + std::string(249, 'h');
  ASSERT_EQ(longQuery.size(), 259u);
  // The limit here is one character lower than on the login page: 10 + 249 = 259 characters are
  // refused with 400, while the login page serves a query of 259.
  EXPECT_EQ(Call("/proxy/zrcert.htm", longQuery.c_str()), DWORD(HSE_STATUS_SUCCESS));
  EXPECT_EQ(ecb_.dwHttpStatusCode, 400u);
  EXPECT_EQ(rec_.responsePages, 1);
  EXPECT_EQ(rec_.responseMessage, "");
  EXPECT_TRUE(rec_.formPath.empty());
  // 258 characters reach the page, which wants an administrator.
  EXPECT_EQ(Call("/proxy/ZRCert.htm", longQuery.substr(1).c_str()), DWORD(HSE_STATUS_AUTHORIZATION));
  // The length was accepted, so the refusal now comes from the missing login. It shows in the
  // result alone, with no response page.
  EXPECT_EQ(rec_.responsePages, 0);
  EXPECT_TRUE(rec_.formPath.empty());
  // Adding a certificate refuses in another way: the result is HSE_STATUS_SUCCESS, and the 403
  // goes out with a response page.
  EXPECT_EQ(Call("/proxy/addZRCert"), DWORD(HSE_STATUS_SUCCESS));
  EXPECT_EQ(ecb_.dwHttpStatusCode, 403u);
  EXPECT_EQ(rec_.responsePages, 1);
  EXPECT_TRUE(rec_.formPath.empty());
  // A single login without its signed parameters goes to the login page.
  EXPECT_EQ(Call("/Proxy/SSO"), DWORD(HSE_STATUS_AUTHORIZATION));
  EXPECT_TRUE(rec_.formPath.empty());
  EXPECT_TRUE(rec_.redirect.empty());
}

TEST_F(ProxyExtensionTest, GetKeyAndRedirects) {
  // The key is the current time in seconds, sent as decimal text. Taking the time before and after
  // the call gives bounds that hold even if the second changes in between.
  const time_t before = time(nullptr);
  Call("/Proxy/GetKey");
  const unsigned long key = std::stoul(rec_.formPage);
  EXPECT_GE(key, static_cast<unsigned long>(before));
  EXPECT_LE(key, static_cast<unsigned long>(time(nullptr)));
  Call("/proxy/CONFIGUI");
  EXPECT_EQ(rec_.redirect, "/?chppath=settings::http%20server&chppage=options");
  EXPECT_TRUE(rec_.formPath.empty());
}

TEST_F(ProxyExtensionTest, TranslateTagRendersTheLocalTranslationAndRefusesKeysThatLeaveTheTag) {
  KOVAIsapiReference agent{}, remote{};
  snprintf(agent.Name, sizeof agent.Name, "/Agent");
  snprintf(agent.HostInetPort, sizeof agent.HostInetPort, "2301");
  snprintf(remote.Name, sizeof remote.Name, "/Remote");
  // Nothing answers on the remote owner's port, so its forwarding writes nothing either.
  snprintf(remote.HostInetPort, sizeof remote.HostInetPort, "%d", ClosedLoopbackPort());
  agent.Next = &remote;
  ws_->Extensions = &agent;
  // The extension is found without regard to case, but the tag repeats the spelling of the
  // request: "agent" here, "Agent" further down. The closing part takes the key only up to its
  // equals sign, so "Key=Default" closes with "Key".
  Call("/Proxy/TranslateTag/agent", "Key=Default");
  EXPECT_EQ(rec_.formPage, "<!=/agent/Key=Default><!/Key>");
  // No hold on the record may remain after the request.
  EXPECT_EQ(agent.Holds, 0);
  EXPECT_TRUE(rec_.codes.empty());
  // A key of 512 characters is answered with 500 and nothing is rendered; 511 are rendered in
  // full. This key has no equals sign, so the whole of it appears again in the closing part.
  const std::string long_key(512, 'k');
  Call("/Proxy/TranslateTag/Agent", long_key.c_str());
  EXPECT_EQ(ecb_.dwHttpStatusCode, 500u);
  EXPECT_TRUE(rec_.formPage.empty());
  EXPECT_EQ(rec_.responsePages, 1);
  Call("/Proxy/TranslateTag/Agent", long_key.substr(1).c_str());
  EXPECT_EQ(rec_.formPage, "<!=/Agent/" + long_key.substr(1) + "><!/" + long_key.substr(1) + ">");
  for (const char *key : {"Hello%3E%3C!.StringWorkingSet=wbemport", "a%3Cb", "a%0Db", "a%0Ab", "<x"}) {
    // Both routes must refuse these keys. They are checked after decoding, so "%3C", "%0D" and
    // "%0A" count like the characters they stand for. Placed in the tag, such a key could end it
    // early and start one of its own, as the first key tries to do.
    for (const char *route : {"/Proxy/TranslateTag/Agent", "/Proxy/LookupTag/Agent"}) {
      Call(route, key);
      EXPECT_EQ(ecb_.dwHttpStatusCode, 400u) << route << " " << key;
      EXPECT_TRUE(rec_.formPage.empty()) << key;
      EXPECT_EQ(rec_.responseMessage, "");
    }
  }
  // Another instance's extension, and an unknown one: nothing is written.
  for (const char *route : {"/Proxy/TranslateTag/Remote", "/Proxy/TranslateTag/Nobody", "/Proxy/LookupTag/Agent"}) {
    // The local /Agent is in this list too, but under LookupTag: that route writes nothing for a
    // key which TranslateTag renders.
    Call(route, "Key=Default");
    EXPECT_TRUE(rec_.formPage.empty()) << route;
    EXPECT_TRUE(rec_.codes.empty()) << route;
    EXPECT_EQ(rec_.responsePages, 0) << route;
  }
  ws_->Extensions = nullptr;
}

TEST(ProxyEntryPoints, VersionAndTerminate) {
  HSE_VERSION_INFO info{};
  EXPECT_TRUE(TnxKovaProxyGetExtensionVersion(&info));
  EXPECT_EQ(info.dwExtensionVersion, 0x855E0000u);
  EXPECT_STREQ(info.lpszExtensionDesc, "Tarnex HTTP Server 5.94.0");
  EXPECT_TRUE(TnxKovaProxyTerminateExtension(0));
}

TEST_F(ProxyExtensionTest, TheRootRecordCarriesItsDescriptionAndProperties) {
  // The registration changes the working set's list of extensions, so it runs inside the server's
  // critical section.
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  ASSERT_EQ(RegisterProxyRootExtension(ws_), 0);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  const KOVAIsapiReference *root = ws_->Extensions;
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->Name, "/");
  EXPECT_EQ(std::string(root->UrlBase), dir_.path() + "/ext");
  EXPECT_EQ(root->HttpExtensionProc, &TnxKovaGenericProxyServer);
  EXPECT_EQ(root->GetExtensionVersion, &TnxKovaProxyGetExtensionVersion);
  EXPECT_EQ(root->TerminateExtension, &TnxKovaProxyTerminateExtension);
  // One text gives a count of 2 because the end entry is counted. In the same way the properties
  // count 4 for three names, and the loop below stops at 3 so as not to read the end entry's name.
  ASSERT_EQ(root->DescriptionCount, 2u);
  EXPECT_STREQ(root->Description[0].Language, "ENG");
  EXPECT_EQ(std::string(root->Description[0].Content).rfind("<A HREF=/><!=HomePage=tnxpdmsg>", 0), 0u);
  ASSERT_EQ(root->PropertiesCount, 4u);
  const char *names[] = {"Shutdown", "Debug", "Purge"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(root->Properties[i].Name, names[i]);
    EXPECT_EQ(root->Properties[i].ReadAccess, 2u);
    EXPECT_EQ(root->Properties[i].WriteAccess, 4u);
  }
}

// Other instances read the record from its extension file: every array keeps its end
// entry, so the record survives the file.
TEST_F(ProxyExtensionTest, TheRootRecordSurvivesItsExtensionFile) {
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  ASSERT_EQ(RegisterProxyRootExtension(ws_), 0);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  // Checks the lists in memory first, so a failure further down points to the encoding or the
  // reading and not to the registration.
  ASSERT_TRUE(CheckIsapiLists(ws_->Extensions));
  std::vector<uint8_t> file;
  EncodeExtensionRecord(*ws_->Extensions, file);
  int seen = 0;
  const int walk = ReadExtensionFile(file, nullptr, [&](KOVAIsapiReference &back) {
    ++seen;
    EXPECT_STREQ(back.Name, "/");
    EXPECT_EQ(back.PropertiesCount, 4u);
    EXPECT_STREQ(back.Properties[2].Name, "Purge");
    EXPECT_EQ(std::string(back.Properties[0].Description[0].Content).rfind("<!=Shutdown=tnxpdmsg>", 0), 0u);
    return true;
  });
  EXPECT_EQ(walk, int(EXTENSION_FILE_END));
  // The expectations on the record sit inside the callback and would pass unnoticed if it were
  // never called; the counter shows that it ran exactly once.
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace kovatest
