// The per-request user check on a fake clock: sessions and their numbers, the five
// token versions on their roads, the password change, the local administrator and the
// limits. Numbers are read from the Set-Cookie texts, never guessed.
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include "../foundation/debug_capture.h"
#include "check_fixture.h"
#include "tnxkova/extension.h"

namespace {

using kovatest::CheckReply;
using kovatest::CheckRequest;
using kovatest::HashOf;
using kovatest::MakeRecord;
using kovatest::SequenceOf;
using kovatest::UserNumberOf;

// Sends requests through the user check and reads from each reply whether the cookie was accepted,
// as which user and group, and which cookie comes next. A test usually takes a first cookie from
// Browser or LoggedIn and passes the reply's value on to the next request, because presenting a
// cookie can change the number that its session accepts. SetUp writes the same four accounts
// before each test. Where other conditions are needed, a test sets the working set's flags, port
// or counter, or moves the fake clock, so the order of those settings and the requests matters.
class UserCheck : public kovatest::UserCheckTest {
 protected:
  void SetUp() override {
    UserCheckTest::SetUp();
    WriteUsers({MakeRecord("admin", "administrator", HashOf("admin", "pw").c_str()),
                MakeRecord("oper", "operator", HashOf("oper", "op").c_str()),
                MakeRecord("empty", "administrator", ""),
                MakeRecord("zeros", "administrator", std::string(32, '0').c_str())});
  }
  // A browser's first cookie.
  std::string Browser() { return Get("").value; }
  // A logged-in browser's cookie.
  std::string LoggedIn(const char *user, const char *password) {
    // Each call starts from a new browser, so two calls for one user give two separate sessions.
    // The check below is an EXPECT because an ASSERT cannot be used in a function that returns a
    // value.
    CheckReply login = Login(Browser(), user, password);
    EXPECT_TRUE(login.accepted);
    return login.value;
  }
};

TEST_F(UserCheck, ANewBrowserGetsACounterNumberAndTheSameTextInBothPlaces) {
  CheckReply first = Get("");
  EXPECT_FALSE(first.accepted);
  // The 68 characters are 12 for "Tarnex-KOVD=", 8 for the installation, 12 for the user and
  // sequence numbers together, 4 for the version and 32 for the digest. The offsets used below,
  // 12, 20 and 32, follow from these widths.
  ASSERT_EQ(first.value.size(), 68u) << first.setCookie;
  EXPECT_EQ(first.setCookie.substr(68), "; secure; path=/");
  EXPECT_EQ(first.value.substr(0, 20), "Tarnex-KOVD=12345678");
  EXPECT_EQ(first.value.substr(32, 4), "0001");
  EXPECT_EQ(first.httpCookie, first.setCookie);
  EXPECT_NE(UserNumberOf(first.value), 0u);
  EXPECT_EQ(first.user, "anonymous");
  EXPECT_EQ(first.userGroup, "anonymous");
  EXPECT_EQ(first.built, first.value);

  CheckReply other = Get("lang=en");
  // The issued cookie is appended to what the browser sent, so that other cookies survive and
  // later readers of HTTP_COOKIE in the same request find the new session.
  EXPECT_EQ(other.httpCookie, "lang=en; " + other.setCookie);
  EXPECT_NE(UserNumberOf(other.value), UserNumberOf(first.value));

  CheckReply again = Get("lang=en; " + first.value);
  EXPECT_TRUE(again.accepted);
  EXPECT_EQ(UserNumberOf(again.value), UserNumberOf(first.value));
  // A presented cookie stays as it is in HTTP_COOKIE.
  EXPECT_EQ(again.httpCookie, "lang=en; " + first.value);
}

TEST_F(UserCheck, NoCookieRequestsShareNumberZeroAndGetNothingInHttpCookie) {
  CheckRequest c;
  // This differs from Get(""), which receives a counter number. With noCookie set the user number
  // is 0 for each such request, and Set-Cookie is still filled while HTTP_COOKIE stays empty.
  c.noCookie = true;
  CheckReply one = Send(c);
  CheckReply two = Send(c);
  EXPECT_EQ(UserNumberOf(one.value), 0u);
  EXPECT_EQ(UserNumberOf(two.value), 0u);
  EXPECT_EQ(one.httpCookie, "");
  EXPECT_FALSE(one.setCookie.empty());
}

TEST_F(UserCheck, AForeignInstallationGetsANewSession) {
  std::string mine = Browser();
  std::string foreign = mine;
  // Offset 12 is the first character after "Tarnex-KOVD=", so only the 8 digits of the
  // installation change and the user number stays valid in form.
  foreign.replace(12, 8, "87654321");
  CheckReply reply = Get(foreign);
  EXPECT_FALSE(reply.accepted);
  EXPECT_NE(UserNumberOf(reply.value), UserNumberOf(mine));
  EXPECT_EQ(reply.value.substr(12, 8), "12345678");
}

TEST_F(UserCheck, NumbersRotateOncePerCookieAndTwoRotationsOldIsRejected) {
  const std::string c1 = Browser();
  CheckReply r1 = Get(c1);
  ASSERT_TRUE(r1.accepted);
  const std::string c2 = r1.value;
  EXPECT_NE(SequenceOf(c2), SequenceOf(c1));
  // The same cookie twice: the second finds it as the previous number.
  CheckReply r1b = Get(c1);
  EXPECT_TRUE(r1b.accepted);
  EXPECT_EQ(SequenceOf(r1b.value), SequenceOf(c2));
  // Presenting the current number c2 rotates again and makes c2 the previous one. A session
  // accepts its current and its previous number, so c1 now falls out of the pair.
  CheckReply r2 = Get(c2);
  ASSERT_TRUE(r2.accepted);
  EXPECT_FALSE(Get(c1).accepted) << "two rotations old";
}

TEST_F(UserCheck, AnonymousLoginUrlsKeepTheirNumber) {
  // The list covers three points: "/custom/" matches as the beginning of a longer path, "/other"
  // matches in another case, and the empty entry between the semicolons must match nothing. If the
  // empty entry matched, /index.htm below would count as a login URL and keep its number.
  std::string loginUrls = "/custom/;;/other";
  ws_->LoginUrls = loginUrls.data();
  std::string cookie = Browser();
  for (const char *url : {"/tnxlogin.htm", "/TNXLOGIN.HTM?x=1", "/custom/page", "/OTHER"}) {
    CheckReply reply = Get(cookie, url);
    EXPECT_TRUE(reply.accepted) << url;
    EXPECT_EQ(SequenceOf(reply.value), SequenceOf(cookie)) << url;
  }
  CheckReply rotated = Get(cookie, "/index.htm");
  EXPECT_TRUE(rotated.accepted);
  EXPECT_NE(SequenceOf(rotated.value), SequenceOf(cookie));
  // LoginUrls points into the local string's buffer, so it is cleared before that string goes out
  // of scope.
  ws_->LoginUrls = nullptr;
}

TEST_F(UserCheck, LoginNeedsTheMarkAndTheRightPassword) {
  const std::string cookie = Browser();
  // The token is built with the right password, so the missing mark on the request is the only
  // reason left for refusing it.
  const std::string token = ManufactureSecurityToken(cookie.c_str(), "admin", "pw");
  CheckRequest c;
  c.cookie = token;
  c.user = "admin";
  CheckReply unmarked = Send(c);
  EXPECT_FALSE(unmarked.accepted);
  EXPECT_EQ(unmarked.user, "anonymous");

  CheckReply wrong = Login(Browser(), "admin", "bad");
  EXPECT_FALSE(wrong.accepted);
  EXPECT_EQ(wrong.user, "anonymous");

  CheckReply login = Login(Browser(), "admin", "pw");
  EXPECT_TRUE(login.accepted);
  EXPECT_EQ(login.user, "admin");
  EXPECT_EQ(login.group, "administrator");
  EXPECT_EQ(login.userGroup, "administrator");
  CheckReply next = Get(login.value);
  EXPECT_TRUE(next.accepted);
  EXPECT_EQ(next.user, "admin");
  EXPECT_EQ(next.userGroup, "administrator");
  // A 0001 with a user header does not change the user.
  CheckRequest header;
  header.cookie = next.value;
  header.user = "oper";
  EXPECT_EQ(Send(header).user, "admin");
}

TEST_F(UserCheck, UsersWithAKnownHashNeverLogIn) {
  for (const char *user : {"empty", "zeros"}) {
    CheckReply reply = Login(Browser(), user, "");
    EXPECT_FALSE(reply.accepted) << user;
    EXPECT_EQ(reply.user, "anonymous") << user;
  }
  // Name and password over 253 characters store 32 '0's, which the maker uses too.
  const std::string longPassword(260, 'p');
  // The 5 characters of the name and the 260 of the password make 265, which is over that bound.
  // The token then agrees with the stored value, so the refusal has to come from the kind of hash
  // in the record and not from a mismatch.
  CheckReply reply = Login(Browser(), "zeros", longPassword.c_str());
  EXPECT_FALSE(reply.accepted);
  EXPECT_EQ(reply.user, "anonymous");
}

TEST_F(UserCheck, AVictimsUserNumberWithTheAttackersOwnNumberIsRejected) {
  const std::string victim = LoggedIn("admin", "pw");
  ASSERT_EQ(Get(victim).user, "admin");
  const std::string attacker = Browser();
  // The attacker's own number and a D1 the attacker can make for it, on the victim's
  // user number.
  TokenFacts facts;
  facts.ClientAddress = TokenClientAddress(inet_addr("127.0.0.1"), false);
  facts.InstallationId = 0x12345678;
  // Two live sessions are mixed here: the user number belongs to the one logged in as admin, the
  // sequence number to the anonymous browser. Each number is valid in its own session, but the
  // pair is not.
  facts.UserNumber = UserNumberOf(victim);
  facts.SequenceNumber = SequenceOf(attacker);
  facts.StoredHash = "";
  char d1[33];
  ASSERT_TRUE(MakeTokenD1(facts, d1));
  const std::string forged = TokenFields(0x12345678, facts.UserNumber, facts.SequenceNumber, 1) + d1;
  CheckReply reply = Get(forged);
  EXPECT_FALSE(reply.accepted);
  EXPECT_EQ(reply.user, "anonymous");
  // A refused request still receives a cookie. Following it must not lead into the session whose
  // user number was presented.
  CheckReply replay = Get(reply.value);
  EXPECT_NE(replay.user, "admin");
  EXPECT_NE(replay.userGroup, "administrator");
}

TEST_F(UserCheck, CookiesFromBeforeALoginOrALogoutCountAsLoggedOut) {
  const std::string before = Browser();
  CheckReply login = Login(before, "admin", "pw");
  ASSERT_TRUE(login.accepted);
  // After an ordinary rotation the previous number is still accepted. A login must break that
  // rule, or a cookie known before the login would open the logged-in session.
  CheckReply planted = Get(before);
  EXPECT_FALSE(planted.accepted);
  EXPECT_EQ(planted.user, "anonymous");

  const std::string l1 = LoggedIn("admin", "pw");
  CheckReply r = Get(l1);
  ASSERT_EQ(r.user, "admin");
  // Logout on the request that issued r's cookie.
  HttpRequest request{};
  request.WorkingSet = ws_.get();
  // last_ gives the session of the latest request, so no other request may come between Get(l1)
  // and this line.
  request.Session = last_.load();
  ResetSessionToAnonymous(&request);
  EXPECT_STREQ(request.SessionUserName, "anonymous");
  // The rotation in Get(l1) made l1 the previous number. The reset has to drop that one too, not
  // only the current number.
  CheckReply previous = Get(l1);
  EXPECT_FALSE(previous.accepted);
  EXPECT_EQ(previous.user, "anonymous");
}

TEST_F(UserCheck, PasswordChangeNeedsTheMarkAnAdministratorAndARecord) {
  const std::string admin = LoggedIn("admin", "pw");
  struct Case {
    const char *what;
    const char *account;
    bool marked;
    bool lock;
    bool accepted;
    bool applied;
  } cases[] = {
      {"without the mark", "oper", false, false, false, false},
      {"an unknown account", "nobody", true, false, true, false},
      {"a file held past the wait", "oper", true, true, true, false},
      {"authorised", "OPER", true, false, true, true},
  };
  std::string cookie = admin;
  // The cases share the account file, and the one that applies the change comes last. Were it
  // earlier, oper would already have the new hash and the later rows that expect no change would
  // fail.
  for (const Case &c : cases) {
    CheckReply current = Get(cookie);
    ASSERT_EQ(current.user, "admin") << c.what;
    cookie = current.value;
    CheckRequest change;
    // The token is made from the newest cookie and the hash of admin's current password. The
    // account to change is named separately in the request, and the last case shows that OPER
    // finds the record oper.
    change.cookie = ManufacturePwdChangeToken(cookie, HashOf("admin", "pw").c_str(), "oper", "new");
    ASSERT_EQ(change.cookie.size(), 108u);
    change.user = "admin";
    change.account = c.account;
    change.inner = c.marked ? INNER_CHECK_PASSWORD_CHANGE : INNER_CHECK_NONE;
    int held = -1;
    if (c.lock) {
      // A flock lock belongs to the open file description, so this one also keeps out a second
      // open of the file within the same process. It is held across Send and released by the close
      // after it.
      held = open((dir_ / "TNXKOVD.ACL").c_str(), O_RDWR);
      ASSERT_EQ(flock(held, LOCK_EX), 0);
    }
    CheckReply reply = Send(change);
    if (held >= 0) close(held);
    EXPECT_EQ(reply.accepted, c.accepted) << c.what;
    char hash[33];
    ASSERT_TRUE(LookUpUser(ws_.get(), "oper", hash, nullptr));
    EXPECT_EQ(std::string(hash) == HashOf("oper", "new"), c.applied) << c.what;
    if (c.accepted) {
      // Accepted and applied are separate answers: a valid token for an unknown account or a
      // locked file leaves the user logged in, and only this flag tells that the password was not
      // changed.
      EXPECT_EQ((reply.flags & kPasswordChangeNotApplied) == 0, c.applied) << c.what;
    }
    if (!c.accepted) {
      // The reply to a refused change does not carry admin's session on, so the next case needs a
      // fresh login.
      cookie = LoggedIn("admin", "pw");
    } else {
      cookie = reply.value;
    }
  }
}

TEST_F(UserCheck, PasswordChangeByAnOperatorIsNotApplied) {
  const std::string oper = LoggedIn("oper", "op");
  CheckReply current = Get(oper);
  ASSERT_EQ(current.userGroup, "operator");
  CheckRequest change;
  // The session and the token are valid for oper, but the target is admin's account. The request
  // is therefore accepted while the change is withheld, and admin's hash must stay as it was.
  change.cookie = ManufacturePwdChangeToken(current.value, HashOf("oper", "op").c_str(), "admin", "mine");
  change.user = "oper";
  change.account = "admin";
  change.inner = INNER_CHECK_PASSWORD_CHANGE;
  CheckReply reply = Send(change);
  EXPECT_TRUE(reply.accepted);
  EXPECT_NE(reply.flags & kPasswordChangeNotApplied, 0u);
  char hash[33];
  ASSERT_TRUE(LookUpUser(ws_.get(), "admin", hash, nullptr));
  EXPECT_EQ(std::string(hash), HashOf("admin", "pw"));
}

TEST_F(UserCheck, ForwardedTokensFollowTheCarriedNumberFromLocalPeersOnly) {
  const std::string cookie = Browser();
  const uint32_t carried = 0x0BADCAFE;
  const std::string forwarded = CreateProxySecurityToken(cookie, HashOf("admin", "pw").c_str(), carried, 0);
  // Forwarding counts only with a loopback address and the peer flags 0x500 together; the first
  // two rows each lack one of them. In the short token, 36 characters of fixed fields are followed
  // by 79, one below the minimum of 80. The row for ghost shows that a token can be accepted
  // without naming a known user.
  struct Case {
    const char *what;
    std::string cookie;
    const char *address;
    uint32_t peer;
    const char *user;
    bool accepted;
    const char *asUser;
  } cases[] = {
      {"remote", forwarded, "10.1.2.3", 0x500, "admin", false, "anonymous"},
      {"local, not forwarded", forwarded, "127.0.0.1", 0, "admin", false, "anonymous"},
      {"local and forwarded", forwarded, "127.0.0.1", 0x500, "admin", true, "admin"},
      {"shorter than 80", forwarded.substr(0, 36 + 79), "127.0.0.1", 0x500, "admin", false, "anonymous"},
      {"a header user without a record", CreateProxySecurityToken(cookie, nullptr, carried, 0), "127.0.0.1", 0x500,
       "ghost", true, "anonymous"},
      {"a header user with an empty hash", CreateProxySecurityToken(cookie, nullptr, carried, 0), "127.0.0.1", 0x500,
       "empty", false, "anonymous"},
      {"a header user with 32 zeros", CreateProxySecurityToken(cookie, nullptr, carried, 0), "127.0.0.1", 0x500,
       "zeros", false, "anonymous"},
  };
  for (const Case &c : cases) {
    CheckRequest request;
    request.cookie = c.cookie;
    request.address = c.address;
    request.peerFlags = c.peer;
    request.user = c.user;
    CheckReply reply = Send(request);
    EXPECT_EQ(reply.accepted, c.accepted) << c.what;
    EXPECT_EQ(reply.user, c.asUser) << c.what;
    if (c.accepted) {
      // An accepted forwarded token brings its own sequence number, so session and cookie must
      // both take 0x0BADCAFE instead of rotating to a new one.
      EXPECT_EQ(reply.sequence, carried) << c.what;
      EXPECT_EQ(SequenceOf(reply.value), carried) << c.what;
    }
    if (std::string(c.asUser) == "anonymous") {
      EXPECT_EQ(reply.group, "anonymous") << c.what;
    }
  }
}

TEST_F(UserCheck, LocalAdministratorTable) {
  // The first row is the only one granted. Each of the others changes a single value of it, be it
  // the flags, the port, the address or the peer flags, so a failing row points at one condition.
  struct Case {
    uint32_t flags;
    int port;
    const char *address;
    uint32_t peer;
    bool granted;
  } cases[] = {
      {0x80000, 2301, "127.0.0.1", 0, true},      {0x80000 | 0x2000, 2301, "127.0.0.1", 0, false},
      {0, 2301, "127.0.0.1", 0, false},          {0x80000, 49400, "127.0.0.1", 0, false},
      {0x80000, 2301, "127.0.0.2", 0, false},    {0x80000, 2301, "10.1.2.3", 0, false},
      {0x80000, 2301, "127.0.0.1", 0x500, false}, {0x80000, 2301, "127.0.0.1", 0x80000000u, false},
  };
  for (const Case &c : cases) {
    ws_->Flags = c.flags;
    ws_->Port = uint32_t(c.port);
    CheckRequest request;
    request.address = c.address;
    request.peerFlags = c.peer;
    CheckReply reply = Send(request);
    const std::string what = std::to_string(c.flags) + " " + std::to_string(c.port) + " " + c.address;
    EXPECT_EQ(reply.user == "administrator", c.granted) << what;
    EXPECT_EQ(reply.userGroup == "administrator", c.granted) << what;
    if (c.granted) {
      request.cookie = reply.value;
      CheckReply next = Send(request);
      EXPECT_TRUE(next.accepted) << what;
      EXPECT_EQ(next.user, "administrator");
    }
  }
  ws_->Flags = 0;
}

TEST_F(UserCheck, IpSecurityBindsTheCookieToTheAddress) {
  const std::string cookie = Browser();
  EXPECT_FALSE(Get(cookie, "/index.htm", "10.1.2.3").accepted);
  // With this flag the address no longer has to match. The cookie is fetched again afterwards so
  // that it is both made and checked under the same setting.
  ws_->Flags = 0x20;
  const std::string any = Browser();
  EXPECT_TRUE(Get(any, "/index.htm", "10.1.2.3").accepted);
  ws_->Flags = 0;
}

TEST_F(UserCheck, IdleSessionsAndSlotsExpireAfter900Seconds) {
  const std::string admin = LoggedIn("admin", "pw");
  kovatest::g_checkNow += 901;
  CheckReply idle = Get(admin);
  EXPECT_FALSE(idle.accepted);
  EXPECT_EQ(idle.user, "anonymous");

  // The session stays in use through login URLs, which keep the number; the slot
  // still ends 900 s after the number was issued.
  const std::string cookie = Browser();
  kovatest::g_checkNow += 500;
  ASSERT_TRUE(Get(cookie, "/tnxlogin.htm").accepted);
  // The clock is now 500 + 401 = 901 seconds past the issue of the number but only 401 past the
  // last request, so the refusal can come only from the age of the slot.
  kovatest::g_checkNow += 401;
  EXPECT_FALSE(Get(cookie, "/tnxlogin.htm").accepted);
}

TEST_F(UserCheck, TheHundredAndFirstBrowserRecyclesTheLeastRecentlyUsed) {
  std::vector<std::string> cookies;
  for (int i = 0; i < 100; ++i) {
    // One second per browser gives each session its own time of last use, which makes the least
    // recently used one unambiguous. The whole test moves the clock by 102 seconds, well under
    // 900, so no session ends by idling.
    kovatest::g_checkNow += 1;
    cookies.push_back(Browser());
  }
  // Touch the first, so the second is the least recently used.
  kovatest::g_checkNow += 1;
  ASSERT_TRUE(Get(cookies[0]).accepted);
  const uint32_t second = UserNumberOf(cookies[1]);
  char cache[64];
  // The directory name is the user number as four hexadecimal digits, so the file lies in the
  // cache of the session that is about to be recycled.
  snprintf(cache, sizeof cache, "cache/USER%04X/agent/page.frm", second);
  ASSERT_TRUE(kovatest::WriteFile(dir_ / cache, "x"));
  kovatest::g_checkNow += 1;
  CheckReply newcomer = Get("");
  // The newcomer takes over the recycled number. The old cache directory must therefore go and the
  // old cookie must fail, or the new browser would share pages or a session with the former one.
  EXPECT_EQ(UserNumberOf(newcomer.value), second);
  char directory[32];
  snprintf(directory, sizeof directory, "cache/USER%04X", second);
  EXPECT_FALSE(kovatest::FileExists(dir_ / directory));
  EXPECT_FALSE(Get(cookies[1]).accepted);
  int sessions = 0;
  for (HttpSession *s = ws_->Sessions; s != nullptr; s = s->Next) ++sessions;
  EXPECT_EQ(sessions, 100);
}

TEST_F(UserCheck, CounterValuesFoldAndSkipNumbersInUse) {
  // Folded values stay between 1 and 0xFFFF here. Zero is left out because it is the number that
  // requests without cookies share.
  EXPECT_EQ(FoldUserNumber(0xFFFF), 0xFFFFu);
  EXPECT_EQ(FoldUserNumber(0x10000), 1u);
  EXPECT_EQ(FoldUserNumber(0), 1u);
  const uint32_t first = UserNumberOf(Browser());
  ASSERT_EQ(first, 1u);
  // The counter's value is itself the next number handed out, so this browser gets 0xFFFF and the
  // following one starts from 0x10000.
  ws_->LastUser = 0xFFFF;
  EXPECT_EQ(UserNumberOf(Browser()), 0xFFFFu);
  // 0x10000 folds to 1, which the first browser holds.
  EXPECT_EQ(UserNumberOf(Browser()), 2u);
}

TEST_F(UserCheck, RemoveSessionCacheLeavesLinkTargets) {
  kovatest::TempDir outside;
  ASSERT_TRUE(kovatest::WriteFile(outside / "precious", "x"));
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "cache/USER002A/agent/page.frm", "x"));
  // The link sits inside the directory to be removed and points at another one. The removal has to
  // delete the link itself; following it would delete the file precious.
  ASSERT_EQ(symlink(outside.path().c_str(), (dir_ / "cache/USER002A/link").c_str()), 0);
  RemoveSessionCache(ws_.get(), 0x2A);
  EXPECT_FALSE(kovatest::FileExists(dir_ / "cache/USER002A"));
  EXPECT_TRUE(kovatest::FileExists(outside / "precious"));
}

