// The extension registry: registration results, updates of a registered extension,
// the lookup of the extension for a URL and for a CIM-XML namespace, status updates.
#include <string>

#include "registry_fixture.h"

namespace {

using kovatest::MakeExtension;
using kovatest::ReadFile;

char kEng[] = "ENG";
char kGer[] = "GER";
char kText[] = "Running";
// Differs from kText in letter case alone, so StatusUpdate can show that such a difference does
// not count as a changed message.
char kTextUpper[] = "RUNNING";
char kOther[] = "Stopped";
char kName[] = "Health";

// Counts the calls of Version. SetUp resets it, because the global outlives each test.
int g_versions = 0;
BOOL Version(HSE_VERSION_INFO *) {
  ++g_versions;
  return 1;
}
// The tests compare these procedures by address and do not call them. The different return values
// keep the bodies distinct, so a linker that folds identical functions cannot give two of them one
// address.
DWORD ProcA(EXTENSION_CONTROL_BLOCK *) { return 1; }
DWORD ProcB(EXTENSION_CONTROL_BLOCK *) { return 2; }
DWORD GenericProxy(EXTENSION_CONTROL_BLOCK *) { return 3; }

// Each test starts with one record already present, the "/" that SetUp registers, and the expected
// counts include it: one agent registered makes 2. The internal registration functions are called
// with CS_SERVER held, while the exported KOVARegisterIsapiExtension is called without it.
class Registry : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    g_versions = 0;
    // Must be set before a lookup meets a proxied record without a procedure, since the lookup
    // fills in this pointer. It is a global, so TearDown clears it again.
    g_TnxKovaGenericProxyServer = GenericProxy;
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    TnxKovaRegisterRootExtension(me_.get());
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  }
  void TearDown() override { g_TnxKovaGenericProxyServer = nullptr; }
  kovatest::TestInstance me_{dir_.path(), "agentA", 2301, 0x60};
};

struct RegistrationCase {
  const char *what;
  int result;
};

TEST_F(Registry, RegistrationResults) {
  // A well-formed array: one message, then the zeroed entry that ends it. The count given with an
  // array includes that last entry, so the right count here is 2.
  KOVAMessage one[2] = {{24, kEng, kText}, {0, nullptr, nullptr}};
  KOVAMessage three[4] = {{24, kEng, kText}, {24, kEng, kText}, {24, kEng, kText}, {24, kEng, kText}};
  // Both entries are real messages, so a count of 2 finds no terminator. The property array below
  // is itself terminated correctly, which leaves these nested messages as the reason for its
  // refusal.
  KOVAMessage bad_messages[2] = {{24, kEng, kText}, {24, kEng, kText}};
  KOVAProperty property[2] = {{40, kName, 2, bad_messages, 1, 1}, {0, nullptr, 0, nullptr, 0, 0}};
  struct {
    const char *what;
    KOVAIsapiExtension e;
    bool null_ws;
    int result;
  } cases[] = {
      {"no working set", MakeExtension("/a"), true, 2},
      {"Size one less", MakeExtension("/a"), false, 2},
      {"Size one more", MakeExtension("/a"), false, 2},
      {"32-bit Size", MakeExtension("/a"), false, 2},
      {"empty Name", MakeExtension(""), false, 2},
      {"count 1 for message and terminator", MakeExtension("/b"), false, 14},
      {"count 2 for message and terminator", MakeExtension("/c"), false, 0},
      {"count 0 with NULL", MakeExtension("/d"), false, 0},
      {"pointer with count 0", MakeExtension("/e"), false, 14},
      {"property with mismatched messages", MakeExtension("/f"), false, 14},
      {"unterminated array of count 3", MakeExtension("/g"), false, 14},
  };
  // The indexes follow the order of the table above, so a row inserted there shifts every
  // assignment here.
  cases[1].e.Size -= 1;
  cases[2].e.Size += 1;
  cases[3].e.Size = 1084;
  // With count 1 the last entry looked at is the message itself, not a terminator, which gives 14.
  // The next row passes the same array with count 2, reaches the zeroed entry and succeeds.
  cases[5].e.DescriptionCount = 1, cases[5].e.Description = one;
  cases[6].e.DescriptionCount = 2, cases[6].e.Description = one;
  cases[8].e.Description = one;
  cases[9].e.PropertiesCount = 2, cases[9].e.Properties = property;
  // Only three entries are looked at: the fourth would be read past a real array.
  cases[10].e.DescriptionCount = 3, cases[10].e.Description = three;
  for (auto &c : cases) {
    size_t before = me_.ExtensionCount();
    EXPECT_EQ(KOVARegisterIsapiExtension(c.null_ws ? nullptr : me_.get(), &c.e), c.result) << c.what;
    // Accepted rows need names not yet registered, because a repeated name updates its record and
    // leaves the count alone. The refused rows can share "/a".
    EXPECT_EQ(me_.ExtensionCount(), before + (c.result == 0 ? 1 : 0)) << c.what;
  }
  // The internal registration refuses what the exported one refuses.
  KOVAIsapiReference wrong;
  TnxKovaInitIsapiReference(&wrong);
  snprintf(wrong.Name, sizeof wrong.Name, "/h");
  // The record is otherwise initialised and named, so the refusal comes from Size.
  wrong.Size = 2036;
  size_t before = me_.ExtensionCount();
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  EXPECT_EQ(TnxKovaRegisterIsapiReference(me_.get(), nullptr, nullptr), 2);
  EXPECT_EQ(TnxKovaRegisterIsapiReference(me_.get(), &wrong, nullptr), 2);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  EXPECT_EQ(me_.ExtensionCount(), before);
}

