// The login and password-change operations through control blocks: the form values,
// the redirect, the refusals, the lockout and the events.
#include <cstring>

#include "check_fixture.h"
#include "security/login_limits.h"
#include "security/login_pages.h"
#include "security/trust_options.h"
#include "server/header_table.h"
#include "server/server_hooks.h"

namespace {

using kovatest::CheckReply;
using kovatest::HashOf;
using kovatest::MakeRecord;
using kovatest::ReadFile;

struct Sent {
  std::string location, header, page;
};
// The hooks below get no pointer to the test's data, so they write through this global. Run sets
// it only around the operation; while it is null the hooks record nothing.
Sent *g_sent = nullptr;

// For a redirect the buffer carries the location and the type argument carries the extra header
// text. Other codes are acknowledged with TRUE and leave no trace in the outcome.
BOOL CaptureSupport(HCONN, DWORD code, void *buffer, DWORD *, void *type) {
  if (code == HSE_REQ_SEND_URL_REDIRECT_RESP && g_sent != nullptr) {
    g_sent->location = static_cast<const char *>(buffer);
    g_sent->header = type != nullptr ? static_cast<const char *>(type) : "";
  }
  return TRUE;
}
BOOL CapturePage(EXTENSION_CONTROL_BLOCK *, void *, const char *message) {
  if (g_sent != nullptr) g_sent->page = message;
  return TRUE;
}

struct Post {
  std::string body;
  std::string cookie;  // the Cookie header, none when empty
  std::string method = "POST";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string address = "127.0.0.1";
  // The dispatcher's user check runs first (a password change's session).
  bool check = false;
};

struct Outcome {
  Sent sent;
  std::string setCookie, user;
};

// Drives the operations directly with a hand-built control block, against a users file and an
// event log of the test's own. The failure counts and the server hooks outlive a test, so SetUp
// and TearDown both reset the limits and TearDown puts the default hooks back.
class LoginPages : public kovatest::UserCheckTest {
 protected:
  void SetUp() override {
    UserCheckTest::SetUp();
    ResetLoginLimits();
    DebugSetEventLogPath(events_.c_str());
    // The password of "blank" is three blanks, which a form sends as "+++".
    WriteUsers({MakeRecord("admin", "administrator", HashOf("admin", "pw").c_str()),
                MakeRecord("administrator", "administrator", HashOf("administrator", "root").c_str()),
                MakeRecord("operator", "operator", HashOf("operator", "op").c_str()),
                MakeRecord("blank", "user", HashOf("blank", "   ").c_str())});
    TnxKovaServerHooks.SendResponsePage = CapturePage;
  }
  void TearDown() override {
    TnxKovaServerHooks = kDefaultServerHooks;
    DebugSetEventLogPath(nullptr);
    // These settings are globals that single tests change; without the reset a limit of 0 or 3
    // would carry over into the next test.
    TnxKovaLoginFailureLimit = 5;
    TnxKovaLoginFailureWindowMins = 5;
    TnxKovaLoginLockoutMins = 5;
    ResetLoginLimits();
    UserCheckTest::TearDown();
  }

