// The user options: boolean words, flag rows, valued options, recording in the option
// text, the reset and the refused pairs.
#include <arpa/inet.h>
#include <unistd.h>

#include "options_fixture.h"
#include "request_harness.h"
#include "server/access_log.h"
#include "server/client_proxy.h"
#include "server/option_values.h"
#include "server/url_mapping.h"

namespace {

using kovatest::OptionsTest;

// A word counts when it is a leading part of a known word in any case, but not when it runs past
// it: "t" enables and "offf" is unknown. "o" begins both on and off and is read as enabling, so
// "of" is the shortest form that disables. The empty value enables too.
TEST(BooleanWords, EnablingDisablingUnknown) {
  struct Case {
    const char *value;
    // The name reads as the value's meaning, one of the three BOOLEAN_ results that the rows below
    // compare with.
    int word;
  } cases[] = {
      {"e", BOOLEAN_ENABLING},   {"t", BOOLEAN_ENABLING},    {"o", BOOLEAN_ENABLING},
      {"y", BOOLEAN_ENABLING},   {"", BOOLEAN_ENABLING},     {"ENABLED", BOOLEAN_ENABLING},
      {"On", BOOLEAN_ENABLING},  {"d", BOOLEAN_DISABLING},   {"f", BOOLEAN_DISABLING},
      {"of", BOOLEAN_DISABLING}, {"n", BOOLEAN_DISABLING},   {"FALSE", BOOLEAN_DISABLING},
      {"x", BOOLEAN_UNKNOWN},    {"enabledx", BOOLEAN_UNKNOWN}, {"offf", BOOLEAN_UNKNOWN},
  };
  for (const Case &c : cases) EXPECT_EQ(ReadBooleanWord(c.value), c.word) << c.value;
}

// Some rows store their option inverted: enabling IpSecurity, Scheduler or AnonymousAccess clears
// the bit, while enabling RequestLogging or LocalAccessEnabled sets it. The rows run one after
// another on the same flags, which is harmless because each bit is tested right after its own
// Apply.
TEST_F(OptionsTest, FlagRowsSetAndClearTheirBits) {
  struct Case {
    const char *key, *value;
    uint32_t bit;
    bool set;
  } cases[] = {
      {"IpSecurity", "enabled", 0x20, false},     {"IpSecurity", "off", 0x20, true},
      {"RequestLogging", "enabled", 0x100, true}, {"requestlogging", "no", 0x100, false},
      {"Scheduler", "o", 0x200000, false},        {"Scheduler", "of", 0x200000, true},
      {"AnonymousAccess", "yes", 0x10, false},    {"SecureSocketLayer", "d", 0x40000000, true},
      {"LocalAccessEnabled", "t", 0x80000, true}, {"KeyExpiration", "false", 0x80000000u, true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Apply(c.key, c.value), 1) << c.key << "=" << c.value;
    // The masked value is turned into a bool first, since the bits differ from row to row and
    // reach up to 0x80000000.
    EXPECT_EQ((Flags() & c.bit) != 0, c.set) << c.key << "=" << c.value;
  }
}

// ReadBooleanWord takes the empty string as enabling, yet for a flag row an empty value must
// change nothing. The switches ClientProxySet and ForceBadPostFailure differ: there an empty value
// does switch on.
TEST_F(OptionsTest, UnknownOrEmptyFlagWordChangesNothing) {
  const uint32_t before = Flags();
  for (const char *value : {"x", ""}) {
    EXPECT_EQ(Apply("IpSecurity", value), 0) << value;
    EXPECT_EQ(Apply("Logging", value), 0) << value;
  }
  // Logging acts on the event-log mask and not on the flags, so the mask and the option text have
  // to be compared as well.
  EXPECT_EQ(Flags(), before);
  EXPECT_EQ(DebugEventLogMask(), 0xFFFFFFFFu);
  EXPECT_EQ(Options(), "");
}

// Logging owns bit 0x1 of the mask, SecurityError 0x10 and SecurityInformation 0x20. The mask goes
// from 0xFFFFFFFF to 0xFFFFFFEE, then to 0xFFFFFFCE, and to 0xFFFFFFCF once Logging is on again.
TEST_F(OptionsTest, LoggingRowsActOnTheEventLogMask) {
  Apply("Logging", "off");
  Apply("SecurityError", "d");
  EXPECT_EQ(DebugEventLogMask(), 0xFFFFFFFFu & ~0x11u);
  Apply("SecurityInformation", "no");
  EXPECT_EQ(DebugEventLogMask() & 0x20u, 0u);
  Apply("Logging", "on");
  // Switching Logging back on restores its own bit only; the two security rows stay off until they
  // are enabled by their own keys.
  EXPECT_EQ(DebugEventLogMask(), 0xFFFFFFFFu & ~0x30u);
}

// The same request is written twice and only the option changes in between, so the missing file
// and then the found line are both due to RequestLogging.
TEST_F(OptionsTest, RequestLoggingWritesTheAccessLog) {
  HttpRequest *request = kovatest::NewBareRequest(ws, -1, "10.0.0.1", "test");
  std::string line = "GET /a HTTP/1.0";
  // The request holds a pointer into this string's buffer, so the string must stay alive and
  // unchanged until the last write.
  request->RequestLine = line.data();
  WriteAccessLogLine(request, 200);
  EXPECT_FALSE(kovatest::FileExists(log + "/CONFIG.LOG"));
  Apply("RequestLogging", "enabled");
  WriteAccessLogLine(request, 200);
  EXPECT_NE(kovatest::ReadFile(log + "/CONFIG.LOG").find("GET /a HTTP/1.0"), std::string::npos);
  TnxKovaClearPool(ws->MemoryRoot, request->MemoryGroup, "test", __LINE__);
}

// The numbers lie just outside the accepted ranges: 1441 is refused here where 1440 is accepted by
// ValuedOptionsTakeEffect, and 61 where 60 is. Digits followed by a letter are refused whole
// instead of being read as 5.
TEST_F(OptionsTest, RefusedValuesLeaveTheTextAsItWas) {
  Apply("Scheduler", "on");
  // The text starts with one entry, so a refusal that cleared the text would be noticed as well as
  // one that added to it.
  const std::string before = Options();
  struct Case {
    const char *key, *value;
  } cases[] = {
      {"KeyExpirationMins", "0"},       {"KeyExpirationMins", "1441"},  {"KeyExpirationMins", "5x"},
      {"DiscoveryInterval", "0"},       {"DiscoveryInterval", "61"},    {"ReleaseFreeMemoryMinutes", "0"},
      {"TrustMode", "TrustByNameXXXXXXX"}, {"TrustMode", "TrustByNobody"}, {"ClientProxySet", "maybe"},
      {"IPRestriction", "x"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Apply(c.key, c.value), 0) << c.key << "=" << c.value;
    EXPECT_EQ(Options(), before) << c.key << "=" << c.value;
  }
  // These are the same values that ResetRestoresTheDefaults expects after a reset, so no refused
  // number was stored, not even one clipped to the range.
  EXPECT_EQ(TnxKovaKeyExpirationMins.load(), 5);
  EXPECT_EQ(TnxKovaOptionValues.ReleaseFreeMemoryMinutes.load(), 30);
  EXPECT_EQ(ws->DiscoveryInterval[0], 15);
  EXPECT_EQ(TnxKovaTrustMode.load(), TRUST_BY_CERT);
}

// The value is matched without regard to case, but the option text keeps it as it was typed:
// "trustbyname" is recorded while TrustModeText answers "TrustByName".
TEST_F(OptionsTest, ValuedOptionsTakeEffect) {
  EXPECT_EQ(Apply("TrustMode", "trustbyname"), 1);
  EXPECT_EQ(TnxKovaTrustMode.load(), TRUST_BY_NAME);
  EXPECT_STREQ(TrustModeText(TnxKovaTrustMode), "TrustByName");
  Apply("KeyExpirationMins", "1440");
  EXPECT_EQ(TnxKovaKeyExpirationMins.load(), 1440);
  Apply("ReleaseFreeMemoryMinutes", "12");
  EXPECT_EQ(TnxKovaOptionValues.ReleaseFreeMemoryMinutes.load(), 12);
  Apply("DiscoveryInterval", "60");
  // One interval is written to all four slots.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ws->DiscoveryInterval[i], 60);
  EXPECT_EQ(Options(), "TrustMode=trustbyname;KeyExpirationMins=1440;ReleaseFreeMemoryMinutes=12;DiscoveryInterval=60");
}

// The digit at the end of the key picks the slot, so DiscoveryGroup3 writes slot 3. Index 9 and
// the value 256 are accepted and recorded too, yet slots 0 to 2 stay at 0: a return of 1 does not
// prove that a slot was written.
TEST_F(OptionsTest, DiscoveryGroupsByAddress) {
  EXPECT_EQ(Apply("DiscoveryGroup3", "7"), 1);
  EXPECT_EQ(ws->DiscoveryGroups[3], 7);
  EXPECT_EQ(Apply("DiscoveryGroup9", "8"), 1);
  EXPECT_EQ(Apply("DiscoveryGroup", "256"), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ws->DiscoveryGroups[i], 0);
  EXPECT_EQ(Options(), "DiscoveryGroup3=7;DiscoveryGroup9=8;DiscoveryGroup=256");
}

// Key and value may both carry extra characters: "administratorX" still clears the anonymous bit,
// and the key LocalAccessTypeMore still reaches this option. TrustMode is stricter and refuses a
// longer value.
TEST_F(OptionsTest, LocalAccessType) {
  Apply("LocalAccessType", "administratorX");
  EXPECT_EQ(Flags() & OPTION_LOCAL_ACCESS_ANONYMOUS, 0u);
  Apply("LocalAccessTypeMore", "Anon");
  EXPECT_NE(Flags() & OPTION_LOCAL_ACCESS_ANONYMOUS, 0u);
}

// Timeouts are given in seconds from 1 to 3600 and kept in milliseconds, so 5 becomes 5000 and
// 3600 becomes 3600000. The size and connection limits are kept as given.
TEST_F(OptionsTest, ConnectionLimits) {
  struct Case {
    const char *key, *value;
    int accepted;
  } cases[] = {
      {"IdleTimeout", "5", 1},          {"RequestHeadTimeout", "3600", 1},  {"BodyStallTimeout", "3601", 0},
      {"SendStallTimeout", "0", 0},     {"ClientConnectTimeout", "2", 1},   {"ClientReceiveTimeout", "3", 1},
      {"MaxRequestHead", "1023", 0},    {"MaxRequestHead", "1048576", 1},   {"MaxRequestBody", "2147483647", 1},
      {"MaxRequestBody", "2147483648", 0}, {"MaxConnectionsPerAddress", "1025", 0},
      {"MaxConnectionsPerAddress", "3", 1},
  };
  // The rows depend on their order: 2147483648 follows the accepted 2147483647 and must leave it
  // in place, and the refused 1025 connections come before the accepted 3.
  for (const Case &c : cases) EXPECT_EQ(Apply(c.key, c.value), c.accepted) << c.key << "=" << c.value;
  EXPECT_EQ(ws->Limits.IdleTimeout, 5000);
  EXPECT_EQ(ws->Limits.RequestHeadTimeout, 3600000);
  EXPECT_EQ(ws->Limits.BodyStallTimeout, 0);
  EXPECT_EQ(ws->Limits.SendStallTimeout, 0);
  EXPECT_EQ(ws->Limits.ClientConnectTimeout, 2000);
  EXPECT_EQ(ws->Limits.ClientReceiveTimeout, 3000);
  EXPECT_EQ(ws->Limits.MaxRequestHead, 1048576u);
  EXPECT_EQ(ws->Limits.MaxRequestBody, 2147483647u);
  EXPECT_EQ(ws->Limits.MaxConnectionsPerAddress, 3u);
  // A zero field means that no limit was configured. EffectiveLimits puts the default in its
  // place, so code that needs a real timeout has to go through it and not read ws->Limits
  // directly.
  EXPECT_EQ(EffectiveLimits(ws->Limits).BodyStallTimeout, kDefaultBodyStallTimeout);
  // The reset writes zeros and not the default numbers, which leaves the choice of the default to
  // EffectiveLimits.
  ResetUserOptions(ws);
  EXPECT_EQ(ws->Limits.IdleTimeout, 0);
  EXPECT_EQ(ws->Limits.MaxConnectionsPerAddress, 0u);
  EXPECT_EQ(Options(), "");
}

// Debug mode is the mere presence of the marker file, which is empty here. It is looked up while
// the server runs, since the same option is refused before the file is written and accepted after
// it.
TEST_F(OptionsTest, ForceBadPostFailureOnlyInDebugMode) {
  const std::string marker = kovatest::ProcessRoot() + "/Tarnex/WBEM/homepage/debug.frm";
  // A marker left by an earlier run would make the first refusal fail.
  unlink(marker.c_str());
  EXPECT_EQ(Apply("ForceBadPostFailure", "on"), 0);
  EXPECT_FALSE(TnxKovaServerHooks.IsOptionEnabled(ws, "ForceBadPostFailure"));
  EXPECT_EQ(Options(), "");
  ASSERT_TRUE(kovatest::WriteFile(marker, ""));
  EXPECT_EQ(Apply("ForceBadPostFailure", ""), 1);
  EXPECT_TRUE(TnxKovaServerHooks.IsOptionEnabled(ws, "ForceBadPostFailure"));
  EXPECT_FALSE(TnxKovaServerHooks.IsOptionEnabled(ws, "RequestLogging"));
  Apply("ForceBadPostFailure", "off");
  EXPECT_FALSE(TnxKovaServerHooks.IsOptionEnabled(ws, "ForceBadPostFailure"));
  // The marker lies under the process root, so leaving it would keep debug mode on for later tests
  // that use the same root.
  unlink(marker.c_str());
}

// The text holds one entry for a key, compared without case. A new value replaces the old entry
// and brings its own spelling of the key, and an empty value removes the entry.
TEST_F(OptionsTest, Recording) {
  Apply("DefaultLanguage", "ger");
  Apply("defaultlanguage", "fre");
  EXPECT_EQ(Options(), "defaultlanguage=fre");
  Apply("DEFAULTLANGUAGE", "");
  EXPECT_EQ(Options(), "");

  Apply("RequestLogging", "on");
  Apply("Logging", "on");
  Apply("Logging", "off");
  EXPECT_EQ(Options(), "RequestLogging=on;Logging=off");
  // A key that the server does not act on is recorded all the same, but with an empty value it has
  // nothing to add.
  Apply("SomeAgentKey", "value");
  EXPECT_EQ(Options(), "RequestLogging=on;Logging=off;SomeAgentKey=value");
  Apply("OtherKey", "");
  EXPECT_EQ(Options(), "RequestLogging=on;Logging=off;SomeAgentKey=value");

  Apply("TrustMode", "TrustByAll");
  Apply("AdministratorIPInclude", "10.0.0.1");
  Apply("DiscoveryGroup1", "2");
  Apply("DiscoveryGroup2", "3");
  // The reset returns 0 and is not recorded itself. It removes the six entries of the server's own
  // options and keeps SomeAgentKey, which belongs to someone else.
  EXPECT_EQ(Apply("ResetToDefault", "yes"), 0);
  // Removing the last entry leaves its separator, as the saved files show.
  EXPECT_EQ(Options(), "SomeAgentKey=value;");
}

// The function edits the text in place and is given only the start of the entry, so it can drop
// the separator after the entry but not the one before. Removing "b=2" from "a=1;b=2" at offset 4
// therefore leaves "a=1;".
TEST_F(OptionsTest, RemoveOptionEntry) {
  struct Case {
    const char *text;
    size_t at;
    const char *left;
  } cases[] = {
      {"a=1;b=2;c=3", 4, "a=1;c=3"}, {"a=1;b=2", 4, "a=1;"}, {"a=1", 0, ""}, {"a=1;b=2", 0, "b=2"},
  };
  for (const Case &c : cases) {
    // Each case needs a writable copy. The std::string does not learn of its new length, which is
    // why the result is compared as a C string.
    std::string text = c.text;
    RemoveOptionEntry(text.data() + c.at);
    EXPECT_STREQ(text.c_str(), c.left) << c.text;
  }
}

// Some keys match by their beginning, such as UserIPInclude2 and IPRestrictionX, while TrustMode
// and Logging must match in full. Case is ignored in both kinds. The reset must not take a foreign
// key such as password for one of its own.
TEST(KnownOptionKeys, ByTheBranchesRules) {
  for (const char *key : {"TrustMode", "UserIPInclude2", "DiscoveryGroup3", "category", "IPRestrictionX",
                          "LocalSecurityAccess", "localaccesstypeX", "scheduler", "SecurityError", "IdleTimeout"})
    EXPECT_TRUE(TnxKovaIsKnownOptionKey(key)) << key;
  for (const char *key : {"password", "DeviceId", "", "TrustModeX", "Logging2"})
    EXPECT_FALSE(TnxKovaIsKnownOptionKey(key)) << key;
}

TEST_F(OptionsTest, ResetRestoresTheDefaults) {
  const uint32_t state = WS_STOP | WS_RELEASE_MEMORY | WS_NOT_LISTENING | 0x1;
  // With all bits set beforehand, the test shows both that the reset keeps the state bits and that
  // it clears the option bits that are off by default.
  ws->Flags = 0xFFFFFFFFu;
  Apply("KeyExpirationMins", "9");
  Apply("TrustMode", "TrustByAll");
  Apply("ZRNameList", "a,b");
  Apply("ReleaseFreeMemoryMinutes", "3");
  Apply("IPRestriction", "on");
  Apply("AdministratorIPExclude", "10.0.0.1");
  Apply("Logging", "off");
  Apply("DefaultLanguage", "ger");
  Apply("DiscoveryGroup2", "5");
  Apply("DiscoveryInterval", "2");
  TnxKovaOptionValues.UserExpirationDays = 2;
  TnxKovaOptionValues.UserExpirationMinutes = 2;
  ResetUserOptions(ws);
  EXPECT_EQ(Flags() & state, state);
  // Outside the kept state bits the flags must equal the defaults exactly, 0x64B4 in all. A new
  // default bit has to be added here and in the next line.
  EXPECT_EQ(Flags() & ~kResetKeptStateBits, 0x20u | 0x80 | 0x4 | 0x400 | 0x10 | 0x4000 | 0x2000);
  EXPECT_EQ(DefaultOptionBits(), 0x20u | 0x80 | 0x4 | 0x400 | 0x10 | 0x4000 | 0x2000);
  EXPECT_EQ(TnxKovaOptionValues.UserExpirationDays.load(), 7);
  EXPECT_EQ(TnxKovaOptionValues.UserExpirationMinutes.load(), 0);
  EXPECT_EQ(TnxKovaOptionValues.ReleaseFreeMemoryMinutes.load(), 30);
  EXPECT_EQ(DebugEventLogMask(), 0xFFFFFFFFu);
  EXPECT_EQ(TnxKovaKeyExpirationMins.load(), 5);
  EXPECT_STREQ(TrustModeText(TnxKovaTrustMode), "TrustByCert");
  EXPECT_EQ(TnxKovaCopyZRNameList(), "");
  EXPECT_EQ(ws->IPRestriction, 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(FormatIPRangeSet(ws, i, ','), "") << i;
  EXPECT_EQ(ws->DiscoveryGroups[2], 0);
  EXPECT_EQ(ws->DiscoveryInterval[1], 15);
  EXPECT_STREQ(ws->DefaultLanguage, GetSystemLanguageCode());
  EXPECT_EQ(Options(), "");
}

// The counter is static because a lambda without captures can use it, and only such a lambda
// converts to a plain function pointer. It is zeroed by hand because it outlives a single run of
// the test.
TEST_F(OptionsTest, ResetCallsTheDiscoveryThresholds) {
  static int calls;
  calls = 0;
  TnxKovaServerHooks.ResetDiscoveryThresholds = [](WorkingSet *) { ++calls; };
  EXPECT_EQ(Apply("ResetToDefault", ""), 0);
  EXPECT_EQ(calls, 1);
}

// The URL alone does not activate the proxy; the switch is needed too. A reset ends the active
// proxy but leaves the stored URL and the switch at 1, so a later ClientProxy takes effect without
// setting ClientProxySet again.
TEST_F(OptionsTest, ClientProxyFollowsItsSwitch) {
  MemoryRoot root = ws->MemoryRoot;
  PoolGroup group = ws->MemoryGroup;
  Apply("ClientProxy", "http://proxy:8080");
  EXPECT_EQ(TnxKovaCopyClientProxy(ws, &root, &group), nullptr);
  Apply("ClientProxySet", "");
  char *active = TnxKovaCopyClientProxy(ws, &root, &group);
  ASSERT_NE(active, nullptr);
  EXPECT_STREQ(active, "http://proxy:8080");
  ResetUserOptions(ws);
  EXPECT_EQ(TnxKovaCopyClientProxy(ws, &root, &group), nullptr);
  EXPECT_EQ(ws->ClientProxySet, 1);
  EXPECT_STREQ(ws->ClientProxyUrl, "http://proxy:8080");
  Apply("ClientProxy", "http://other:1");
  active = TnxKovaCopyClientProxy(ws, &root, &group);
  ASSERT_NE(active, nullptr);
  EXPECT_STREQ(active, "http://other:1");
  Apply("ClientProxySet", "off");
  EXPECT_EQ(TnxKovaCopyClientProxy(ws, &root, &group), nullptr);
}

// Only the first three letters are stored, in capitals, so "English" becomes "ENG" while the
// option text keeps the whole word. An empty value stores the system language and removes the
// entry.
TEST_F(OptionsTest, DefaultLanguageTakesLettersOnly) {
  struct Case {
    const char *value;
    const char *stored;  // null: refused
  } cases[] = {
      {"../", nullptr}, {"..", nullptr}, {"e1x", nullptr}, {"/x", nullptr},
      {"ger", "GER"},   {"English", "ENG"}, {"", GetSystemLanguageCode()},
  };
  for (const Case &c : cases) {
    // Each case starts from French, so a refusal shows as an unchanged "FRE" and an unchanged
    // entry.
    Apply("DefaultLanguage", "fre");
    EXPECT_EQ(Apply("DefaultLanguage", c.value), c.stored ? 1 : 0) << c.value;
    EXPECT_EQ(TnxKovaCopyDefaultLanguage(ws), c.stored ? c.stored : "FRE") << c.value;
    EXPECT_EQ(Options(), c.stored ? (c.value[0] ? std::string("DefaultLanguage=") + c.value : "") : "DefaultLanguage=fre")
        << c.value;
  }
}

// The option text is a row of key=value entries divided by semicolons. Recorded as it stands,
// "a;LoginUrls=/" would be read back as a second option, and a line break would start a line of
// its own in a saved file. Such pairs are refused before anything is stored, as the null URL
// shows.
TEST_F(OptionsTest, PairsThatWouldAddEntriesOrLinesAreRefused) {
  struct Case {
    const char *key, *value;
  } cases[] = {
      {"ClientProxy", "http://a\r\n[LoginUrls]"}, {"ClientProxy", "x\ny"}, {"Agent\rKey", "1"},
      {"Agent=Key", "1"}, {"Agent;Key", "1"}, {"ClientProxy", "a;LoginUrls=/"}, {"Scheduler", "on;x=1"},
      {"IPRestriction", "on;x"},
  };
  for (const Case &c : cases) EXPECT_EQ(Apply(c.key, c.value), 0) << c.key;
  EXPECT_EQ(Options(), "");
  EXPECT_EQ(ws->ClientProxyUrl, nullptr);
}

// A semicolon would end the entry in the option text, so in list values it is turned into a comma
// and not refused. The recorded text and the active list then agree.
TEST_F(OptionsTest, ListsTakeSemicolonsAsCommas) {
  EXPECT_EQ(Apply("ZRNameList", "ms1;ms2 ms3"), 1);
  EXPECT_EQ(TnxKovaCopyZRNameList(), "ms1,ms2 ms3");
  EXPECT_EQ(Apply("AdministratorIPInclude", "10.0.0.1;192.168.1.1-192.168.1.20"), 1);
  EXPECT_EQ(FormatIPRangeSet(ws, IpRangeSetIndex(IP_GROUP_ADMINISTRATOR, true), ','),
            "10.0.0.1,192.168.1.1-192.168.1.20");
  EXPECT_EQ(Options(), "ZRNameList=ms1,ms2 ms3;AdministratorIPInclude=10.0.0.1,192.168.1.1-192.168.1.20");
  EXPECT_EQ(Apply("UserIPExclude", std::string(259, '1').c_str()), 0);
  // 258 characters is the longest list accepted, and 259 is refused.
  EXPECT_EQ(Apply("ZRNameList", std::string(259, 'a').c_str()), 0);
  EXPECT_EQ(Apply("ZRNameList", std::string(258, 'a').c_str()), 1);
}

}  // namespace
