// The values the page engine's tags read from the security folder: the flag states of
// the option tables, the IP sets, the stored hashes, the administrator's hash, and the
// settings texts built on them, with the requesting session left alone.
#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include "check_fixture.h"
#include "pages/security_settings.h"
#include "security/ip_ranges.h"
#include "security/sessions.h"
#include "security/tag_values.h"
#include "foundation/debug.h"
#include "server/server_hooks.h"

namespace kovatest {
namespace {

class TagValues : public UserCheckTest {
 protected:
  void SetUp() override {
    UserCheckTest::SetUp();
    // The order matters: the defaults come first, and the user and tag value hooks are then
    // installed over them. The other way round would wipe the installed ones.
    TnxKovaServerHooks = kDefaultServerHooks;
    InstallUserHooks();
    InstallTagValueHooks();
    request_ = NewBareRequest(ws_.get(), -1, "127.0.0.1", "test");
    ecb_.cbSize = sizeof ecb_;
    // The control block carries the request in ConnID. This is how GetSecuritySettingValue gets
    // from ecb_ to the request and its working set.
    ecb_.ConnID = request_;
  }
  void TearDown() override {
    // The request's memory belongs to the working set's pool, so it is released before the base
    // fixture takes the working set down.
    TnxKovaClearPool(ws_->MemoryRoot, request_->MemoryGroup, "test", __LINE__);
    TnxKovaServerHooks = kDefaultServerHooks;
    UserCheckTest::TearDown();
  }
  HttpRequest *request_ = nullptr;
  EXTENSION_CONTROL_BLOCK ecb_{};
};

TEST_F(TagValues, FlagStatesFollowTheOptionRows) {
  WorkingSet *ws = ws_.get();
  // AnonymousAccess is stored as an "off" bit, so zero flags mean access is on (1), whereas
  // RequestLogging follows its bit directly (0). Setting both bits below reverses both answers.
  ws->Flags = 0;
  EXPECT_EQ(TnxKovaServerHooks.FlagOptionState(ws, "AnonymousAccess"), 1);  // sense 0, bit clear
  EXPECT_EQ(TnxKovaServerHooks.FlagOptionState(ws, "RequestLogging"), 0);
  ws->Flags = OPTION_ANONYMOUS_ACCESS_OFF | OPTION_REQUEST_LOGGING;
  EXPECT_EQ(TnxKovaServerHooks.FlagOptionState(ws, "AnonymousAccess"), 0);
  EXPECT_EQ(TnxKovaServerHooks.FlagOptionState(ws, "RequestLogging"), 1);
  // -1 means that the name is not a flag option, which callers must keep apart from 0, an option
  // that is switched off.
  EXPECT_EQ(TnxKovaServerHooks.FlagOptionState(ws, "TrustByName"), -1);
  EXPECT_EQ(TnxKovaServerHooks.FlagOptionState(ws, "Operator"), -1);
  // The event log mask is not part of the working set, so it is saved here and put back after the
  // two checks.
  const uint32_t mask = DebugEventLogMask();
  DebugSetEventLogMask(0x1);
  EXPECT_EQ(TnxKovaServerHooks.FlagOptionState(ws, "Logging"), 1);
  EXPECT_EQ(TnxKovaServerHooks.FlagOptionState(ws, "SecurityError"), 0);
  DebugSetEventLogMask(mask);
  char text[260];
  EXPECT_STREQ(GetSecuritySettingValue(&ecb_, "RequestLogging", text), "true");
  // The settings text has no third state: Operator gives -1 from the hook but reads as "false"
  // here.
  EXPECT_STREQ(GetSecuritySettingValue(&ecb_, "Operator", text), "false");
  EXPECT_STREQ(GetSecuritySettingValue(&ecb_, "TrustByCert", text), "true");
}

TEST_F(TagValues, IpSetsReachTheProviderAsCommaLists) {
  // The last argument selects the include set. The exclude set for the same group stays empty and
  // reads as an empty text.
  ASSERT_TRUE(BuildIPRangeSet(ws_.get(), "10.1.1.1,10.2.0.0-10.2.255.255", IP_GROUP_USER, true));
  char text[260];
  EXPECT_STREQ(GetSecuritySettingValue(&ecb_, "UserIPInclude", text), "10.1.1.1,10.2.0.0-10.2.255.255");
  EXPECT_STREQ(GetSecuritySettingValue(&ecb_, "UserIPExclude", text), "");
  // The formatter joins ranges with semicolons, while the settings text above uses commas for the
  // same set.
  EXPECT_EQ(FormatIpRangeList(CopyIpRangePairs(ws_.get(), IP_GROUP_USER, true)), "10.1.1.1;10.2.0.0-10.2.255.255");
}

TEST_F(TagValues, StoredHashesLeaveTheSessionAlone) {
  const std::string adminHash = HashOf("admin", "pw");
  WriteUsers({MakeRecord("operator", "operator", HashOf("operator", "op").c_str()),
              MakeRecord("administrator", "administrator", adminHash.c_str())});
  EXPECT_TRUE(TnxKovaServerHooks.AdministratorHashSet(ws_.get()));
  // The request gets a real session in the operator group, so a lookup that borrowed the
  // administrator's identity would show in the session or in the request's copy.
  HttpSession *session = OpenHttpSession(request_, 1, 0x22);
  ASSERT_NE(session, nullptr);
  snprintf(session->Group, sizeof session->Group, "operator");
  request_->Session = session;
  snprintf(request_->SessionGroup, sizeof request_->SessionGroup, "operator");

  std::atomic<bool> stop{false};
  std::atomic<int> changed{0};
  // Reads the group while the main thread fetches the hash 200 times. A change that was undone
  // before the call returned would escape the checks at the end, but can be counted here. The loop
  // limit ends the thread even without the stop flag.
  std::thread watcher([&] {
    for (int i = 0; i < 200000 && !stop.load(); ++i) {
      if (strcmp(request_->SessionGroup, "operator") != 0) ++changed;
    }
  });
  char text[260];
  for (int i = 0; i < 200; ++i) ASSERT_STREQ(GetSecuritySettingValue(&ecb_, "administrator", text), adminHash.c_str());
  stop = true;
  watcher.join();
  EXPECT_EQ(changed.load(), 0);
  EXPECT_STREQ(session->Group, "operator");
  EXPECT_STREQ(request_->SessionGroup, "operator");
  EXPECT_STREQ(GetSecuritySettingValue(&ecb_, "user", text), "");

  // A record named root, made without a hash, now comes first in the administrator group. The
  // answer turns false although the administrator record behind it still has its hash.
  WriteUsers({MakeRecord("root", "administrator"), MakeRecord("administrator", "administrator", adminHash.c_str())});
  EXPECT_FALSE(TnxKovaServerHooks.AdministratorHashSet(ws_.get()));
}

}  // namespace
}  // namespace kovatest