// The second registration changes some fields and keeps others: Flags and Description are
// replaced, while HttpExtensionProc stays ProcA although ProcB was offered, and the version
// callback is not called again.
TEST_F(Registry, RegisteringTwiceUpdatesOneRecord) {
  KOVAMessage first[2] = {{24, kEng, kText}, {0, nullptr, nullptr}};
  KOVAMessage second[2] = {{24, kEng, kOther}, {0, nullptr, nullptr}};
  KOVAIsapiExtension e = MakeExtension("/t");
  e.DescriptionCount = 2;
  e.Description = first;
  e.GetExtensionVersion = Version;
  e.HttpExtensionProc = ProcA;
  ASSERT_EQ(KOVARegisterIsapiExtension(me_.get(), &e), 0);
  e.Description = second;
  e.HttpExtensionProc = ProcB;
  e.Flags = KOVA_EXTENSION_SERIALIZE_URL;
  ASSERT_EQ(KOVARegisterIsapiExtension(me_.get(), &e), 0);
  // The "/" record from SetUp and "/t".
  EXPECT_EQ(me_.ExtensionCount(), 2u);
  EXPECT_EQ(g_versions, 1);
  KOVAIsapiReference *t = me_.Named("/t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->HttpExtensionProc, ProcA);
  EXPECT_EQ(t->Flags, KOVA_EXTENSION_SERIALIZE_URL);
  EXPECT_STREQ(t->Description[0].Content, "Stopped");
  EXPECT_NE(t->Description, second);  // a copy
  EXPECT_EQ(me_->Registered.load(), 0);
  EXPECT_NE(me_->Flags.load() & WS_REGISTRATION_WANTED, 0u);
  EXPECT_EQ(strncmp(t->ExtensionId, "TESTHOST:", 9), 0);
  // After the nine characters of "TESTHOST:" come eight, one and eight more, 26 in all.
  EXPECT_EQ(strlen(t->ExtensionId), 9u + 8 + 1 + 8);
}

TEST_F(Registry, NamesAndUrlBasesAreNormalised) {
  // Set before the registration, which then marks the record hidden although the extension did not
  // ask for it.
  me_->Parameters->Flags = StartupHiddenExtensions;
  KOVAIsapiExtension e = MakeExtension("agent");
  // The text is C:\agent\pages\/ once the escapes are read. Backslashes become slashes and both
  // trailing separators are dropped, giving C:/agent/pages.
  snprintf(e.UrlBase, sizeof e.UrlBase, "C:\\agent\\pages\\/");
  memset(e.Script, 'S', sizeof e.Script);  // no NUL: cut at 259
  ASSERT_EQ(KOVARegisterIsapiExtension(me_.get(), &e), 0);
  // The name was registered as "agent"; the leading slash is added by the registration.
  KOVAIsapiReference *r = me_.Named("/agent");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->UrlBase, "C:/agent/pages");
  EXPECT_EQ(strlen(r->Script), 259u);
  EXPECT_EQ(r->Flags & KOVA_EXTENSION_HIDDEN, KOVA_EXTENSION_HIDDEN);
}

