// The settings form: who may change what from which request, the registration of a
// management server, the bounds of every field, the debug lines, the form text left
// as it came, the saves, and the once-per-request rule.
#include <cstdarg>

#include "foundation/debug.h"
#include "pages/object_tags.h"
#include "settings_fixture.h"

namespace kovatest {
namespace {

using Headers = std::vector<std::pair<const char *, const char *>>;

// Host and Origin name the same host and port, which makes a POST with them same-origin.
const Headers kSameOrigin = {{"Host", "h:2381"}, {"Origin", "https://h:2381"}};

// For tests that look at what a page object changes and not at what it prints.
int Ignore(EXTENSION_CONTROL_BLOCK *, const char *, ...) {
  return 0;
}

class SettingsForm : public SettingsTest {
 protected:
  // The base class allocates ws_, so it must run first. The flags are then cleared so that a test
  // sees the anonymous-access bit only if the form set it.
  void SetUp() override {
    SettingsTest::SetUp();
    ws_->Flags = 0;
  }
  std::string LoginPagePath() const { return extensionBase_ + "/tnxlogin.htm"; }
  // Gives "" for a query that was never set; a test that must tell the two apart reads the field
  // itself.
  std::string RedirectQuery() const {
    return request_->RedirectQueryString ? request_->RedirectQueryString : "";
  }
  // Debug output of what runs inside, read back from a ring file.
  template <typename Run>
  std::string DebugLinesOf(Run run) {
    // The debug state is reset before and after, so that neither an earlier test's output nor this
    // file carries over. The file is closed before it is read back.
    const std::string path = dir_.path() + "/settings.bug";
    DebugResetState();
    EXPECT_GT(DebugSupportOpen(nullptr, path.c_str(), -1), 0);
    run();
    DebugSupportClose();
    DebugResetState();
    return ReadFile(path);
  }
};

// Which requests may change a setting: (group, method, headers) × field.
TEST_F(SettingsForm, SettingsChangeOnlyForAnAdministratorsSameOriginPost) {
  struct Request {
    const char *what;
    const char *method;
    Headers headers;
    // What the origin check should answer. A POST counts when its Origin, or its Referer if there
    // is no Origin, matches Host, and also when it has neither header; "Origin: null" is a
    // mismatch.
    bool sameOriginPost;
  } requests[] = {
      {"GET", "GET", kSameOrigin, false},
      {"same-origin POST", "POST", kSameOrigin, true},
      {"cross-origin POST", "POST", {{"Host", "h:2381"}, {"Origin", "https://evil:2381"}}, false},
      {"POST without Origin and Referer", "POST", {{"Host", "h:2381"}}, true},
      {"Origin: null", "POST", {{"Host", "h:2381"}, {"Origin", "null"}}, false},
      {"Referer only, same", "POST", {{"Host", "h:2381"}, {"Referer", "https://h:2381/tnxopts.htm"}}, true},
      {"Referer only, foreign", "POST", {{"Host", "h:2381"}, {"Referer", "https://evil/tnxopts.htm"}}, false},
      {"Host without a port against https://h", "POST", {{"Host", "h"}, {"Origin", "https://h"}}, true},
  };
  const char *groups[] = {"", "anonymous", "operator", "administrator"};
  struct Field {
    const char *what;
    const char *form;
    bool changes;  // a server setting
  } fields[] = {
      {"LoginRequired=yes", "LoginRequired=yes", true},
      {"Server:", "Server:0:150994954:280=registered", true},
      {"a known option", "RequestLogging=on", true},
      {"the fields open to anyone", "RedirectUrl=/x&IPAddress=10.0.0.5&Port=280&HostName=ms1", false},
  };
  for (const Request &r : requests) {
    for (const char *group : groups) {
      for (const Field &f : fields) {
        const std::string what = std::string(r.what) + " / '" + group + "' / " + f.what;
        ws_->Flags = 0;
        // Each combination starts with one entry whose state is "pending". Its address and port
        // are those the registration field will use, so that field refreshes this entry and sets
        // its flags again instead of adding a second one.
        ws_->ManagementServers[0] = nullptr;
        ASSERT_EQ(TnxKovaAddManagementServer(ws_, 0, "", inet_addr("10.0.0.9"), 280, 1), 1);
        ws_->ManagementServers[0]->Flags = 0;  // so that a registration shows
        g_calls = SettingsCalls{};
        Prepare(r.method, f.form, r.headers, group);
        const int result = ApplyOwnForm();
        // The open fields apply for every request and group; a server setting needs both the
        // administrator group and a same-origin POST.
        const bool applies = !f.changes || (strcmp(group, "administrator") == 0 && r.sameOriginPost);
        const bool loginSet = (ws_->Flags.load() & OPTION_ANONYMOUS_ACCESS_OFF) != 0;
        const bool stateSet = StateOf(0, "10.0.0.9", 280) == "registered";
        const bool optionSet = !g_calls.options.empty();
        const bool openSet = request_->RedirectUrl != nullptr && ws_->ManagementServers[0]->Flags != 0;
        // In the order of fields, since the index of the current field picks its own result here
        // and the loop below checks that the other three stayed false.
        const bool done[] = {loginSet, stateSet, optionSet, openSet};
        const bool changed = done[&f - fields];
        EXPECT_EQ(changed, applies) << what;
        // Nothing else changed.
        for (size_t i = 0; i < 4; ++i) {
          if (i != static_cast<size_t>(&f - fields)) {
            EXPECT_FALSE(done[i]) << what << " field " << i;
          }
        }
        // LoginRequired is the only field here whose form starts with 'L'. It alone changes the
        // answer, and only when it was applied; a refused setting still answers 1.
        EXPECT_EQ(result, f.changes && f.form[0] == 'L' && applies ? HSE_STATUS_AUTHORIZATION : 1) << what;
      }
    }
  }
}

TEST_F(SettingsForm, AForwardedRequestCarriesTheBrowsersHeaders) {
  const struct {
    Headers headers;
    bool applies;
  } cases[] = {
      {{{"Host", "h:2381"}, {"Origin", "https://h:2381"}, {"Tarnex-Original-Protocol", "https"}}, true},
      {{{"Host", "h:2381"}, {"Origin", "https://evil"}, {"Tarnex-Original-Protocol", "https"}}, false},
  };
  for (const auto &c : cases) {
    ws_->Flags = 0;
    Prepare("POST", "LoginRequired=yes", c.headers, "administrator", "127.0.0.1");
    // Set after Prepare, which ends the previous request and makes a new record.
    request_->PeerFlags = PEER_FILE_REDIRECT;
    ApplyOwnForm();
    EXPECT_EQ((ws_->Flags.load() & OPTION_ANONYMOUS_ACCESS_OFF) != 0, c.applies);
  }
}

TEST_F(SettingsForm, LoginRequirement) {
  // From a non-administrator nothing changes and the answer stays 1.
  ws_->Flags = OPTION_ANONYMOUS_ACCESS_OFF;
  Prepare("POST", "LoginRequired=no&x=1", kSameOrigin, "operator");
  // Filled with junk to show that the buffer is emptied even when the form changes nothing.
  char page[260] = "junk";
  EXPECT_EQ(ApplyOwnForm(page), 1);
  EXPECT_EQ(ws_->Flags.load(), static_cast<uint32_t>(OPTION_ANONYMOUS_ACCESS_OFF));
  EXPECT_STREQ(page, "");
  EXPECT_TRUE(g_calls.options.empty());

  // An administrator requires logins: the answer asks for the login page.
  ws_->Flags = 0;
  Prepare("POST", "LoginRequired=yes", kSameOrigin);
  EXPECT_EQ(ApplyOwnForm(page), HSE_STATUS_AUTHORIZATION);
  EXPECT_EQ(ws_->Flags.load(), static_cast<uint32_t>(OPTION_ANONYMOUS_ACCESS_OFF));
  EXPECT_EQ(page, LoginPagePath());
  EXPECT_EQ(g_calls.loginsInProgress, 1);
  // The hooks must be called without CS_SERVER held: each recorded call checks that another thread
  // can take it.
  EXPECT_TRUE(g_calls.serverFreeAtEveryCall);

  Prepare("POST", "LoginRequired=no", kSameOrigin);
  // Dropping the requirement answers 1, as no login is needed now, yet the login page is still
  // named because the setting was applied.
  EXPECT_EQ(ApplyOwnForm(page), 1);
  EXPECT_EQ(ws_->Flags.load(), 0u);
  EXPECT_EQ(page, LoginPagePath());

  // Anyone may ask for the login page.
  Prepare("GET", "Login=yes", {}, "");
  // The answer is the same as for LoginRequired=yes, but the page name stays empty and no setting
  // changes.
  EXPECT_EQ(ApplyOwnForm(page), HSE_STATUS_AUTHORIZATION);
  EXPECT_STREQ(page, "");
}

TEST_F(SettingsForm, AManagementServerRegistersItselfOnAHostAddress) {
  Prepare("GET", "IPAddress=10.0.0.5&Port=280&HostName=ms1", {}, "");
  EXPECT_EQ(ApplyOwnForm(), 1);
  ManagementServerEntry *entry = ws_->ManagementServers[0];
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Address, inet_addr("10.0.0.9"));
  EXPECT_EQ(entry->Port, 280);
  EXPECT_STREQ(entry->Name, "ms1");
  EXPECT_STREQ(entry->UrlPath, "/ActiveDiscovery");
  EXPECT_STREQ(entry->Registration, "server=pending");
  EXPECT_EQ(entry->Flags, MANAGEMENT_SERVER_ACTIVE);
  EXPECT_EQ(entry->LastStatus, 0);
  EXPECT_EQ(g_calls.notified, std::vector<int>{0});
  EXPECT_TRUE(g_calls.serverFreeAtEveryCall);
  EXPECT_EQ(ws_->ManagementServers[1], nullptr);