TEST_F(UserCheck, PageQuestionsAnswerWhileAnotherThreadHoldsTheTokensLock) {
  const std::string admin = LoggedIn("admin", "pw");
  CheckRequest c;
  c.cookie = admin;
  WorkingSet *ws = ws_.get();
  HttpRequest *r = kovatest::NewBareRequest(ws, -1, "127.0.0.1", "test");
  r->ServerVariables = NewServerVariableTable(r);
  r->Cookie = DuplicatePoolString(admin.c_str(), &ws->MemoryRoot, &r->MemoryGroup, "test", __LINE__);
  TnxKovaPutServerVariable(r, "HTTP_COOKIE", nullptr, admin.c_str(), 1);
  // This gives the request its session and its Set-Cookie text. It has to come before the lock is
  // taken, since the calls below only read what it leaves behind.
  ASSERT_TRUE(TnxKovaUpdateUserToken(r));
  const std::string setCookie = r->SetCookie;
  r->HoldsNamedFormLock = 1;
  OSCriticalSection(CS_TOKENS, "test", __LINE__);
  std::string built;
  DWORD rights = 0;
  // The start values are the opposite of the expected ones, so answers that were never written
  // fail the checks.
  bool local = true;
  bool admin_ = false;
  const bool finished = kovatest::FinishesInTime([&] {
    char buffer[512];
    built = BuildSessionCookie(r, buffer, nullptr);
    KOVAProperty property{};
    property.ReadAccess = 4;
    property.WriteAccess = 4;
    TnxKovaGetAccessRights(r, &property, &rights);
    local = IsLocalAdministrator(r);
    admin_ = IsAdministrator(r);
  });
  // The lock is given back before the first check, so a failed check cannot leave it held and a
  // call still waiting for it can go on.
  OSEndCriticalSection(CS_TOKENS, "test", __LINE__);
  EXPECT_TRUE(finished);
  // The cookie is rebuilt from the number already issued. A rotation inside BuildSessionCookie
  // would give a text that differs from Set-Cookie.
  EXPECT_EQ(built + kTokenCookieSuffix, setCookie);
  EXPECT_EQ(rights, 0x80000003u);
  EXPECT_FALSE(local);
  EXPECT_TRUE(admin_);
  r->HoldsNamedFormLock = 0;
  TnxKovaClearPool(ws->MemoryRoot, r->MemoryGroup, "test", __LINE__);
}

