// Requests through the user check: a request made as the reader leaves it (cookie
// header, HTTP_COOKIE, the Tarnex-WBEM headers, peer bits), sent through
// TnxKovaUpdateUserToken on a fake clock, and what the check left on it.
#pragma once

#include <atomic>
#include <string>

#include "request_harness.h"
#include "security/security_clock.h"
#include "security/token_codec.h"
#include "security/user_check.h"
#include "security_fixture.h"
#include "server/pool_strings.h"
#include "server/request_reader.h"

namespace kovatest {

inline time_t g_checkNow = 1000000;
inline time_t CheckNow() { return g_checkNow; }

struct CheckRequest {
  std::string cookie;  // the Cookie header; none when empty
  std::string address = "127.0.0.1";
  std::string url = "/index.htm";
  const char *user = nullptr;     // Tarnex-WBEM-UserName
  const char *account = nullptr;  // Tarnex-WBEM-AccountName
  uint32_t peerFlags = 0;
  int inner = INNER_CHECK_NONE;
  bool noCookie = false;
};

struct CheckReply {
  bool accepted = false;
  std::string setCookie;   // the Set-Cookie text
  std::string value;       // its cookie value, without the attributes
  std::string httpCookie;  // HTTP_COOKIE after the check
  std::string user, group, userGroup;
  uint32_t flags = 0;
  uint32_t userNumber = 0;
  uint32_t sequence = 0;
  std::string built;       // BuildSessionCookie on the request afterwards
};

class UserCheckTest : public HermeticTest {
 protected:
  void SetUp() override {
    g_checkNow = 1000000;
    SetSecurityClock(CheckNow);
  }
  void TearDown() override { SetSecurityClock(nullptr); }

  void WriteUsers(const std::vector<AclRecord> &records) {
    ASSERT_TRUE(WriteFile(dir_ / "TNXKOVD.ACL", AclBytes(records), 0600));
    TnxKovaReadACL(ws_.get());
  }

  CheckReply Send(const CheckRequest &c) {
    WorkingSet *ws = ws_.get();
    HttpRequest *r = NewBareRequest(ws, -1, c.address.c_str(), "test");
    MemoryRoot *root = &ws->MemoryRoot;
    r->ServerVariables = NewServerVariableTable(r);
    r->FullUri = DuplicatePoolString(c.url.c_str(), root, &r->MemoryGroup, "test", __LINE__);
    if (!c.cookie.empty()) {
      r->Cookie = DuplicatePoolString(c.cookie.c_str(), root, &r->MemoryGroup, "test", __LINE__);
      TnxKovaPutServerVariable(r, "HTTP_COOKIE", nullptr, c.cookie.c_str(), 1);
    }
    if (c.noCookie) TnxKovaPutServerVariable(r, "ALL_HTTP", "HTTP_", "Tarnex-WBEM-Flags: NoCookie", 0);
    if (c.user != nullptr) r->WbemUserName = DuplicatePoolString(c.user, root, &r->MemoryGroup, "test", __LINE__);
    if (c.account != nullptr)
      r->WbemAccountName = DuplicatePoolString(c.account, root, &r->MemoryGroup, "test", __LINE__);
    r->PeerFlags = c.peerFlags;
    CheckReply reply;
    reply.accepted = c.inner != INNER_CHECK_NONE ? RunInnerUserCheck(r, c.inner) : TnxKovaUpdateUserToken(r);
    reply.setCookie = r->SetCookie != nullptr ? r->SetCookie : "";
    const std::string suffix = kTokenCookieSuffix;
    reply.value = reply.setCookie.size() > suffix.size() ? reply.setCookie.substr(0, reply.setCookie.size() - suffix.size())
                                                         : "";
    reply.httpCookie = GetServerVariableValue(r, "HTTP_COOKIE");
    reply.user = r->SessionUserName;
    reply.group = r->SessionGroup;
    reply.userGroup = r->UserGroup;
    reply.flags = r->RequestFlags;
    reply.userNumber = r->UserId;
    reply.sequence = r->SequenceNumber;
    char built[kTokenWorkBytes];
    BuildSessionCookie(r, built, nullptr);
    reply.built = built;
    last_ = r->Session;
    TnxKovaClearPool(ws->MemoryRoot, r->MemoryGroup, "test", __LINE__);
    return reply;
  }
  // A plain request with cookie (none when empty).
  CheckReply Get(const std::string &cookie, const std::string &url = "/index.htm",
                 const std::string &address = "127.0.0.1") {
    CheckRequest c;
    c.cookie = cookie;
    c.url = url;
    c.address = address;
    return Send(c);
  }
  // Logs the browser of cookie in as user with password through a 0002 made by the
  // login maker; the reply of that inner check.
  CheckReply Login(const std::string &cookie, const char *user, const char *password) {
    CheckRequest c;
    c.cookie = ManufactureSecurityToken(cookie.c_str(), user, password);
    c.user = user;
    c.inner = INNER_CHECK_LOGIN;
    return Send(c);
  }

  SecurityInstance ws_{dir_.path()};
  std::atomic<HttpSession *> last_{nullptr};
};

// The fields of a cookie value.
inline uint32_t UserNumberOf(const std::string &value) { return uint32_t(std::stoul(value.substr(20, 4), nullptr, 16)); }
inline uint32_t SequenceOf(const std::string &value) { return uint32_t(std::stoul(value.substr(24, 8), nullptr, 16)); }

}  // namespace kovatest