TEST_F(Registry, UrlLookup) {
  KOVAIsapiExtension agent = MakeExtension("/agent");
  snprintf(agent.UrlBase, sizeof agent.UrlBase, "/srv/agent");
  agent.HttpExtensionProc = ProcA;
  ASSERT_EQ(KOVARegisterIsapiExtension(me_.get(), &agent), 0);
  // "/a" is registered before "/a/b", so "/a/b/x" finds the longer name because it is the later
  // one. The "/c/d" and "/c" pair below reverses the order to show that length does not decide.
  KOVAIsapiExtension a = MakeExtension("/a");
  snprintf(a.UrlBase, sizeof a.UrlBase, "/srv/x");
  KOVAIsapiExtension ab = MakeExtension("/a/b");
  snprintf(ab.UrlBase, sizeof ab.UrlBase, "/srv/y");
  ASSERT_EQ(KOVARegisterIsapiExtension(me_.get(), &a), 0);
  ASSERT_EQ(KOVARegisterIsapiExtension(me_.get(), &ab), 0);
  // Another instance's "/" record, as a reload registers it.
  KOVAIsapiReference other;
  TnxKovaInitIsapiReference(&other);
  snprintf(other.Name, sizeof other.Name, "/");
  snprintf(other.DeviceId, sizeof other.DeviceId, "OTHER");
  snprintf(other.HostInetPort, sizeof other.HostInetPort, "49401");
  // Address and port reappear in the record's Redirect as /Proxy/10_1_2_3/49401, with the dots
  // turned into underscores.
  snprintf(other.HostInetAddress, sizeof other.HostInetAddress, "10.1.2.3");
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  ASSERT_EQ(TnxKovaRegisterIsapiReference(me_.get(), &other, nullptr), 0);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  // The root, "/agent", "/a", "/a/b" and the second "/": the two root records are not merged, as
  // they belong to different instances.
  ASSERT_EQ(me_.ExtensionCount(), 5u);

  // The redirect column is needed because two records are named "/", and only Redirect tells them
  // apart. "/agentX/page.htm" shows that a name matches whole path segments: it falls to the local
  // root, not to "/agent". A /Proxy/ URL goes to the record of that address and port, even with
  // "/agent" further along the path.
  struct {
    const char *url;
    const char *name;
    const char *redirect;
  } cases[] = {
      {"/agent/page.htm", "/agent", "/Proxy/127_0_0_1/2301"},
      {"/agent", "/agent", "/Proxy/127_0_0_1/2301"},
      {"/AGENT/x", "/agent", "/Proxy/127_0_0_1/2301"},
      {"/agentX/page.htm", "/", "/Proxy/127_0_0_1/2301"},
      {"/Proxy/10_1_2_3/49401/agent/x.htm", "/", "/Proxy/10_1_2_3/49401"},
      {"/a/b/x", "/a/b", "/Proxy/127_0_0_1/2301"},
      {"/a/x", "/a", "/Proxy/127_0_0_1/2301"},
  };
  for (auto &c : cases) {
    KOVAIsapiReference *r = FindIsapiForUrl(me_.get(), c.url);
    ASSERT_NE(r, nullptr) << c.url;
    EXPECT_STREQ(r->Name, c.name) << c.url;
    EXPECT_STREQ(r->Redirect, c.redirect) << c.url;
  }
  // Of two names that both match, the later registered wins, whichever is longer.
  KOVAIsapiExtension cd = MakeExtension("/c/d");
  KOVAIsapiExtension c = MakeExtension("/c");
  ASSERT_EQ(KOVARegisterIsapiExtension(me_.get(), &cd), 0);
  ASSERT_EQ(KOVARegisterIsapiExtension(me_.get(), &c), 0);
  EXPECT_STREQ(FindIsapiForUrl(me_.get(), "/c/d/x")->Name, "/c");
  // The proxied record had no procedure: the lookup gave it the forwarding one.
  EXPECT_EQ(FindIsapiForUrl(me_.get(), "/Proxy/10_1_2_3/49401/x")->HttpExtensionProc, GenericProxy);
  EXPECT_EQ(FindIsapiForUrl(me_.get(), "/agent/x")->HttpExtensionProc, ProcA);
}