TEST_F(UserCheck, PwdChangeTokenOfARequest) {
  const std::string admin = LoggedIn("admin", "pw");
  WorkingSet *ws = ws_.get();
  HttpRequest *r = kovatest::NewBareRequest(ws, -1, "127.0.0.1", "test");
  r->ServerVariables = NewServerVariableTable(r);
  // The buffer starts with text so that the empty result shows that the call cleared it, and was
  // not merely left alone.
  char output[128] = "x";
  TnxKovaManufacturePwdChangeToken(r, "oper", "new", output);
  EXPECT_STREQ(output, "") << "no session";
  r->Cookie = DuplicatePoolString(admin.c_str(), &ws->MemoryRoot, &r->MemoryGroup, "test", __LINE__);
  TnxKovaPutServerVariable(r, "HTTP_COOKIE", nullptr, admin.c_str(), 1);
  ASSERT_TRUE(TnxKovaUpdateUserToken(r));
  TnxKovaManufacturePwdChangeToken(r, "oper", "new", output);
  EXPECT_EQ(strlen(output), 108u);
  // The first 32 characters are the name, the installation and the user and sequence numbers. They
  // must equal those of the issued cookie, because the token speaks for the same session; the
  // version after them is not compared.
  EXPECT_EQ(std::string(output, 68).substr(0, 32), std::string(r->SetCookie, 32));
  TnxKovaClearPool(ws->MemoryRoot, r->MemoryGroup, "test", __LINE__);
}

}  // namespace