  // Builds a request, optionally runs the user check, calls the operation and gathers what the
  // hooks and the request hold afterwards. The outcome keeps copies only, because the request's
  // pool is cleared before it is returned.
  Outcome Run(const Post &p, DWORD (*operation)(EXTENSION_CONTROL_BLOCK *)) {
    WorkingSet *ws = ws_.get();
    HttpRequest *r = kovatest::NewBareRequest(ws, -1, p.address.c_str(), "test");
    MemoryRoot *root = &ws->MemoryRoot;
    // The table has to exist before the cookie is stored as a server variable below.
    r->ServerVariables = NewServerVariableTable(r);
    r->FullUri = DuplicatePoolString("/Proxy/SSLLogin", root, &r->MemoryGroup, "test", __LINE__);
    if (!p.cookie.empty()) {
      r->Cookie = DuplicatePoolString(p.cookie.c_str(), root, &r->MemoryGroup, "test", __LINE__);
      TnxKovaPutServerVariable(r, "HTTP_COOKIE", nullptr, p.cookie.c_str(), 1);
    }
    for (const auto &[name, value] : p.headers)
      AddHeaderEntry(root, &r->MemoryGroup, &r->Headers, name.c_str(), value.c_str(), HEADER_APPEND);
    // Needs the cookie set above, since that is how the check finds the session the password
    // change acts for.
    if (p.check) TnxKovaUpdateUserToken(r);
    // The control block takes pointers to writable characters, so it gets local copies and the
    // caller's Post stays as it was.
    std::string body = p.body;
    std::string method = p.method;
    EXTENSION_CONTROL_BLOCK ecb{};
    ecb.cbSize = sizeof ecb;
    ecb.ConnID = r;
    ecb.lpszMethod = method.data();
    ecb.lpbData = reinterpret_cast<unsigned char *>(body.data());
    ecb.cbAvailable = static_cast<DWORD>(body.size());
    // Equal to cbAvailable: the whole body is already in memory and nothing is left to read from
    // the client.
    ecb.cbTotalBytes = ecb.cbAvailable;
    ecb.ServerSupportFunction = CaptureSupport;
    Outcome out;
    g_sent = &out.sent;
    operation(&ecb);
    g_sent = nullptr;
    out.setCookie = r->SetCookie != nullptr ? r->SetCookie : "";
    out.user = r->SessionUserName;
    TnxKovaClearPool(ws->MemoryRoot, r->MemoryGroup, "test", __LINE__);
    return out;
  }
  Outcome Login(const Post &p) { return Run(p, ProcessSSLLogin); }
  // Fetches a cookie first by a visit without one, so the post arrives with an anonymous session,
  // as from a browser that has loaded a page.
  Post Form(const std::string &body) {
    Post p;
    p.body = body;
    p.cookie = Get("").value;
    return p;
  }
  std::string Events() { return ReadFile(events_); }
  size_t Count(const std::string &text) {
    const std::string all = Events();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  std::string events_ = dir_ / "events.log";
};

constexpr const char kRejected[] = "<font size=4><br><center><b>Your login attempt was rejected.</b></center></font>";

TEST_F(LoginPages, FieldValuesComeFromThePostedBodyStillEncoded) {
  WorkingSet *ws = ws_.get();
  // Names match without case but only as a whole, so "passwordx" is not "password", and a name
  // without '=' counts as absent. A CR or LF ends a value: "p\rq" gives "p". Percent codes and
  // plus signs stay for the caller to decode.
  struct Case {
    const char *body;
    const char *name;
    const char *value;  // NULL: absent
  } cases[] = {
      {"user=admin&password=a%20b", "password", "a%20b"},
      {"USER=admin", "user", "admin"},
      {"passwordx=1&password=2", "password", "2"},
      {"passwordx=1", "password", nullptr},
      {"password", "password", nullptr},
      {"a=1\r\n&password=p\rq&b=2", "password", "p"},
      {"a=1&b=x+y", "b", "x+y"},
      {"", "user", nullptr},
  };
  for (const Case &c : cases) {
    HttpRequest *r = kovatest::NewBareRequest(ws, -1, "127.0.0.1", "test");
    std::string body = c.body;
    char method[] = "POST";
    EXTENSION_CONTROL_BLOCK ecb{};
    ecb.ConnID = r;
    ecb.lpszMethod = method;
    ecb.lpbData = reinterpret_cast<unsigned char *>(body.data());
    ecb.cbAvailable = static_cast<DWORD>(body.size());
    char *value = GetRequestFieldValue(&ecb, c.name);
    if (c.value == nullptr)
      EXPECT_EQ(value, nullptr) << c.body;
    else
      EXPECT_STREQ(value, c.value) << c.body;
    char get[] = "GET";
    // The same body is offered again under GET, so only the method can make the value disappear.
    ecb.lpszMethod = get;
    EXPECT_EQ(GetRequestFieldValue(&ecb, c.name), nullptr) << "a query never counts: " << c.body;
    TnxKovaClearPool(ws->MemoryRoot, r->MemoryGroup, "test", __LINE__);
  }
}

TEST_F(LoginPages, TheRedirectNeverLeavesTheServer) {
  // The values may be encoded twice: "a%252Fb.htm" becomes "a%2Fb.htm" and then "a/b.htm".
  // Browsers read a location starting with "//" as another host and treat a backslash like a
  // slash, so leading ones shrink to a single slash after decoding: "%255C%252Fevil" becomes
  // "%5C%2Fevil", then "\/evil", and ends as "/evil".
  struct Case {
    const char *url, *query, *location;
  } cases[] = {
      {"tnxlogin.htm", "", "/"},
      {"TnxLogout.htm", "", "/"},
      {"a%252Fb.htm", "k%253Dv", "/a/b.htm?k=v"},
      {"%252F%252Fevil.example/x", "", "/evil.example/x"},
      {"%5Cevil.example", "", "/evil.example"},
      {"%255C%252Fevil", "", "/evil"},
      {"//evil", "", "/evil"},
      {"", "", "/"},
      {"index.htm", "", "/index.htm"},
  };
  for (const Case &c : cases) EXPECT_EQ(BuildLoginRedirect(c.url, c.query), c.location) << c.url;
}

TEST_F(LoginPages, ASuccessRedirectsWithTheHeaderANewCookieAndAnEvent) {
  Post p = Form("user=admin&password=pw&redirecturl=a%252Fb.htm&redirectquerystring=k%253Dv");
  Outcome out = Login(p);
  EXPECT_EQ(out.sent.location, "/a/b.htm?k=v");
  EXPECT_EQ(out.sent.header, "TnxNym-Login: success\r\n");
  EXPECT_EQ(out.user, "admin");
  EXPECT_NE(out.setCookie, "");
  // Login must issue a new session cookie instead of keeping the one the anonymous visitor sent.
  // Only the first 40 characters are compared, because attributes after the value would make the
  // full strings differ anyway.
  EXPECT_NE(out.setCookie.substr(0, 40), p.cookie.substr(0, 40));
  EXPECT_NE(Events().find("Login Succeeded: as user 'admin' from 127.0.0.1 \n"), std::string::npos) << Events();
}

// Plus signs have to become blanks before the percent codes are decoded. In the other order
// "a%2Bb" would turn into "a+b" and then into "a b", and the second login would fail.
TEST_F(LoginPages, PlusSignsAreBlanksAndAnEncodedPlusIsAPlus) {
  EXPECT_EQ(Login(Form("user=blank&password=+++")).user, "blank");
  // Rewrites the users file while the instance is running; the login that follows must see the new
  // record.
  WriteUsers({MakeRecord("plus", "user", HashOf("plus", "a+b").c_str())});
  EXPECT_EQ(Login(Form("user=plus&password=a%2Bb")).user, "plus");
}

TEST_F(LoginPages, FailuresShowTheirPageAndWriteTheirReason) {
  Outcome wrong = Login(Form("user=admin&password=bad"));
  EXPECT_EQ(wrong.sent.page, kRejected);
  EXPECT_EQ(wrong.sent.location, "");
  EXPECT_EQ(wrong.user, "anonymous");
  EXPECT_NE(wrong.setCookie, "") << "the anonymous session's cookie goes out";
  EXPECT_NE(Events().find("Login Failed: as user 'admin' from 127.0.0.1 \nUser authentication failed.\n"),
            std::string::npos)
      << Events();

  // The password is right this time, but without a cookie the login is refused with the same page
  // and the same logged reason as a wrong password, which brings the count to 2.
  Post noCookie = Form("user=admin&password=pw");
  noCookie.cookie.clear();
  Outcome without = Login(noCookie);
  EXPECT_EQ(without.sent.page, kRejected);
  EXPECT_EQ(without.user, "anonymous");
  EXPECT_EQ(Count("User authentication failed."), 2u);

  Post lf = Form(std::string("user=ad\nmin&password=x"));
  Login(lf);
  EXPECT_NE(Events().find("as user 'ad?min'"), std::string::npos) << "an LF never starts an event line";
}

TEST_F(LoginPages, RefusalsComeFirstAndLeaveTheSessionAlone) {
  // Host and Referer are compared without case, but the port must agree: 2382 against 2381 is
  // refused. A post with neither Origin nor Referer is accepted.
  struct Case {
    const char *what;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    const char *reason;  // NULL: accepted
  } cases[] = {
      {"a GET", "GET", {}, "Login request was not posted."},
      {"a foreign Origin", "POST", {{"Host", "server:2381"}, {"Origin", "https://evil:2381"}},
       "Cross-site request refused."},
      {"Origin null", "POST", {{"Host", "server:2381"}, {"Origin", "null"}}, "Cross-site request refused."},
      {"a foreign Referer", "POST", {{"Host", "server:2381"}, {"Referer", "https://server:2382/tnxlogin.htm"}},
       "Cross-site request refused."},
      {"the server's own page", "POST", {{"Host", "Server:2381"}, {"Referer", "https://server:2381/tnxlogin.htm"}},
       nullptr},
      {"neither Origin nor Referer", "POST", {}, nullptr},
  };
  for (const Case &c : cases) {
    Post p = Form("user=admin&password=pw");
    p.method = c.method;
    p.headers = c.headers;
    if (c.method == "GET") p.body = "user=admin&password=pw";
    Outcome out = Login(p);
    // An accepted case needs only the user name; the checks below are for refusals, which end
    // before the session is touched and so send no cookie, unlike a wrong password.
    if (c.reason == nullptr) {
      EXPECT_EQ(out.user, "admin") << c.what;
      continue;
    }
    EXPECT_EQ(out.sent.page, kRejected) << c.what;
    EXPECT_EQ(out.setCookie, "") << c.what << ": the session is untouched";
    EXPECT_NE(Events().find(std::string("from 127.0.0.1 \n") + c.reason), std::string::npos) << c.what;
  }
}

TEST_F(LoginPages, TheLimitLocksAnAddressOutUntilTheLockoutEnds) {
  // Three failures within one minute lock the address for two minutes.
  TnxKovaLoginFailureLimit = 3;
  TnxKovaLoginFailureWindowMins = 1;
  TnxKovaLoginLockoutMins = 2;
  for (int i = 0; i < 3; ++i) Login(Form("user=admin&password=bad"));
  EXPECT_EQ(Count("User authentication failed."), 3u);
  // The right password is used here, so the refusal can only come from the lockout.
  Outcome locked = Login(Form("user=admin&password=pw"));
  EXPECT_NE(locked.user, "admin") << "refused unchecked";
  EXPECT_EQ(locked.setCookie, "");
  EXPECT_EQ(locked.sent.page, kRejected);
  Login(Form("user=admin&password=pw"));
  EXPECT_EQ(Count("Too many failed attempts."), 1u) << "one event per lockout";
  Post other = Form("user=admin&password=pw");
  other.address = "10.0.0.2";
  other.cookie = Get("", "/index.htm", "10.0.0.2").value;
  EXPECT_EQ(Login(other).user, "admin") << "another address is not locked";
  // One second past the lockout of 2 * 60 = 120 seconds. The test clock is moved, so nothing
  // waits.
  kovatest::g_checkNow += 121;
  EXPECT_EQ(Login(Form("user=admin&password=pw")).user, "admin") << "the lockout has ended";
}

TEST_F(LoginPages, ASuccessClearsTheCountAndOldFailuresLeaveTheWindow) {
  TnxKovaLoginFailureLimit = 2;
  TnxKovaLoginFailureWindowMins = 1;
  // With a limit of 2, one failure may stand. The success in between clears it, so the next
  // failure counts as 1 again and not as 2.
  Login(Form("user=admin&password=bad"));
  EXPECT_EQ(Login(Form("user=admin&password=pw")).user, "admin");
  Login(Form("user=admin&password=bad"));
  EXPECT_EQ(Login(Form("user=admin&password=pw")).user, "admin") << "the count was cleared";
  Login(Form("user=admin&password=bad"));
  // The window is 60 seconds, so at 61 the earlier failure no longer counts and the next one
  // stands alone, below the limit of 2.
  kovatest::g_checkNow += 61;
  Login(Form("user=admin&password=bad"));
  EXPECT_EQ(Login(Form("user=admin&password=pw")).user, "admin") << "the first failure left the window";
  TnxKovaLoginFailureLimit = 0;
  for (int i = 0; i < 10; ++i) Login(Form("user=admin&password=bad"));
  EXPECT_EQ(Login(Form("user=admin&password=pw")).user, "admin") << "0 turns the limit off";
}

class PasswordChange : public LoginPages {
 protected:
  // Logs in as who and returns a password-change post that carries the resulting session. It must
  // run before any change to the method or headers, since those belong to the change and not to
  // the login.
  Post Change(const char *who, const char *password, const std::string &body) {
    Post p;
    p.body = body;
    p.cookie = Login(Form(std::string("user=") + who + "&password=" + password)).setCookie;
    // Keeps the name and value only; what follows the first ';' in a Set-Cookie text are
    // attributes, which a browser does not send back.
    p.cookie = p.cookie.substr(0, p.cookie.find(';'));
    p.check = true;
    return p;
  }
  std::string Page(const char *message) {
    return std::string("<br><br><center><b>") + message + "</b><br><br></center><br><br>";
  }
  std::string Users() { return ReadFile(dir_ / "TNXKOVD.ACL"); }
};

TEST_F(PasswordChange, TheRulesApplyInOrder) {
  // Each row breaks one rule. "Operator" is unknown because the user name is matched with its case
  // here, and the operator may not change even the operator's own password.
  struct Case {
    const char *who, *password, *body, *message;
  } cases[] = {
      {"administrator", "root", "user=operator&password=a&confpassword=b",
       "The password and confirmation password do not match."},
      {"administrator", "root", "user=operator&password=&confpassword=", "Empty passwords are not allowed."},
      {"administrator", "root", "user=Operator&password=a&confpassword=a",
       "Unknown user for password change operation."},
      {"operator", "op", "user=operator&password=a&confpassword=a",
       "Only the Administrator is allowed to change passwords."},
  };
  // The users file is compared byte for byte at the end, so a refusal that rewrites it in any way
  // fails the test.
  const std::string before = Users();
  for (const Case &c : cases) {
    Outcome out = Run(Change(c.who, c.password, c.body), ProcessSSLPwdChange);
    EXPECT_EQ(out.sent.page, Page(c.message)) << c.body;
    EXPECT_NE(Events().find(std::string("Password Change Failed: for user '")), std::string::npos);
    EXPECT_NE(Events().find(std::string("  - ") + c.message), std::string::npos) << c.body << Events();
  }
  EXPECT_EQ(Users(), before);
}

TEST_F(PasswordChange, TheAdministratorChangesAPasswordAndTheSameOneChangesNothing) {
  const std::string before = Users();
  // The user gets the success page although the file stays the same to the byte.
  Outcome same = Run(Change("administrator", "root", "user=administrator&password=root&confpassword=root"),
                     ProcessSSLPwdChange);
  EXPECT_EQ(same.sent.page, Page("Password successfully changed."));
  EXPECT_EQ(Users(), before);

  // "new+one" and "new%20one" both decode to "new one", so the two fields must be compared after
  // decoding, not as posted.
  Outcome changed = Run(Change("administrator", "root", "user=operator&password=new+one&confpassword=new%20one"),
                        ProcessSSLPwdChange);
  EXPECT_EQ(changed.sent.page, Page("Password successfully changed."));
  EXPECT_NE(Users(), before);
  EXPECT_NE(Events().find("Password Change Succeeded: for user 'operator'\nfrom 127.0.0.1   \n"), std::string::npos)
      << Events();
  // The new password must work and the old one must stop working, which shows that the file was
  // changed and is the one that logins use.
  EXPECT_EQ(Login(Form("user=operator&password=new+one")).user, "operator");
  EXPECT_EQ(Login(Form("user=operator&password=op")).user, "anonymous");
}

TEST_F(PasswordChange, AGetOrACrossSitePostChangesNothing) {
  const std::string before = Users();
  Post get = Change("administrator", "root", "user=operator&password=x&confpassword=x");
  // Only the change itself becomes a GET; the login inside Change has already been posted. The
  // page gives a general message, while the precise reason goes to the event log.
  get.method = "GET";
  EXPECT_EQ(Run(get, ProcessSSLPwdChange).sent.page, Page("Password change was unsuccessful."));
  Post cross = Change("administrator", "root", "user=operator&password=x&confpassword=x");
  cross.headers = {{"Host", "server"}, {"Origin", "http://evil"}};
  EXPECT_EQ(Run(cross, ProcessSSLPwdChange).sent.page, Page("Password change was unsuccessful."));
  EXPECT_EQ(Users(), before);
  EXPECT_NE(Events().find("  - Cross-site request refused."), std::string::npos);
  EXPECT_NE(Events().find("  - Login request was not posted."), std::string::npos);
}

}  // namespace