TEST_F(Registry, CimNamespaceChoice) {
  KOVAIsapiExtension xy = MakeExtension("/xy");
  ASSERT_EQ(KOVARegisterIsapiExtension(me_.get(), &xy), 0);
  // The namespace header comes second, so it has to be found by its name and not by its position.
  auto choose = [&](const char *value, bool *proxy) {
    CimRequestHeader headers[] = {{"Host", "x"}, {"cimobject", value}};
    return TnxKovaMapCIMOMHeadersToExtension(me_.get(), headers, 2, false, proxy);
  };
  bool proxy = false;
  // Leading blanks in the value are skipped, and the last segment "proxy" selects the root record
  // and sets the flag.
  KOVAIsapiReference *r = choose("  root/tarnex/proxy", &proxy);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->Name, "/");
  EXPECT_TRUE(proxy);
  // The flag is still true from the call before, so the check below proves that the function also
  // writes false. The namespace is matched without regard to case.
  r = choose("root/TARNEX/XY", &proxy);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->Name, "/xy");
  EXPECT_FALSE(proxy);
  // No extension is named "/zz" and none is yet registered as the CIM default, so there is nothing
  // to fall back on.
  EXPECT_EQ(choose("root/tarnex/zz", &proxy), nullptr);
  KOVAIsapiExtension cim = MakeExtension("/cim");
  cim.Flags = KOVA_EXTENSION_CIM_DEFAULT;
  ASSERT_EQ(KOVARegisterIsapiExtension(me_.get(), &cim), 0);
  r = choose("root/tarnex/zz", &proxy);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->Name, "/cim");
  // "/xy" exists, but its name is only considered under root/tarnex; any other namespace here goes
  // to the default.
  EXPECT_STREQ(choose("root/other/xy", &proxy)->Name, "/cim");
}