  // The same registration again only refreshes the entry.
  entry->Time = 1;
  // The time was put back to 1 so that a refresh shows even within the same second. A refresh
  // tells nobody, so the recorded notifications stay at one.
  Prepare("GET", "IPAddress=10.0.0.5&Port=280&HostName=ms1", {}, "");
  ApplyOwnForm();
  EXPECT_EQ(EntriesOf(0), 1);
  EXPECT_GT(entry->Time, 1);
  EXPECT_EQ(g_calls.notified, std::vector<int>{0});

  // A non-host address, or no host name, registers nothing.
  for (const char *form : {"IPAddress=10.0.0.7&Port=280&HostName=ms2", "IPAddress=10.0.0.6&Port=280",
                           "IPAddress=10.0.0.6&Port=280&HostName=", "IPAddress=0.0.0.0&Port=280&HostName=ms2",
                           "Port=280&HostName=ms2", "IPAddress=10.0.0.6&HostName=ms2"}) {
    // A client not registered yet: if one of these forms were accepted, it would add a second
    // entry and not just refresh the first.
    Prepare("GET", form, {}, "", "10.0.0.8");
    ApplyOwnForm();
    EXPECT_EQ(EntriesOf(0) + EntriesOf(1), 1) << form;
  }
  EXPECT_EQ(g_calls.notified, std::vector<int>{0});
}

TEST_F(SettingsForm, TheDeviceIdIsSetOnceThenItIsAnOption) {
  // The id counts as not set while it equals the system name, which is how the fixture leaves it.
  // Setting it to "dev1" closes the way that is open to anyone.
  Prepare("GET", "DeviceId=dev1", {}, "");
  ApplyOwnForm();
  EXPECT_STREQ(ws_->DeviceId, "dev1");
  // Once set it goes the option way: administrators only, and no option table
  // knows it, so nothing is stored.
  for (const char *group : {"", "administrator"}) {
    Prepare("POST", "DeviceId=dev2", kSameOrigin, group);
    ApplyOwnForm();
    EXPECT_STREQ(ws_->DeviceId, "dev1");
    EXPECT_TRUE(g_calls.options.empty());
  }
  // With the name known, the administrator's value reaches the option hook and the operator's does
  // not. The hook only records, so the id in the working set keeps its value.
  TnxKovaServerHooks.IsKnownOptionKey = [](const char *key) { return strcmp(key, "DeviceId") == 0; };
  for (const char *group : {"operator", "administrator"}) {
    Prepare("POST", "DeviceId=dev2", kSameOrigin, group);
    ApplyOwnForm();
  }
  EXPECT_EQ(g_calls.options, (std::vector<std::pair<std::string, std::string>>{{"DeviceId", "dev2"}}));
  EXPECT_STREQ(ws_->DeviceId, "dev1");
}

TEST_F(SettingsForm, ANewDeviceIdWithARegistrationRewritesTheConfigurationAndTellsEveryAddress) {
  ws_->UpdateTime = 0;
  Prepare("GET", "DeviceId=dev1&IPAddress=10.0.0.6&Port=280&HostName=ms1", {}, "");
  ApplyOwnForm();
  EXPECT_STREQ(ws_->DeviceId, "dev1");
  EXPECT_NE(ws_->UpdateTime, 0);
  // The registration tells address 1 first; the new id then tells the remaining address 0. Address
  // 1 is not told a second time.
  EXPECT_EQ(g_calls.notified, (std::vector<int>{1, 0}));
  // The same id again (without regard to case) is no change.
  snprintf(ws_->DeviceId, sizeof ws_->DeviceId, "%s", ws_->SystemName);
  g_calls.notified.clear();
  // The id was put back to the system name, so this one is compared with "testhost" and found
  // equal. The registration is a repeat as well, so nobody is told and the spelling stays.
  Prepare("GET", "DeviceId=TESTHOST&IPAddress=10.0.0.6&Port=280&HostName=ms1", {}, "");
  ApplyOwnForm();
  EXPECT_STREQ(ws_->DeviceId, "testhost");
  EXPECT_TRUE(g_calls.notified.empty());
}

// Values that would wrap are tried along with those plainly out of range: 261 is 256 + 5 and would
// land on the host's last octet 5 if cut to a byte, and 65816 is 65536 + 280 and would become port
// 280 in 16 bits.
TEST_F(SettingsForm, FieldBounds) {
  struct Case {
    const char *what;
    std::string form;
    bool registers;
  } cases[] = {
      {"octet 256", "IPAddress=10.0.0.256&Port=280&HostName=ms", false},
      {"an octet that would wrap onto the host", "IPAddress=10.0.0.261&Port=280&HostName=ms", false},
      {"three octets", "IPAddress=10.0.5&Port=280&HostName=ms", false},
      {"a sign", "IPAddress=10.0.0.+5&Port=280&HostName=ms", false},
      {"port 0", "IPAddress=10.0.0.5&Port=0&HostName=ms", false},
      {"port 70000", "IPAddress=10.0.0.5&Port=70000&HostName=ms", false},
      {"a port that would wrap to 280", "IPAddress=10.0.0.5&Port=65816&HostName=ms", false},
      {"port 65535", "IPAddress=10.0.0.5&Port=65535&HostName=ms", true},
      {"a blank in the host name", "IPAddress=10.0.0.5&Port=280&HostName=m s", false},
      {"a control byte in the host name", "IPAddress=10.0.0.5&Port=280&HostName=m\x1bs", false},
      {"a plain registration", "IPAddress=10.0.0.5&Port=280&HostName=ms", true},
  };
  for (const Case &c : cases) {
    // The list is emptied for each case, so one entry means that this form registered.
    ws_->ManagementServers[0] = nullptr;
    Prepare("GET", c.form, {}, "");
    ApplyOwnForm();
    EXPECT_EQ(EntriesOf(0), c.registers ? 1 : 0) << c.what;
  }

  ws_->ManagementServers[0] = nullptr;
  const std::string name(100, 'n');
  Prepare("GET", "IPAddress=10.0.0.5&Port=280&HostName=" + name, {}, "");
  ApplyOwnForm();
  ASSERT_NE(ws_->ManagementServers[0], nullptr);
  // A host name that is too long is cut to 63 characters and does not make the registration fail.
  EXPECT_EQ(std::string(ws_->ManagementServers[0]->Name), name.substr(0, 63));

  // Device ids: printable, not empty, cut at 63.
  struct Id {
    std::string value;
    std::string stored;
  } ids[] = {{"dev\x01", "testhost"},
             {"", "testhost"},
             {"d\x7f", "testhost"},
             {std::string(70, 'd'), std::string(63, 'd')},
             {"my device", "my device"}};
  for (const Id &id : ids) {
    // Each id needs the system name in place first; after an accepted id the next would go the
    // option way and never reach these bounds.
    snprintf(ws_->DeviceId, sizeof ws_->DeviceId, "%s", ws_->SystemName);
    Prepare("GET", "DeviceId=" + id.value, {}, "");
    ApplyOwnForm();
    EXPECT_EQ(std::string(ws_->DeviceId), id.stored) << id.value;
  }

  // The 257th entry of one address is refused, and nobody is told.
  ws_->ManagementServers[0] = nullptr;
  for (int port = 1; port <= 256; ++port)
    TnxKovaAddManagementServer(ws_, 0, "", inet_addr("10.0.0.1"), port, 1);
  g_calls.notified.clear();
  Prepare("GET", "IPAddress=10.0.0.5&Port=280&HostName=ms", {}, "");
  ApplyOwnForm();
  EXPECT_EQ(EntriesOf(0), 256);
  EXPECT_TRUE(g_calls.notified.empty());
}

// The parts after "Server:" are the address index, the entry's address as a number, its port and
// the new state. 4294967297 is 2^32 + 1 and would wrap to index 1, and 65816 would wrap to port
// 280. A state may have 19 characters; one with 20 is refused, not cut.
TEST_F(SettingsForm, ServerFieldBounds) {
  ASSERT_EQ(TnxKovaAddManagementServer(ws_, 1, "ms", inet_addr("10.0.0.9"), 280, 1), 1);
  struct Case {
    const char *form;
    const char *state;
  } cases[] = {
      {"Server:1:150994954:280=12345678901234567890", "pending"},
      {"Server:1:150994954:280=a;b", "pending"},
      {"Server:1:150994954:280=", "pending"},
      {"Server:-1:150994954:280=x", "pending"},
      {"Server:2:150994954:280=x", "pending"},
      {"Server:4294967297:150994954:280=x", "pending"},
      {"Server:1:150994954:65816=x", "pending"},
      {"Server:1:150994954=x", "pending"},
      {"Server:1:150994954:280=1234567890123456789", "1234567890123456789"},
      {"server:1:150994954:280=registered", "registered"},
  };
  // The cases share one entry, so the refused forms come first: once a state has been accepted,
  // "pending" no longer shows a refusal.
  for (const Case &c : cases) {
    Prepare("POST", c.form, kSameOrigin);
    ApplyOwnForm();
    EXPECT_EQ(StateOf(1, "10.0.0.9", 280), c.state) << c.form;
  }
}

TEST_F(SettingsForm, DebugLinesShowClientTextTamed) {
  // The first value holds a line break followed by text shaped like a debug line. The log must end
  // the value at the break, show other control bytes as '?' and cut values at 63 characters, so
  // that client text cannot start a line of its own.
  const std::string lines = DebugLinesOf([&] {
    Prepare("GET",
            "Certificate=abc\r\nSetObjectWorkingSet[00000000]: forged&HostName=h\x1bx&DeviceId=" +
                std::string(80, 'd') + "&Certificate=" + std::string(80, 'c'),
            {}, "");
    ApplyOwnForm();
  });
  EXPECT_NE(lines.find("Certificate 'abc'\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("forged"), std::string::npos) << lines;
  EXPECT_NE(lines.find("HostName 'h?x' ignored\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("DeviceId '" + std::string(63, 'd') + "' new\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Certificate '" + std::string(63, 'c') + "'\n"), std::string::npos) << lines;
  char prefix[64];
  // The real prefix carries the working set's address in at least eight hexadecimal digits.
  snprintf(prefix, sizeof prefix,
           "SetObjectWorkingSet[%08lX]: ", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ws_)));
  EXPECT_NE(lines.find(prefix), std::string::npos) << lines;
}

TEST_F(SettingsForm, TheFormTextComesBackByteForByte) {
  // Mixes good fields with broken ones (empty names, a number too large, five octets, a lone '%')
  // so that each way through the parser has to leave the text alone.
  const std::string form =
      "RedirectUrl=/a%2525b&RedirectQueryString=x y&LoginRequired=yes&Server:0:1:2=v&&=&RequestLogging=on\r\n"
      "tail&Port=99999999999999&IPAddress=1.2.3.4.5&HostName=\xff&DeviceId=&Login=yes%";
  Prepare("POST", form, kSameOrigin);
  // Copied into a string, because a pointer into the form's buffer would show the same bytes on
  // both sides of the later comparison.
  const std::string decoded = GetFormData(ecb());
  ApplyOwnForm();
  EXPECT_EQ(std::string(GetFormData(ecb())), decoded);
  const std::string own = form;
  std::string copy = own;
  // A text passed in by the caller is held to the same rule as the request's own form.
  SetObjectWorkingSet(ecb(), copy.c_str(), nullptr);
  EXPECT_EQ(copy, own);
}

TEST_F(SettingsForm, ChangedOptionsAreSavedOnceAndUnknownNamesDropped) {
  Prepare("POST", "password=x&RequestLogging=on&DiscoveryInterval=20&confpassword", kSameOrigin);
  ApplyOwnForm();
  EXPECT_EQ(g_calls.options, (std::vector<std::pair<std::string, std::string>>{{"RequestLogging", "on"},
                                                                               {"DiscoveryInterval", "20"}}));
  // One save and one scheduler start cover both options. They follow the whole form, not each
  // field.
  EXPECT_EQ(g_calls.saves, 1);
  EXPECT_EQ(g_calls.schedulerStarts, 1);
  EXPECT_TRUE(g_calls.serverFreeAtEveryCall);

  // A form in which no known option was stored must not rewrite the files or start the scheduler.
  for (const char *form : {"password=x", "RedirectUrl=/x", ""}) {
    g_calls = SettingsCalls{};
    Prepare("POST", form, kSameOrigin);
    ApplyOwnForm();
    EXPECT_EQ(g_calls.saves, 0) << form;
    EXPECT_EQ(g_calls.schedulerStarts, 0) << form;
    EXPECT_TRUE(g_calls.options.empty()) << form;
  }
}

TEST_F(SettingsForm, TheRequestsOwnFormIsAppliedOnce) {
  // The settings page's route applies the form, then the page's WorkingSet object.
  Prepare("POST", "RedirectQueryString=a&RequestLogging=on&LoginRequired=yes", kSameOrigin);
  char page[260];
  EXPECT_EQ(ApplyOwnForm(page), HSE_STATUS_AUTHORIZATION);
  // The query text is appended to, so applying the form a second time would leave "aa" here. That
  // makes it a good sign of whether the form ran once.
  EXPECT_EQ(RedirectQuery(), "a");
  EXPECT_EQ(ObjectWorkingSet(ecb(), Ignore, 0), 0);
  EXPECT_EQ(RedirectQuery(), "a");
  EXPECT_EQ(g_calls.saves, 1);
  EXPECT_EQ(g_calls.options.size(), 1u);
  EXPECT_EQ(g_calls.loginsInProgress, 1);
  // A later call answers as the first and names the login page alike.
  char again[260] = "junk";
  // The first result is kept with the request: the answer and the page name are given again while
  // the login hook and the saves do not run again.
  EXPECT_EQ(ApplyOwnForm(again), HSE_STATUS_AUTHORIZATION);
  EXPECT_EQ(again, LoginPagePath());
  EXPECT_EQ(RedirectQuery(), "a");

  // The page object alone applies the form too, once.
  Prepare("GET", "RedirectQueryString=b&RedirectUrl=%252Fnext", {}, "");
  ObjectWorkingSet(ecb(), Ignore, 0);
  ObjectWorkingSet(ecb(), Ignore, 0);
  EXPECT_EQ(RedirectQuery(), "b");
  // "%252Fnext" becomes "%2Fnext" when the form text is decoded and "/next" when the field is.
  EXPECT_STREQ(request_->RedirectUrl, "/next");
  // Help mode applies nothing.
  Prepare("GET", "RedirectQueryString=b", {}, "");
  ObjectWorkingSet(ecb(), Ignore, -1);
  // Still null and not "", so the field was never touched.
  EXPECT_EQ(request_->RedirectQueryString, nullptr);
}

// The once-per-request rule holds for the request's own form only. A text passed in by the caller
// is applied on each call, so the query is appended twice and each call makes its own save.
TEST_F(SettingsForm, ASingleTextOfItsOwnAppliesOnEveryCall) {
  Prepare("POST", "", kSameOrigin);
  const std::string text = "RedirectQueryString=a b";
  SetObjectWorkingSet(ecb(), text.c_str(), nullptr);
  SetObjectWorkingSet(ecb(), text.c_str(), nullptr);
  EXPECT_EQ(RedirectQuery(), "a+ba+b");
  const std::string option = "RequestLogging=on";
  SetObjectWorkingSet(ecb(), option.c_str(), nullptr);
  SetObjectWorkingSet(ecb(), option.c_str(), nullptr);
  EXPECT_EQ(g_calls.options.size(), 2u);
  EXPECT_EQ(g_calls.saves, 2);
}

// The form text turns "%253C" into "%3C", and the field's own decoding turns that into '<'.
// Filtering must come after the last decoding, or an escaped character would pass it and be
// decoded later. From <script>/p"q# the path keeps "script/pq".
TEST_F(SettingsForm, RedirectTextsAreDecodedAndFiltered) {
  // Decoded twice more than the form text, then kept to the path set.
  Prepare("GET", "RedirectUrl=%253Cscript%253E/p%2522q%2523&RedirectQueryString=k=v%23w%20x", {}, "");
  ApplyOwnForm();
  EXPECT_STREQ(request_->RedirectUrl, "script/pq");
  // Appended with '=' escaped and blanks as '+', then kept to the query set.
  EXPECT_EQ(RedirectQuery(), "k%253Dv#w+x");
}

}  // namespace
}  // namespace kovatest
