// The string and function tags: values through the hooks' copies, the flag order of
// StringChecked, the security answers, the IP lists, the data dump, the redirect
// texts, the trust list, the help parameters and the response changes.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <fcntl.h>

#include <cstdarg>
#include <map>
#include <string>
#include <vector>

#include "pages/security_settings.h"
#include "pages/string_tags.h"
#include "pages_fixture.h"

namespace kovatest {
namespace {


// The facts the test hooks answer with.
std::map<std::string, int> g_flagStates;
// SetUp puts this mode back before each test, so a test that needs another one assigns it after
// SetUp.
std::string g_trustMode = "TrustByCert";
std::string g_nameList;
// FakeSessionUser hands out pointers into these two strings, so they stay valid only until the
// next assignment or clear.
std::string g_user, g_group;
// The first text of a pair is the certificate file that goes into the links, the second is the
// name shown to the reader.
std::vector<std::pair<std::string, std::string>> g_trustRows;
std::map<int, std::vector<std::pair<std::string, std::string>>> g_ipSets;  // index: include * 3 + role
// FakeSupport stores this value in the caller's DWORD, and the test that installs it sets the
// value before each row.
DWORD g_securityAnswer = 0;
std::string g_securityAsked;

// The lookup is exact and case-sensitive. A name without an entry gives -1, which is distinct from
// a known flag that is off (0).
int FakeFlagState(WorkingSet *, const char *name) {
  auto found = g_flagStates.find(name);
  return found != g_flagStates.end() ? found->second : -1;
}
// The text goes through "%s", so a percent sign in it is copied as it is, and snprintf cuts it to
// the buffer and terminates it.
void FakeTrustMode(char *buffer, size_t size) { snprintf(buffer, size, "%s", g_trustMode.c_str()); }
void FakeNameList(char *buffer, size_t size) { snprintf(buffer, size, "%s", g_nameList.c_str()); }
void FakeSessionUser(HttpRequest *, const char **user, const char **group) {
  *user = g_user.c_str();
  *group = g_group.c_str();
}
// The context goes back to the callback untouched. The row pointers reach into g_trustRows, so the
// callback may use them only while that vector is unchanged.
void FakeTrustRows(WorkingSet *, void (*row)(void *, const char *, const char *), void *context) {
  for (const auto &entry : g_trustRows) row(context, entry.first.c_str(), entry.second.c_str());
}
// Returns how many ranges the set holds, even when pairs is null or too small, so the result can
// exceed maxPairs. The array needs room for 2 * maxPairs values: the start of each range at an
// even index and its end right after it.
int FakeIpPairs(WorkingSet *, int role, bool include, uint32_t *pairs, int maxPairs) {
  // A key that no test has filled is created here as an empty set, so such a role reports 0
  // ranges.
  const auto &set = g_ipSets[(include ? 3 : 0) + role];
  int count = 0;
  for (const auto &entry : set) {
    if (pairs != nullptr && count < maxPairs) {
      // inet_addr gives the addresses in network byte order, and the tags have to format them from
      // that.
      pairs[2 * count] = inet_addr(entry.first.c_str());
      pairs[2 * count + 1] = inet_addr(entry.second.c_str());
    }
    ++count;
  }
  return count;
}
// Answers only the security question. It returns TRUE even when the answer is 0, so
// "NoPropertyFound" has to come from the value and not from a failed call.
BOOL FakeSupport(HCONN, DWORD code, void *buffer, DWORD *, void *dataType) {
  if (code != HSE_REQ_CHECK_SECURITY) return FALSE;
  // The property name is copied at once, so the test can compare it after the handler has
  // returned. The buffer must be a terminated string.
  g_securityAsked = static_cast<const char *>(buffer);
  *static_cast<DWORD *>(dataType) = g_securityAnswer;
  return TRUE;
}

class StringTagsTest : public PagesTest {
 protected:
  // The globals outlive a single test, so what one test left in them is cleared here. The hooks
  // are set after the base fixture's own SetUp, so nothing it does there can replace them.
  void SetUp() override {
    PagesTest::SetUp();
    g_flagStates.clear();
    g_trustMode = "TrustByCert";
    g_nameList.clear();
    g_user.clear();
    g_group.clear();
    g_trustRows.clear();
    g_ipSets.clear();
    TnxKovaServerHooks.FlagOptionState = FakeFlagState;
    TnxKovaServerHooks.CopyTrustMode = FakeTrustMode;
    TnxKovaServerHooks.CopyZRNameList = FakeNameList;
    TnxKovaServerHooks.SessionUserAndGroup = FakeSessionUser;
    TnxKovaServerHooks.ForEachTrustListRow = FakeTrustRows;
    TnxKovaServerHooks.CopyIpRangePairs = FakeIpPairs;
  }
  // Renders one tag: the argument travels in FormValue, the output is gathered in g_printed by
  // CapturePrint, and the handler's return value goes to result when asked for. A stamp of 0 asks
  // for the value and -1 for the help text. The argument is often a literal, so a handler must not
  // write through FormValue.
  std::string Run(TagHandler handler, const char *argument, int stamp = 0, int *result = nullptr) {
    g_printed.clear();
    request_->FormValue = const_cast<char *>(argument);
    int r = handler(ecb(), CapturePrint, stamp);
    if (result != nullptr) *result = r;
    return g_printed;
  }
  // Gives request fields a writable copy from the request's memory group. A handler that decoded
  // in place would alter this copy, which the later comparison with the original text would show.
  char *Pool(const char *text) {
    return DuplicatePoolString(text, &ws_->MemoryRoot, &request_->MemoryGroup, "test", __LINE__);
  }
};

// Each row isolates one rule. "ClientProxySet" and the LocalAnonymous prefix match in any case,
// while "TrustByName" and the IPRestriction prefix need the exact case. The trust mode itself is
// compared without regard to case.
TEST_F(StringTagsTest, CheckedFollowsItsOrder) {
  // ClientProxySetX is on here while its row has proxySet 0, so "checked" can only come from the
  // option states. RequestLogging is off and Logging is on, so a match on part of a name would
  // show.
  g_flagStates = {{"AnonymousAccess", 1}, {"RequestLogging", 0}, {"Logging", 1}, {"ClientProxySetX", 1}};
  struct Case {
    const char *flag;
    uint8_t proxySet;
    uint8_t restriction;
    // Bit 0x2000 decides between the two local flags: LocalAnonymous is checked when it is set,
    // LocalAdministrator when it is clear. The last row sets all the bits, and an unknown name
    // still stays unchecked.
    uint32_t flags;
    const char *trustMode;
    bool checked;
  } cases[] = {
      {"ClientProxySet", 1, 0, 0, "TrustByCert", true},
      {"clientproxyset", 1, 0, 0, "TrustByCert", true},
      {"ClientProxySet", 0, 0, 0, "TrustByCert", false},
      {"ClientProxySetX", 0, 0, 0, "TrustByCert", true},  // not 14 characters: the option rows
      {"TrustByName", 0, 0, 0, "TrustByName", true},
      {"TrustByName", 0, 0, 0, "trustbyname", true},
      {"TrustByName", 0, 0, 0, "TrustByCert", false},
      {"trustbyname", 0, 0, 0, "TrustByName", false},
      {"IPRestriction", 0, 1, 0, "TrustByCert", true},
      {"IPRestrictionOn", 0, 1, 0, "TrustByCert", true},
      {"iprestriction", 0, 1, 0, "TrustByCert", false},
      {"LocalAnonymous", 0, 0, 0x2000, "TrustByCert", true},
      {"localanonymousX", 0, 0, 0x2000, "TrustByCert", true},
      {"LocalAnonymous", 0, 0, 0, "TrustByCert", false},
      {"LocalAdministrator", 0, 0, 0, "TrustByCert", true},
      {"LocalAdministrator", 0, 0, 0x2000, "TrustByCert", false},
      {"AnonymousAccess", 0, 0, 0, "TrustByCert", true},
      {"RequestLogging", 0, 0, 0, "TrustByCert", false},
      {"Logging", 0, 0, 0, "TrustByCert", true},
      {"Unknown", 1, 1, 0xFFFFFFFF, "TrustByCert", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flag);
    // All four settings are assigned on each pass, so no row inherits a value from the one before
    // it.
    ws_->ClientProxySet = c.proxySet;
    ws_->IPRestriction = c.restriction;
    ws_->Flags = c.flags;
    g_trustMode = c.trustMode;
    int result = 0;
    EXPECT_EQ(Run(StringChecked, c.flag, 0, &result), c.checked ? "checked" : "");
    // The result is 1 for an unchecked flag too, so it says nothing about the state of the flag.
    EXPECT_EQ(result, 1);
  }
  const std::string help =
      "</pre>&lt;!.StringChecked=[flag]&gt;<br>Returns whether the internal flag specified is 'checked' or not.<pre>";
  // A missing argument gives the help even with stamp 0, and stamp -1 gives it even for a flag
  // that is on.
  EXPECT_EQ(Run(StringChecked, nullptr), help);
  EXPECT_EQ(Run(StringChecked, "AnonymousAccess", -1), help);
}

TEST_F(StringTagsTest, CheckSecurityNamesTheAnswer) {
  ecb()->ServerSupportFunction = FakeSupport;
  // The answers are matched as whole values: 0x80000001 is read, 0x80000002 is write and
  // 0x80000003 is both. A plain 0 means that the property was not found, and a value outside the
  // table, such as 0x7, prints nothing.
  struct Case {
    DWORD answer;
    const char *text;
  } cases[] = {{0x80000003, "ReadWrite"}, {0x80000001, "ReadOnly"}, {0x80000002, "WriteOnly"},
               {0x80000000, "NoAccess"},  {0, "NoPropertyFound"},   {0x7, ""}};
  for (const Case &c : cases) {
    g_securityAnswer = c.answer;
    // Emptied before each row, so the check below proves that this very call passed the name on.
    g_securityAsked.clear();
    EXPECT_EQ(Run(StringCheckSecurity, "Settings"), c.text) << std::hex << c.answer;
    EXPECT_EQ(g_securityAsked, "Settings");
  }
  g_securityAsked.clear();
  // Without an argument no property name reaches the server and nothing is printed. Unlike
  // StringChecked, this tag shows its help only for stamp -1.
  EXPECT_EQ(Run(StringCheckSecurity, nullptr), "");
  EXPECT_EQ(g_securityAsked, "");
  EXPECT_EQ(Run(StringCheckSecurity, "Settings", -1),
            "</pre>&lt;!.StringCheckSecurity=[property]&gt;where [property] is one of the valid security properties "
            "defined when the ISAPI extension was registered.<pre>");
}

TEST_F(StringTagsTest, IpListsForTheTagsAndTheProvider) {
  // Key 3 + 1 is the include set of role 1, the operator. The first pair has equal ends and must
  // print as one address, the second as start-end.
  g_ipSets[3 + 1] = {{"10.1.1.1", "10.1.1.1"}, {"10.2.0.0", "10.2.255.255"}};
  EXPECT_EQ(Run(StringOperatorInclude, nullptr), "10.1.1.1;10.2.0.0-10.2.255.255");
  // The operator's exclude set and the administrator's include set stay empty, which shows that
  // neither the direction nor the role is mixed up.
  EXPECT_EQ(Run(StringOperatorExclude, nullptr), "");
  EXPECT_EQ(Run(StringAdminInclude, nullptr), "");
  EXPECT_EQ(Run(StringOperatorInclude, nullptr, -1), "</pre> Returns the IP range list.<pre>");
  char text[260];
  // The same ranges are joined by commas here and by semicolons in the tag. The function returns
  // the text it wrote, so the call can be compared directly.
  EXPECT_STREQ(FormatIpRangeText(ecb(), IP_ROLE_OPERATOR, true, text), "10.1.1.1,10.2.0.0-10.2.255.255");
  EXPECT_STREQ(FormatIpRangeText(ecb(), IP_ROLE_USER, false, text), "");
  EXPECT_STREQ(GetSecuritySettingValue(ecb(), "OperatorIPInclude", text), "10.1.1.1,10.2.0.0-10.2.255.255");

  // 20 ranges of 31 characters: the tag shows all, the provider gets 255 characters.
  auto &big = g_ipSets[2];
  // Starting at 100 keeps the last octet at three digits up to 119, so each range is 15 + 1 + 15 =
  // 31 characters long.
  for (int i = 0; i < 20; ++i) {
    const std::string a = "192.168.100." + std::to_string(100 + i);
    big.push_back({a, "192.168.200." + std::to_string(100 + i)});
  }
  const std::string full = Run(StringUserExclude, nullptr);
  // Twenty ranges with 19 separators make 639 characters, far more than the 260-byte buffer used
  // for the provider.
  EXPECT_EQ(full.size(), 20u * 31 + 19);
  FormatIpRangeText(ecb(), IP_ROLE_USER, false, text);
  // Eight ranges and seven separators are 8 * 31 + 7 = 255 characters, so this cut falls exactly
  // at the end of the eighth range.
  std::string expected = full.substr(0, 255);
  for (char &c : expected) {
    if (c == ';') c = ',';
  }
  EXPECT_EQ(std::string(text), expected);
}

TEST_F(StringTagsTest, DataDumpLinesAndClientText) {
  unsigned char data[17];
  // Seventeen bytes, 'A' to 'Q', fill one dump line of 16 and leave a single byte for the line at
  // offset 00000010, whose hex and text columns must both be padded.
  for (int i = 0; i < 17; ++i) data[i] = static_cast<unsigned char>('A' + i);
  // The three replaced bytes test the text column: '<' is escaped, and 0x01 and 0xC8 appear as
  // dots while their hex values stay.
  data[1] = '<';
  data[2] = 0x01;
  data[3] = 0xC8;
  ecb()->lpbData = data;
  ecb()->cbAvailable = 17;
  EXPECT_EQ(Run(StringIsapiECB, "lpbData"),
            "lpbData (17 cbAvailable bytes)\r\n"
            "00000000: 41 3C 01 C8 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 - A&lt;..EFGHIJKLMNOP\r\n"
            "00000010: 51                                              - Q               \r\n");
  ecb()->cbAvailable = 0;
  // With no bytes available the heading is still printed, but no dump line follows.
  EXPECT_EQ(Run(StringIsapiECB, "lpbData"), "lpbData (0 cbAvailable bytes)\r\n");

  ecb()->lpszContentType = const_cast<char *>("text/<b>");
  ecb()->lpszQueryString = const_cast<char *>("a=\"<!.StringSystemName>");
  ecb()->lpszPathInfo = const_cast<char *>("\\a\\b.htm");
  ecb()->cbTotalBytes = 42;
  // For these fields only '<' is escaped, which is enough to stop the text from opening a tag. '>'
  // and the quote pass through unchanged.
  EXPECT_EQ(Run(StringIsapiECB, "lpszContentType"), "text/&lt;b>");
  EXPECT_EQ(Run(StringIsapiECB, "lpszQueryString"), "a=\"&lt;!.StringSystemName>");
  EXPECT_EQ(Run(StringIsapiECB, "lpszPathInfo"), "/a/b.htm");
  // The slashes are turned in the output only, and the control block keeps its backslashes.
  EXPECT_STREQ(ecb()->lpszPathInfo, "\\a\\b.htm");
  EXPECT_EQ(Run(StringIsapiECB, "cbTotalBytes"), "42");
  EXPECT_EQ(Run(StringIsapiECB, "Other"), "");
  EXPECT_EQ(Run(StringIsapiECB, nullptr),
            "</pre>&lt;!.StringIsapiECB=[options]&gt; where [options] are;\r\n<ul>\r\n<li>lpszMethod\r\n"
            "<li>lpszQueryString\r\n<li>lpszPathInfo\r\n<li>lpszPathTranslated\r\n<li>cbTotalBytes\r\n"
            "<li>cbAvailable\r\n<li>lpszContentType\r\n<li>lpbData\r\n</ul>\r\n<pre>");

  // A cookie that holds tag text must come out with its '<' escaped, so it no longer reads as a
  // tag.
  request_->Cookie = Pool("a=<!.StringSystemName>");
  EXPECT_EQ(Run(StringUserCookie, nullptr), "a=&lt;!.StringSystemName>");
  g_user = "<!.StringSystemName>\"x";
  g_group = "a&b";
  // The account name and group are escaped more fully than the cookie: '<', '>', the quote and the
  // ampersand all become entities.
  EXPECT_EQ(Run(StringUserAccountName, nullptr), "&lt;!.StringSystemName&gt;&quot;x");
  EXPECT_EQ(Run(StringUserAccountGroup, nullptr), "a&amp;b");
  g_user.clear();
  EXPECT_EQ(Run(StringUserAccountName, nullptr), "");
}

TEST_F(StringTagsTest, ValuesAndHelpParagraphs) {
  request_->SetCookie = Pool("Tarnex-KOVD=1; secure");
  // The list holds each character that the tag drops: quotes, angle brackets, ampersand,
  // apostrophe, backslash and newline. What remains is zr1,zr2x, printed inside double quotes with
  // a space on either side.
  g_nameList = "zr1,\"zr2\"<x>&'\\\n";
  int intervals[2] = {15, 30};
  ws_->AddressCount = 2;
  // Stamp -1 normally brings the help paragraph, but StringAdminPasswordExists answers "false" for
  // it as well. FunctionContentType gives its help for stamp 0 too, because the rows run without
  // an argument.
  struct Case {
    TagHandler handler;
    int stamp;
    std::string output;
  } cases[] = {
      {StringUserCookie, -1, "</pre> Returns the cookie received with a request.<pre>"},
      {StringUserCookie, 0, ""},
      {StringSessionKey, -1, "</pre> Returns the session key associated with a request.<pre>"},
      {StringSessionKey, 0, ""},
      {StringResponseCookie, 0, "Tarnex-KOVD=1; secure"},
      {StringResponseCookie, -1, "</pre> Returns the cookie to be returned with a request.<pre>"},
      {StringZRNameList, 0, " \"zr1,zr2x\" "},
      {StringZRNameList, -1, "</pre>Returns the management server Name List.<pre>"},
      {StringIsapiAlias, 0, "/"},
      {StringIsapiAlias, -1, "</pre> Returns the extension name.<pre>"},
      {StringUserAccountName, -1, "</pre> Returns the account name.<pre>"},
      {StringUserAccountGroup, -1, "</pre> Returns the account group.<pre>"},
      {StringOpenSSLVersion, 0, OpenSSL_version(OPENSSL_VERSION)},
      {StringOpenSSLVersion, -1, "</pre> Returns the OpenSSL version.<pre>"},
      {StringUserExpirationDays, 0, "7"},
      {StringUserExpirationDays, -1, "</pre>Returns the expiration duration in days for user information.<pre>"},
      {StringKeyExpirationMins, 0, "5"},
      {StringKeyExpirationMins, -1,
       "</pre>Returns the  expiration duration in mins for the STE and Single Login key.<pre>"},
      {StringReleaseFreeMemoryMinutes, 0, "30"},
      {StringReleaseFreeMemoryMinutes, -1,
       "</pre>Returns the interval for releasing free memory pools back to the operating system.<pre>"},
      {StringDiscoveryInterval, 0, ""},
      {StringDiscoveryInterval, -1, "</pre>Returns the broadcast interval for Auto Discovery.<pre>"},
      {StringLocalAccess, 0, "false"},
      {StringLocalAccess, -1, "</pre>Returns the whether local administrator access is 'true' or 'false'.<pre>"},
      {StringAnonymousOn, 0, "true"},
      {StringAnonymousOn, -1,
       "</pre>Returns the whether anonymous access is enabled as  'true' or 'false'.<pre>"},
      {StringLocalOn, 0, "false"},
      {StringLocalOn, -1, "</pre>Returns the whether local administrator access is 'true' or 'false'.<pre>"},
      {StringAdminPasswordExists, 0, "false"},
      {StringAdminPasswordExists, -1, "false"},
      {StringWebHelpParams, -1, "</pre> Returns the system name.<pre>"},
      {StringRedirectUrl, -1,
       "</pre>Returns the redirect URL information if the request has been redirected via an HTTP status "
       "redirection.<pre>"},
      {StringRedirectQueryString, -1,
       "</pre>Returns the redirect URL query information if the request has been redirected via an HTTP status "
       "redirection.<pre>"},
      {FunctionAddHeader, -1,
       "</pre>&lt;!.FunctionAddHeader=[header]&gt; Insert the specified header into the HTTP response header "
       "stream.<pre>"},
      {FunctionContentType, -1,
       "</pre>&lt;!.FunctionContentType=[mime type]&gt; This tag will modify the mime type for the content being "
       "returned in the HTTP response.<pre>"},
      {FunctionContentType, 0,
       "</pre>&lt;!.FunctionContentType=[mime type]&gt; This tag will modify the mime type for the content being "
       "returned in the HTTP response.<pre>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.output);
    int result = 0;
    EXPECT_EQ(Run(c.handler, nullptr, c.stamp, &result), c.output);
    // An empty value, such as the cookie or the discovery interval before they are set, still
    // returns 1.
    EXPECT_EQ(result, 1);
  }
  ws_->DiscoveryInterval = intervals;
  // Only the first element is printed, although there are two addresses and two intervals.
  EXPECT_EQ(Run(StringDiscoveryInterval, nullptr), "15");
  // The array lives on this test's stack, so the working set must not keep the pointer beyond the
  // test.
  ws_->DiscoveryInterval = nullptr;
  // This bit switches access off, so the tag prints the opposite of the bit: "true" with Flags 0
  // and "false" here.
  ws_->Flags = OPTION_ANONYMOUS_ACCESS_OFF;
  EXPECT_EQ(Run(StringAnonymousOn, nullptr), "false");
  ws_->Flags = 0;
  // The local flags: the bit, the main port and a local client.
  TnxKovaServerHooks.IsLocalAdministrator = [](HttpRequest *) { return true; };
  EXPECT_EQ(Run(StringLocalAccess, nullptr), "true");
  // With PeerFlags set to 1 the answer is "false", although the hook still reports a local
  // administrator.
  request_->PeerFlags = 1;
  EXPECT_EQ(Run(StringLocalAccess, nullptr), "false");
  request_->PeerFlags = 0;
  TnxKovaMappingHooks.IsLocalClient = [](HttpRequest *) { return true; };
  ws_->WBEMPort = 2301;
  // The client is local by now, but the option bit is still clear, and that alone keeps the answer
  // at "false".
  EXPECT_EQ(Run(StringLocalOn, nullptr), "false");
  ws_->Flags = OPTION_LOCAL_ACCESS_ENABLED;
  EXPECT_EQ(Run(StringLocalOn, nullptr), "true");
  // The bit and the local client remain, and only the port now differs from WBEMPort 2301.
  ws_->Port = 2302;
  EXPECT_EQ(Run(StringLocalOn, nullptr), "false");
  TnxKovaServerHooks.SessionCookie = [](HttpRequest *, char *buffer, size_t size) {
    snprintf(buffer, size, "%s", "0123456789ABCDEF");
  };
  EXPECT_EQ(Run(StringSessionKey, nullptr), "0123456789ABCDEF");
  TnxKovaServerHooks.AdministratorHashSet = [](WorkingSet *) { return true; };
  // The explicit -1 shows that this tag gives its value, not a help text, for that stamp too.
  EXPECT_EQ(Run(StringAdminPasswordExists, nullptr, -1), "true");
}

TEST_F(StringTagsTest, RedirectTextsDecodeCopies) {
  // The text is decoded twice and then loses its leading slashes, backslashes and angle brackets.
  // "/a%252Fb.htm" becomes "/a%2Fb.htm", then "/a/b.htm", and prints as "a/b.htm". A plus sign is
  // not turned into a space.
  struct Case {
    const char *redirect;
    const char *output;
  } cases[] = {
      {"/a%252Fb.htm", "a/b.htm"},
      {"/x%3Cscript%3E.htm", "xscript.htm"},
      {"%2F%2Fhost/page", "host/page"},
      {"//%255C%255Chost", "host"},
      {"a+b", "a+b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.redirect);
    request_->RedirectUrl = Pool(c.redirect);
    EXPECT_EQ(Run(StringRedirectUrl, nullptr), c.output);
    EXPECT_STREQ(request_->RedirectUrl, c.redirect);
    // The second rendering must match the first, which would fail if the first had left its
    // decoded text in the request.
    EXPECT_EQ(Run(StringRedirectUrl, nullptr), c.output);
  }
  // Without a redirect URL the tag falls back to FullUri, where %2541 decodes to %41 and then to
  // 'A'.
  request_->RedirectUrl = nullptr;
  request_->FullUri = Pool("/dir/%2541.htm");
  EXPECT_EQ(Run(StringRedirectUrl, nullptr), "dir/A.htm");
  EXPECT_STREQ(request_->FullUri, "/dir/%2541.htm");

  request_->Request = Pool("a=%2541&b=<c>");
  // The input has no capital 'A', so finding one below proves that %2541 was decoded twice.
  const std::string first = Run(StringRedirectQueryString, nullptr);
  EXPECT_EQ(first.find('<'), std::string::npos) << first;
  EXPECT_EQ(first.find('>'), std::string::npos) << first;
  EXPECT_NE(first.find("A"), std::string::npos) << first;
  EXPECT_EQ(Run(StringRedirectQueryString, nullptr), first);
  EXPECT_STREQ(request_->Request, "a=%2541&b=<c>");
  // Request is still set, so this also shows that RedirectQueryString goes first. %253D ends up as
  // '=' and the decoded '<' is dropped.
  request_->RedirectQueryString = Pool("x%253Dy%3Cz");
  EXPECT_EQ(Run(StringRedirectQueryString, nullptr), "x=yz");
  EXPECT_STREQ(request_->RedirectQueryString, "x%253Dy%3Cz");
  request_->RedirectQueryString = nullptr;
  request_->Request = nullptr;
  EXPECT_EQ(Run(StringRedirectQueryString, nullptr), "");
}

TEST_F(StringTagsTest, TrustListRowsByUser) {
  int result = -1;
  // An empty list prints no heading or table and returns 0, whereas a list with rows returns 1.
  EXPECT_EQ(Run(StringZRTrustList, nullptr, 0, &result), "");
  EXPECT_EQ(result, 0);
  // Each text needs several encodings. In a link the file name becomes a+b%26c.pem, in the title a
  // b&amp;c.pem. The name in the confirm call is escaped for the script first and for HTML second,
  // because the browser undoes them in the reverse order.
  g_trustRows = {{"certs/a b&c.pem", "x'\"<b>"}};
  g_user = "Administrator";
  const std::string rows = Run(StringZRTrustList, nullptr, 0, &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(rows,
            "<font size=2 face=Arial><i><u>Trusted Certificates List:</u></i><table>"
            "<tr><td>&#160&#160&#160&#160&#160&#160&#160&#160&#160&#160&#160&#160</td><td><font size=2 "
            "face=Arial><b title=\"certs/a b&amp;c.pem\">x&#39;&quot;&lt;b&gt;</b></td><td><font size=2 "
            "face=Arial>&#160&#160<A HREF='proxy/ZRCert.htm?ViewCertFile=certs/a+b%26c.pem'>View "
            "Cert</A></td><td><font size=2 face=Arial>&#160<A "
            "HREF='proxy/ZRCert.htm?RemoveCertFile=certs/a+b%26c.pem'onclick=\"return confirm('Remove "
            "x\\&#39;\\&quot;\\x3cb&gt; from the Trusted Certificates List?')\">Remove Cert</A></font></td></tr>"
            "</font></table>");
  // The user name decides here: the group "administrator" does not bring the View and Remove
  // links, only the plain list.
  g_user = "admin";
  g_group = "administrator";
  EXPECT_EQ(Run(StringZRTrustList, nullptr),
            "<font size=2 face=Arial><i><u>Trusted Certificates List:</u></i><table>"
            "<tr><td>&#160&#160&#160&#160&#160&#160&#160 x&#39;&quot;&lt;b&gt;&#160</td></tr></font></table>");
  g_user.clear();
  EXPECT_NE(Run(StringZRTrustList, nullptr).find("&#160 x&#39;"), std::string::npos);
  EXPECT_EQ(Run(StringZRTrustList, nullptr, -1, &result), "</pre> Returns the management server trust list.<pre>");
  // Unlike the tags in the table of values, this one returns 0 for its help.
  EXPECT_EQ(result, 0);
}

TEST_F(StringTagsTest, WebHelpParamsFollowTheFiles) {
  EXPECT_EQ(Run(StringWebHelpParams, nullptr), "");
  // Creates an empty file in the home page directory. The ASSERT leaves only the lambda, so a
  // failed open is reported but the test goes on.
  auto touch = [&](const char *name) {
    int fd = ::open((base_ + "/homepage/" + name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  };
  // With only the index file present, Index is the current tab. The ResourceFile parameter is
  // absent when there are no help files and closes the list once there is one.
  touch("tnxhelp.hhk");
  EXPECT_EQ(Run(StringWebHelpParams, nullptr),
            "<PARAM name=CurrentTab value=Index><PARAM name=IndexFile value=/tnxhelp.hhk><PARAM name=ResourceFile "
            "value=webhelp.res>");
  touch("tnxhelp.hhc");
  touch("tnxhelp.hhs");
  // Contents takes over as the current tab, and the parameters keep the order contents, index,
  // search, although the index file was created first.
  EXPECT_EQ(Run(StringWebHelpParams, nullptr),
            "<PARAM name=CurrentTab value=Contents><PARAM name=ContentsFile value=/tnxhelp.hhc><PARAM "
            "name=IndexFile value=/tnxhelp.hhk><PARAM name=SearchFile value=/tnxhelp.hhs><PARAM name=ResourceFile "
            "value=webhelp.res>");
  EXPECT_TRUE(HomePageFileExists(request_, "tnxhelp.hhs"));
  ::mkdir((base_ + "/homepage/dir.hhc").c_str(), 0700);
  // A directory with a fitting name does not count as a file.
  EXPECT_FALSE(HomePageFileExists(request_, "dir.hhc"));
  EXPECT_FALSE(HomePageFileExists(request_, "missing.hhc"));
}

TEST_F(StringTagsTest, FunctionTagsChangeTheResponse) {
  EXPECT_EQ(Run(FunctionAddHeader, "X-Frame-Options: DENY"), "");
  // A line break in the value would start a second header, so the whole text is refused, and
  // nothing is printed about it.
  EXPECT_EQ(Run(FunctionAddHeader, "X-Bad: a\r\nSet-Cookie: b"), "");
  EXPECT_EQ(Run(FunctionAddHeader, nullptr), "");
  ASSERT_NE(request_->ExtraHeaders, nullptr);
  EXPECT_STREQ(request_->ExtraHeaders->Name, "X-Frame-Options");
  EXPECT_NE(strstr(request_->ExtraHeaders->Value, "DENY"), nullptr);
  // Three calls were made but the chain has one entry, so neither the text with the line break nor
  // the null argument added a header.
  EXPECT_EQ(request_->ExtraHeaders->Next, nullptr);
  EXPECT_EQ(Run(FunctionContentType, "text/xml"), "");
  EXPECT_STREQ(request_->ContentType, "text/xml");
}

TEST_F(StringTagsTest, SecuritySettingsByName) {
  char text[260];
  ws_->ClientProxySet = 1;
  g_trustMode = "TrustByName";
  g_flagStates = {{"AnonymousAccess", 1}};
  // Names are case-sensitive: "Operator" gives "false" and "operator" an empty text. Trust names
  // compare with the current mode, so TrustByAll is "false" while TrustByName is active.
  struct Case {
    const char *name;
    const char *value;
  } cases[] = {
      {"ClientProxySet", "true"}, {"TrustByName", "true"},          {"TrustByAll", "false"},
      {"IPRestriction", "false"}, {"LocalAccessType", "Administrator"}, {"UserExpirationDays", "7"},
      {"Operator", "false"},      {"operator", ""},                 {"AnonymousAccess", "true"},
      {"Nothing", "false"},
  };
  for (const Case &c : cases) EXPECT_STREQ(GetSecuritySettingValue(ecb(), c.name, text), c.value) << c.name;
  // This bit alone turns the type from "Administrator" to "Anonymous".
  ws_->Flags = OPTION_LOCAL_ACCESS_ANONYMOUS;
  EXPECT_STREQ(GetSecuritySettingValue(ecb(), "LocalAccessType", text), "Anonymous");
}

}  // namespace
}  // namespace kovatest