TEST_F(Registry, StatusUpdate) {
  KOVAMessage messages[2] = {{24, kEng, kText}, {0, nullptr, nullptr}};
  KOVAStatus status[2] = {{40, kName, 2, messages, 1, 0}, {0, nullptr, 0, nullptr, 0, 0}};
  KOVAIsapiExtension e = MakeExtension("/t");
  e.StatusCount = 2;
  e.Status = status;
  e.HttpExtensionProc = ProcA;
  ASSERT_EQ(KOVARegisterIsapiExtension(me_.get(), &e), 0);
  KOVAIsapiReference *t = me_.Named("/t");
  std::string ex = me_.ExtensionFile(0x60);
  // Reads the file anew at each call, so the comparisons see what is on disk at that moment.
  auto file = [&] { return ReadFile(ex); };
  std::string before = file();
  ASSERT_FALSE(before.empty());

  DWORD one = 1, two = 2;
  // Condition is already 1 from the registration, so passing 1 again changes nothing. The result
  // is 1 when something changed and 0 otherwise.
  EXPECT_EQ(KOVAStatusUpdate(me_.get(), "/T", "health", 0, nullptr, &one, nullptr), 0);
  KOVAMessage upper[2] = {{24, kEng, kTextUpper}, {0, nullptr, nullptr}};
  EXPECT_EQ(KOVAStatusUpdate(me_.get(), "/t", "Health", 2, upper, nullptr, nullptr), 0);
  EXPECT_EQ(file(), before);  // nothing changed, nothing written
  KOVAMessage german[2] = {{24, kGer, kOther}, {0, nullptr, nullptr}};
  // The record has no German message, and the update neither adds one nor overwrites the English
  // one.
  EXPECT_EQ(KOVAStatusUpdate(me_.get(), "/t", "Health", 2, german, nullptr, nullptr), 0);
  KOVAMessage other[2] = {{24, kEng, kOther}, {0, nullptr, nullptr}};
  EXPECT_EQ(KOVAStatusUpdate(me_.get(), "/t", "Health", 2, other, nullptr, nullptr), 1);
  EXPECT_STREQ(t->Status[0].Description[0].Content, "Stopped");
  EXPECT_NE(file(), before);
  // Condition stays at 1 and Status goes from 0 to 2; one changed value is enough for a result of
  // 1.
  EXPECT_EQ(KOVAStatusUpdate(me_.get(), "/t", "Health", 0, nullptr, &one, &two), 1);
  EXPECT_EQ(t->Status[0].Status, 2u);
  // A count that does not match its array: the messages are ignored, the values kept.
  DWORD three = 3;
  KOVAMessage longer[3] = {{24, kEng, kText}, {24, kEng, kText}, {0, nullptr, nullptr}};
  // With count 2 the second entry should be the terminator but is a message. The result is still
  // 1, because Condition changes to 3.
  EXPECT_EQ(KOVAStatusUpdate(me_.get(), "/t", "Health", 2, longer, &three, nullptr), 1);
  EXPECT_EQ(t->Status[0].Condition, 3u);
  EXPECT_EQ(t->Status[0].DescriptionCount, 2u);
  EXPECT_STREQ(t->Status[0].Description[0].Content, "Stopped");
  // A new count with a matching array replaces the messages.
  EXPECT_EQ(KOVAStatusUpdate(me_.get(), "/t", "Health", 3, longer, nullptr, nullptr), 1);
  EXPECT_EQ(t->Status[0].DescriptionCount, 3u);
  EXPECT_EQ(KOVAStatusUpdate(me_.get(), nullptr, "Health", 0, nullptr, &one, nullptr), 0);
  // The file still reads back whole.
  int records = 0;
  // The callback returns the running count, which is nonzero from the first record on, and the
  // reading continues to the end of the file.
  EXPECT_EQ(ReadExtensionFile(kovatest::Bytes(file()), "testhost", [&](KOVAIsapiReference &) { return ++records; }),
            EXTENSION_FILE_END);
  // The root record and "/t"; the repeated updates have not left extra copies in the file.
  EXPECT_EQ(records, 2);
}

TEST_F(Registry, RemovalWaitsForTheLastHold) {
  KOVAIsapiExtension e = MakeExtension("/t");
  ASSERT_EQ(KOVARegisterIsapiExtension(me_.get(), &e), 0);
  KOVAIsapiReference *held = TnxKovaFindAndHoldIsapiForUrl(me_.get(), "/t/x");
  ASSERT_NE(held, nullptr);
  ASSERT_STREQ(held->Name, "/t");
  // Takes the record off the list at once, so lookups by name no longer find it, while the hold
  // taken above keeps its memory alive.
  RemoveIsapiReference(me_.get(), held, 1);
  EXPECT_EQ(me_.Named("/t"), nullptr);
  EXPECT_STREQ(held->Name, "/t");  // still readable: ASan would report a freed record
  EXPECT_EQ(TnxKovaCheckMemory(held, "test", __LINE__), 1);
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  DropIsapiReference(held);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  // The pointer is dangling by now. Only its address may be passed on for the check; reading a
  // field such as held->Name would be a use after free.
  EXPECT_EQ(TnxKovaCheckMemory(held, "test", __LINE__), 0) << "the last drop frees the record";
}

}  // namespace
