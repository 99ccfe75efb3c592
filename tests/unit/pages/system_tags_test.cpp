// The rows of the system tag table the built-in page uses: their order, their values
// and their help paragraphs, byte for byte.
#include <arpa/inet.h>
#include <netdb.h>

#include <cstdarg>
#include <string>

#include "pages/object_tags.h"
#include "pages/string_tags.h"
#include "pages/system_tag_table.h"
#include "pages_fixture.h"

namespace kovatest {
namespace {


class SystemTagsTest : public PagesTest {
 protected:
  // Works on the fixture's single request, so FormValue keeps the last argument until the next
  // call replaces it. The argument may be a literal, which a handler must not write to.
  std::string Run(TagHandler handler, const char *argument, int stamp, int *result = nullptr) {
    g_printed.clear();
    request_->FormValue = const_cast<char *>(argument);
    int r = handler(ecb(), CapturePrint, stamp);
    if (result != nullptr) *result = r;
    return g_printed;
  }
};

// A row that is added, removed or moved in the table has to be changed in this list as well, since
// names are compared position by position.
TEST_F(SystemTagsTest, RowsStandInTheirOrder) {
  const char *names[] = {
      "ObjectIsapiECB",
      "ObjectHTTPRequest",
      "ObjectWorkingSet",
      "ObjectIsapiExtension",
      "ObjectDiscoveryData",
      "ObjectManagementServers",
      "ObjectConnectionData",
      "ObjectIsapiProperties",
      "ObjectKOVDProperties",
      "ObjectIsapiStatus",
      "ObjectIpAddresses",
      "VariablesProxyConfiguration",
      "StringUserCookie",
      "StringSessionKey",
      "StringResponseCookie",
      "StringSystemName",
      "StringCopyrightNotice",
      "StringIsapiAlias",
      "StringZRTrustList",
      "StringUserAccountName",
      "StringUserAccountGroup",
      "StringRedirectUrl",
      "StringRedirectQueryString",
      "StringChecked",
      "StringUserExpirationDays",
      "StringKeyExpirationMins",
      "StringZRNameList",
      "StringDiscoveryInterval",
      "StringWorkingSet",
      "StringIsapiECB",
      "StringHttpRequest",
      "StringLocalAccess",
      "StringAnonymousOn",
      "StringLocalOn",
      "StringCheckSecurity",
      "StringReleaseFreeMemoryMinutes",
      "StringAdminExclude",
      "StringOperatorExclude",
      "StringUserExclude",
      "StringAdminInclude",
      "StringOperatorInclude",
      "StringUserInclude",
      "StringAdminPasswordExists",
      "StringWebHelpParams",
      "StringOpenSSLVersion",
      "FunctionAddHeader",
      "FunctionContentType",
      "LogFileInformation",
      "DebugFormAvailable",
      "DebugFileInformation",
      "DebugPoolInformation",
      "DebugMemoryHexDump",
      "DebugCategoriesForm",
      "DebugAppletConsole",
      "DebugActiveRequests",
      "DebugMemoryObject",
      "TableDisplayTags",
      "ObjectNavigationTag",
  };
  const int count = static_cast<int>(sizeof names / sizeof names[0]);
  int i = 0;
  for (; SystemTagTable[i].Name != nullptr; ++i) {
    // Stops the test before names[i] would read past the end of the list when the table has more
    // rows.
    ASSERT_LT(i, count);
    EXPECT_STREQ(SystemTagTable[i].Name, names[i]);
    EXPECT_NE(SystemTagTable[i].Handler, nullptr);
  }
  // Catches the opposite case, a table that ends early: the loop would then pass without having
  // compared the remaining names.
  EXPECT_EQ(i, count);
}

TEST_F(SystemTagsTest, ValuesAndHelp) {
  // Printed as four upper-case hexadecimal digits with leading zeros, so 0x1A gives "001A".
  request_->UserId = 0x1A;
  snprintf(request_->UserGroup, sizeof request_->UserGroup, "operator");
  // The URL and the response text show two treatments of markup: the URL is escaped to
  // /a&lt;b&gt;.htm, while the response text is printed as it stands, tags included.
  request_->FullUri = const_cast<char *>("/a<b>.htm");
  request_->StatusCode = 404;
  request_->ResponseText = const_cast<char *>("<p>msg");
  struct Case {
    TagHandler handler;
    const char *argument;
    int stamp;
    std::string output;
  } cases[] = {
      {StringSystemName, nullptr, 0, "testhost"},
      {StringSystemName, nullptr, -1, "</pre> Returns the system name.<pre>"},
      {StringCopyrightNotice, nullptr, 0, kCopyrightNotice},
      {StringCopyrightNotice, nullptr, -1, kCopyrightNotice},
      {StringWorkingSet, "HTTPServerVersion", 0, "5.94.0"},
      {StringWorkingSet, "WBEMPort", 0, "2301"},
      {StringWorkingSet, "wbemport", 0, ""},
      {StringWorkingSet, "Version", 0, ""},
      {StringWorkingSet, "ConfigurationBase", 0, base_},
      {StringWorkingSet, nullptr, 0,
       "</pre>&lt;!.StringWorkingSet=[options]&gt; where [options] are;\r\n<ul>\r\n<li>Proxy\r\n<li>WBEMPort\r\n"
       "<li>HTTPServerVersion\r\n<li>ConfigurationBase\r\n<li>ExtensionBase\r\n<li>DefaultLanguage\r\n</ul>\r\n<pre>"},
      {StringHttpRequest, "UserId", 0, "001A"},
      {StringHttpRequest, "UserGroup", 0, "operator"},
      {StringHttpRequest, "Url", 0, "/a&lt;b&gt;.htm"},
      {StringHttpRequest, "StatusCode", 0, "404"},
      {StringHttpRequest, "StatusPhrase", 0, "Not Found"},
      {StringHttpRequest, "Response", 0, "<p>msg"},
      {StringHttpRequest, "Other", 0, ""},
      {StringHttpRequest, "UserId", -1,
       "</pre>&lt;!.StringHttpRequest=[options]&gt; where [options] are;\r\n<ul>\r\n<li>UserId\r\n<li>UserGroup\r\n"
       "<li>Url\r\n<li>StatusCode\r\n<li>StatusPhrase\r\n<li>Response\r\n</ul>\r\n<pre>"},
  };
  for (const Case &c : cases) {
    // Some rows have no argument, and the trace needs a real string in its place.
    SCOPED_TRACE(c.argument != nullptr ? c.argument : "(none)");
    int result = 0;
    EXPECT_EQ(Run(c.handler, c.argument, c.stamp, &result), c.output);
    // An unknown option prints nothing but still returns 1, so the return value does not tell it
    // from a known one.
    EXPECT_EQ(result, 1);
  }
}

TEST_F(SystemTagsTest, IpAddressesArray) {
  // This part is printed in each of the three calls below. It sets the count to 0, so scripts on
  // the page find a defined array and count even without addresses.
  const std::string constructor =
      "function ObjectIpAddresses(\r\nAddress)\r\n{\r\nthis.Address = Address;\r\n}\r\nNetworkIpAddresses = new "
      "Array();\r\nvar NetworkIpAddressCount = 0;\r\n";
  int result = -1;
  EXPECT_EQ(Run(ObjectIpAddresses, nullptr, 0, &result), constructor);
  // With no host entry there are no rows to add, and the handler reports that with 0.
  EXPECT_EQ(result, 0);

  in_addr_t first = inet_addr("10.1.2.3"), second = inet_addr("192.168.0.7");
  // The address list ends with a null pointer, as in a hostent from the resolver. The entries
  // point at four raw bytes in network byte order, which is what h_length 4 describes.
  char *addresses[] = {reinterpret_cast<char *>(&first), reinterpret_cast<char *>(&second), nullptr};
  hostent host{};
  host.h_addrtype = AF_INET;
  host.h_length = 4;
  host.h_addr_list = addresses;
  ws_->HostEntity = &host;
  // The count follows the entries as an assignment, so it replaces the 0 that the constructor text
  // has set.
  EXPECT_EQ(Run(ObjectIpAddresses, nullptr, 0, &result),
            constructor + "NetworkIpAddresses[0] = new ObjectIpAddresses(\"10.1.2.3\");\r\n"
                          "NetworkIpAddresses[1] = new ObjectIpAddresses(\"192.168.0.7\");\r\n"
                          "NetworkIpAddressCount = 2;\r\n");
  // With stamp -1 the addresses are left out although the host entry is present, and the result is
  // 1 rather than 0.
  EXPECT_EQ(Run(ObjectIpAddresses, nullptr, -1, &result), constructor);
  EXPECT_EQ(result, 1);
  // The entry and its addresses are locals of this test, so the working set must let go of them
  // before they end.
  ws_->HostEntity = nullptr;
}

}  // namespace
}  // namespace kovatest
