// The JavaScript object tags: the shapes byte for byte, the count lines, the discovery
// file, the extension objects, escaping of outside texts, and printing with CS_SERVER
// free while the connection walk keeps the walker count raised.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdarg>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "foundation/byte_codec.h"
#include "pages/discovery_file.h"
#include "pages/extension_objects.h"
#include "pages/object_tags.h"
#include "pages/string_tags.h"
#include "pages/system_tag_table.h"
#include "debug_texts.h"
#include "pages_fixture.h"
#include "server/agent_record.h"

namespace kovatest {
namespace {

// Calls the tag handlers directly with a printing function that collects their output, and
// compares the resulting JavaScript with expected text. A handler is run with the stamp -1 for its
// help or constructor, and with another stamp for its values. The tests build connections,
// extensions, agents and discovery tables as locals and hang them on the shared working set, so
// those pointers have to be cleared before the fixture is torn down. While lock checking is on,
// the printing function also looks at the server lock and the walker count at each print.
bool g_checkLocks = false;
bool g_serverFreeAtEveryPrint = true;
int g_walkersSeen = -1;
WorkingSet *g_ws = nullptr;

// Formats in two passes, the first to measure the text and the second to write it, so long rows
// are kept whole. With checking on, one print made while the server lock is taken clears the flag
// for the rest of the test, whereas the walker count is overwritten and ends as the value at the
// last print.
int Capture(EXTENSION_CONTROL_BLOCK *, const char *format, ...) {
  if (g_checkLocks) {
    if (!ServerLockFree()) g_serverFreeAtEveryPrint = false;
    if (g_ws != nullptr) g_walkersSeen = g_ws->ListWalkers.load();
  }
  va_list args;
  va_start(args, format);
  // vsnprintf uses up the argument list it is given, so the measuring pass works on a copy.
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  g_printed.append(text.c_str(), static_cast<size_t>(n));
  return n;
}

// Written out in full rather than built by the helper below, so one constructor is checked against
// a literal that shares no code with the others.
const std::string kConnectionConstructor =
    "function ObjectConnectionData(\r\nAddress,\r\nPort,\r\nFirstConnection,\r\nLastConnection,\r\nRequest,\r\nFlags,"
    "\r\nUrl)\r\n{\r\nthis.Address = Address;\r\nthis.Port = Port;\r\nthis.FirstConnection = FirstConnection;\r\n"
    "this.LastConnection = LastConnection;\r\nthis.Request = Request;\r\nthis.Flags = Flags;\r\nthis.Url = Url;\r\n}"
    "\r\nConnectionData = new Array();\r\nvar ConnectionDataCount = 0;\r\n";

// A constructor in the shape of ConnectionData's.
std::string Constructor(const std::string &name, const std::vector<std::string> &members) {
  // Each member but the last is followed by a comma and the last one closes the parameter list, so
  // members must not be empty. For the name IsapiStatus the text begins with "function
  // ObjectIsapiStatus(" and ends with "var IsapiStatusCount = 0;" and a line end.
  std::string text = "function Object" + name + "(\r\n";
  for (size_t i = 0; i < members.size(); ++i) text += members[i] + (i + 1 < members.size() ? ",\r\n" : ")\r\n");
  text += "{\r\n";
  for (const std::string &m : members) text += "this." + m + " = " + m + ";\r\n";
  return text + "}\r\n" + name + " = new Array();\r\nvar " + name + "Count = 0;\r\n";
}

// Lays out one discovery file record. Address, type, update time and interval take four bytes each
// from offset 0, then come 64 bytes of id and 64 of name, although the parameters give the name
// first. The 3600 at offset 216 is printed as the broadcast time 01:00 and the 0 at 220 as the
// check time --:--; bytes 224 and 225 are the threshold 5 and the state 1.
std::vector<uint8_t> Record(uint32_t address, uint32_t type, uint32_t update, const std::string &name,
                            const std::string &id) {
  std::vector<uint8_t> bytes(kDiscoveryFileRecordSize, 0);
  kova::StoreU32(&bytes[0], address);
  kova::StoreU32(&bytes[4], type);
  kova::StoreU32(&bytes[8], update);
  kova::StoreU32(&bytes[12], 15);
  memcpy(&bytes[16], id.data(), std::min<size_t>(id.size(), 64));
  // A text of 64 characters fills its field and leaves no terminator, so a reader has to bound it
  // by the field size.
  memcpy(&bytes[80], name.data(), std::min<size_t>(name.size(), 64));
  kova::StoreU32(&bytes[216], 3600);
  kova::StoreU32(&bytes[220], 0);
  bytes[224] = 5;
  bytes[225] = 1;
  return bytes;
}

class ObjectTagsTest : public PagesTest {
 protected:
  // The time zone is fixed because the handlers print local time. The checking globals are reset
  // here since a test may end with checking still switched on.
  void SetUp() override {
    PagesTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    g_checkLocks = false;
    g_serverFreeAtEveryPrint = true;
    g_walkersSeen = -1;
    g_ws = ws_;
  }
  // By now the test body's locals are gone, so the pointers that may refer to them are cleared
  // before the base class works with the working set again.
  void TearDown() override {
    ws_->Extensions = nullptr;
    ws_->Connections = nullptr;
    ws_->HostEntity = nullptr;
    extension_.Description = nullptr;
    extension_.DescriptionCount = 0;
    extension_.Properties = nullptr;
    extension_.PropertiesCount = 0;
    extension_.Status = nullptr;
    extension_.StatusCount = 0;
    g_ws = nullptr;
    PagesTest::TearDown();
  }
  // Returns a copy of the text, so one comparison can hold two runs even though both use
  // g_printed. A stamp of -1 asks for the help answer; the default 0 asks for the values.
  std::string Run(TagHandler handler, int stamp = 0, int *result = nullptr) {
    g_printed.clear();
    int r = handler(ecb(), Capture, stamp);
    if (result != nullptr) *result = r;
    return g_printed;
  }
  void WriteDiscoveryFile(const std::vector<uint8_t> &bytes, mode_t mode = 0600) {
    // An existing file is removed first, since one left with mode 0400 could not be opened for
    // writing by an ordinary user. The new file is written with mode 0600 and given the wanted
    // mode afterwards.
    const std::string path = base_ + "/DISCOVER.DAT";
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    ::chmod(path.c_str(), mode);
  }
};

TEST_F(ObjectTagsTest, ShortNamesReachTheirRowsAndHelpIsTheConstructorOnly) {
  EXPECT_STREQ(SystemTagTable[0].Name, "ObjectIsapiECB");
  EXPECT_STREQ(SystemTagTable[57].Name, "ObjectNavigationTag");
  // Row 58 ends the table with a null name, so the valid rows are 0 to 57.
  EXPECT_EQ(SystemTagTable[58].Name, nullptr);
  // Expected output and return value for the stamp -1. The handlers listed return 1 for it, except
  // the navigation tag, which has no help and prints its block, empty here, with the return value
  // 0. The two property tags share the constructor IsapiProperties.
  struct Case {
    TagHandler handler;
    std::string output;
    int result;
  } cases[] = {
      {ObjectConnectionData, kConnectionConstructor, 1},
      {ObjectIsapiExtension,
       Constructor("IsapiExtension", {"Size", "Redirect", "Name", "File", "Script", "UrlBase", "Flags", "ExtensionId",
                                      "BaseURL", "MarketingName", "UsesCHP", "Description", "IsapiVersion"}),
       1},
      {ObjectDiscoveryData,
       Constructor("DiscoveryData", {"Address", "Type", "Name", "Id", "Interval", "Update", "Broadcast", "Check",
                                     "Threshold", "State", "Master", "Reachable"}),
       1},
      {ObjectManagementServers,
       Constructor("ManagementServers", {"Adapter", "Address", "Group", "HostName", "IpAddress", "IpPort", "Url",
                                         "Time", "Status", "Registration", "Reachable"}),
       1},
      {ObjectIsapiProperties,
       Constructor("IsapiProperties", {"Extension", "Port", "Name", "Description", "ReadAccess", "ReadAuthorized",
                                       "WriteAccess", "WriteAuthorized"}),
       1},
      {ObjectKOVDProperties,
       Constructor("IsapiProperties", {"Extension", "Port", "Name", "Description", "ReadAccess", "ReadAuthorized",
                                       "WriteAccess", "WriteAuthorized"}),
       1},
      {ObjectIsapiStatus, Constructor("IsapiStatus", {"Name", "Description", "Condition", "Status"}), 1},
      {ObjectIsapiECB,
       "</pre> Creates a JavaScript object called <b>IsapiECB</b>, with the following parameters;\r\n<ul>\r\n"
       "<li>cbSize\r\n<li>dwVersion\r\n<li>dwHttpStatusCode\r\n<li>lpszLogData\r\n<li>lpszMethod\r\n"
       "<li>lpszQueryString\r\n<li>lpszPathInfo\r\n<li>lpszPathTranslated\r\n<li>cbTotalBytes\r\n<li>cbAvailable\r\n"
       "<li>lpszContentType\r\n</ul><pre>",
       1},
      {VariablesProxyConfiguration,
       "</pre> Creates a JavaScript variable called <b>ProxyConfigurationLoginRequired</b>, with a value of; 'yes' or "
       "'no'\r\n<pre>",
       1},
      {ObjectNavigationTag,
       "<SCRIPT LANGUAGE=JavaScript>   \r\n<!-- hide the script           \r\n// START <ObjectNavigationTag> \r\n"
       " \r\n// END <ObjectNavigationTag>\r\n// stop hiding script -->\r\n</SCRIPT>\r\n",
       0},
  };
  for (const Case &c : cases) {
    int result = -1;
    EXPECT_EQ(Run(c.handler, -1, &result), c.output);
    EXPECT_EQ(result, c.result);
  }
  EXPECT_EQ(Run(ObjectHTTPRequest, -1).rfind("</pre> Creates a JavaScript object called <b>HTTPRequest</b>", 0), 0u);
  EXPECT_NE(Run(ObjectWorkingSet, -1).find("<li>UserExpiration\r\n<li>Error\r\n</ul><pre>"), std::string::npos);
}

TEST_F(ObjectTagsTest, CountLinesAndConnectionRows) {
  int result = -1;
  // No rows: the extension objects write no count, the lists always do.
  ws_->Extensions = nullptr;
  request_->Extension = nullptr;
  EXPECT_EQ(Run(ObjectIsapiExtension, 0, &result), Run(ObjectIsapiExtension, -1));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Run(ObjectKOVDProperties), Run(ObjectKOVDProperties, -1));
  EXPECT_EQ(Run(ObjectIsapiStatus), Run(ObjectIsapiStatus, -1));
  EXPECT_EQ(Run(ObjectDiscoveryData), Run(ObjectDiscoveryData, -1) + "DiscoveryDataCount = 0;\r\n");
  EXPECT_EQ(Run(ObjectManagementServers), Run(ObjectManagementServers, -1) + "ManagementServersCount = 0;\r\n");
  EXPECT_EQ(Run(ObjectConnectionData), kConnectionConstructor + "ConnectionDataCount = 0;\r\n");

  ConnectionData node{};
  node.Address = inet_addr("127.0.0.1");
  node.Port = htons(40000);
  node.FirstConnection = 1000000000;
  node.LastConnection = 1000000060;
  node.Flags = 1;
  node.Url = const_cast<char *>("/a\"b");
  // Copied before Next and Request are set, so the second node ends the list and has no request.
  // Its Url still points at the same text, yet its row shows 0 and [unknown]: those two columns
  // depend on the request.
  ConnectionData idle = node;
  idle.Address = inet_addr("10.0.0.2");
  node.Next = &idle;
  node.Request = request_;
  request_->LogSocket = 17;
  ws_->Connections = &node;
  g_checkLocks = true;
  EXPECT_EQ(Run(ObjectConnectionData),
            kConnectionConstructor +
                "ConnectionData[0] = new ObjectConnectionData(16777343,\r\n40000,\r\n\"September 09, 2001 01:46:40 "
                "AM\",\r\n\"September 09, 2001 01:47:40 AM\",\r\n17,\r\n1,\r\n\"/a\\\"b\");\r\n"
                "ConnectionData[1] = new ObjectConnectionData(33554442,\r\n40000,\r\n\"September 09, 2001 01:46:40 "
                "AM\",\r\n\"September 09, 2001 01:47:40 AM\",\r\n0,\r\n1,\r\n\"[unknown]\");\r\n"
                "ConnectionDataCount = 2;\r\n");
  EXPECT_TRUE(g_serverFreeAtEveryPrint);
  // The count seen at the last print is still 1, so the walk was registered until the output
  // ended; it is back to 0 once the handler has returned.
  EXPECT_EQ(g_walkersSeen, 1);
  EXPECT_EQ(ws_->ListWalkers.load(), 0);
}

TEST_F(ObjectTagsTest, SingleObjectsAndEscapedRequestTexts) {
  // A query text that could end the string, close the script or start another form tag. In the
  // output '<' becomes \x3c and the quote gets a backslash, so none of the three takes effect. The
  // backslashes of the path become slashes.
  ecb()->lpszQueryString = const_cast<char *>("q=\"</script><!.StringSystemName>");
  ecb()->lpszPathInfo = const_cast<char *>("\\dir\\page.htm");
  const std::string object = Run(ObjectIsapiECB);
  EXPECT_EQ(object.rfind("function ObjectIsapiECB()\r\n{\r\nthis.cbSize = ", 0), 0u);
  EXPECT_NE(object.find("this.lpszQueryString = \"q=\\\"\\x3c/script>\\x3c!.StringSystemName>\";\r\n"),
            std::string::npos)
      << object;
  EXPECT_NE(object.find("this.lpszPathInfo = \"/dir/page.htm\";\r\n"), std::string::npos);
  EXPECT_EQ(object.find('<'), std::string::npos);
  EXPECT_NE(object.find("}\r\nIsapiECB = new ObjectIsapiECB();\r\n"), std::string::npos);

  request_->Cookie = const_cast<char *>("secret-cookie");
  request_->FullUri = const_cast<char *>("/x.htm");
  const std::string http = Run(ObjectHTTPRequest);
  EXPECT_EQ(http.find("secret-cookie"), std::string::npos);
  EXPECT_NE(http.find("this.FullUri = \"/x.htm\";\r\n"), std::string::npos);
  EXPECT_NE(http.find("this.Cookie = \"\";\r\nthis.Credentials = \"\";\r\n}\r\nHTTPRequest = new ObjectHTTPRequest();\r\n"),
            std::string::npos);

  int result = -1;
  ws_->UpdateTime = 100;
  // The return value tells whether the working set is newer than the stamp: with UpdateTime 100,
  // stamp 99 gives 1 and stamp 100 gives 0.
  const std::string working = Run(ObjectWorkingSet, 99, &result);
  EXPECT_EQ(result, 1);
  EXPECT_NE(working.find("this.HostName = \"localhost\";\r\n"), std::string::npos);
  EXPECT_NE(working.find("this.SystemName = \"testhost\";\r\n"), std::string::npos);
  EXPECT_NE(working.find("this.Port = 2301;\r\n"), std::string::npos);
  EXPECT_NE(working.find("this.UserExpiration = 7;\r\n"), std::string::npos);
  Run(ObjectWorkingSet, 100, &result);
  EXPECT_EQ(result, 0);

  EXPECT_EQ(Run(VariablesProxyConfiguration), "var ProxyConfigurationLoginRequired = \"no\";\r\n");
  ws_->Flags = OPTION_ANONYMOUS_ACCESS_OFF;
  EXPECT_EQ(Run(VariablesProxyConfiguration), "var ProxyConfigurationLoginRequired = \"yes\";\r\n");
}

TEST_F(ObjectTagsTest, DiscoveryFileRows) {
  const std::string constructor = Run(ObjectDiscoveryData, -1);
  std::vector<uint8_t> bytes;
  const std::string longName(64, 'N');
  auto add = [&](const std::vector<uint8_t> &r) { bytes.insert(bytes.end(), r.begin(), r.end()); };
  add(Record(inet_addr("127.0.0.1"), 0x40000000, 0, "a\"b\\c\r\n</script>", "id-1"));
  add(Record(inet_addr("10.0.0.1"), 0x30000000, 1000000000, longName, "id-2"));
  bytes.insert(bytes.end(), 100, 0xEE);  // a short last record
  // With mode 0400 an ordinary user can only read the file, so the handler has to open it without
  // asking for write access. The 100 bytes at the end are less than a record and add no row.
  WriteDiscoveryFile(bytes, 0400);
  // An update time of 0 prints as dashes, while 1000000000 gives 09/09/2001 01:46. The last column
  // but one is the master code of the type: 2 for 0x40000000 and 1 for 0x30000000.
  EXPECT_EQ(Run(ObjectDiscoveryData),
            constructor +
                "DiscoveryData[0] = new ObjectDiscoveryData(16777343,\r\n1073741824,\r\n\"a\\\"b\\\\c\\r\\n\\x3c/script>\","
                "\r\n\"id-1\",\r\n15,\r\n\"--/--/---- --:--\",\r\n\"01:00\",\r\n\"--:--\",\r\n5,\r\n1,\r\n2,\r\n2);\r\n"
                "DiscoveryData[1] = new ObjectDiscoveryData(16777226,\r\n805306368,\r\n\"" +
                longName +
                "\",\r\n\"id-2\",\r\n15,\r\n\"09/09/2001 01:46\",\r\n\"01:00\",\r\n\"--:--\",\r\n5,\r\n1,\r\n1,\r\n2);\r\n"
                "DiscoveryDataCount = 2;\r\n");
  ::unlink((base_ + "/DISCOVER.DAT").c_str());
  EXPECT_EQ(Run(ObjectDiscoveryData), constructor + "DiscoveryDataCount = 0;\r\n");

  // 0x70000000 holds the bits of both 0x40000000 and 0x30000000 and gives 2, so the highest of
  // them decides first. 0x20000000 is only part of 0x30000000 and gives 3, the same as no bits at
  // all.
  struct Case {
    uint32_t type;
    int master;
  } cases[] = {{0x40000000, 2}, {0x30000000, 1}, {0x10000000, 0}, {0, 3}, {0x20000000, 3}, {0x70000000, 2}};
  for (const Case &c : cases) EXPECT_EQ(GetDiscoveryMasterCode(c.type), c.master) << std::hex << c.type;
}

TEST_F(ObjectTagsTest, InMemoryDiscoveryAndManagementRows) {
  in_addr_t first = inet_addr("192.168.1.9");
  char *addresses[] = {reinterpret_cast<char *>(&first), nullptr};
  hostent host{};
  host.h_length = 4;
  host.h_addr_list = addresses;
  ws_->HostEntity = &host;
  ws_->AddressCount = 1;
  std::vector<DiscoveryTable> tables(1);
  tables[0].Slots[7].Type = 0x10000000;
  snprintf(tables[0].Slots[7].Name, sizeof tables[0].Slots[7].Name, "node7");
  ws_->DiscoveryTables = tables.data();
  const std::string rows = Run(ObjectDiscoveryData);
  // Cleared here because the table vector ends with this test and the fixture's TearDown above
  // does not reset this pointer.
  ws_->DiscoveryTables = nullptr;
  EXPECT_NE(rows.find("DiscoveryData[0] = new ObjectDiscoveryData(117549248,\r\n268435456,\r\n\"node7\""),
            std::string::npos)
      << rows;
  EXPECT_NE(rows.find("DiscoveryDataCount = 1;\r\n"), std::string::npos);

  const std::string servers = Run(ObjectManagementServers);
  EXPECT_NE(servers.find("ManagementServers[0] = new ObjectManagementServers(0,\r\n151103680,\r\n0,\r\n\"\",\r\n0,"
                         "\r\n0,\r\n\"\",\r\n\"--/--/---- --:--\",\r\n0,\r\n\"\",\r\n2);\r\nManagementServersCount = 1;\r\n"),
            std::string::npos)
      << servers;
}

TEST_F(ObjectTagsTest, RootUrlTargets) {
  const std::string wide(600, 'w');
  // The link is found in either letter case. A quoted target ends at its quote or at a line end,
  // an unquoted one at a space or '>'. The target of 600 characters is too long and counts as
  // none.
  struct Case {
    std::string content;
    std::string target;
  } cases[] = {
      {"<A HREF=\"http://x/y\">", "http://x/y"},
      {"see <a href= 'z'>here</a>", "z"},
      {"<A HREF=abc def>", "abc"},
      {"<A HREF=abc>", "abc"},
      {"<A HREF=\"a\r\nb\">", "a"},
      {"no link", ""},
      {"<A HREF=\"" + wide + "\">", ""},
  };
  for (const Case &c : cases) {
    char field[kRootUrlFieldBytes];
    EXPECT_EQ(ExtractRootUrl(c.content.c_str(), field), c.target) << c.content;
    EXPECT_EQ(std::string(field), "ROOTUrl=" + c.target + "\r\n");
  }
  // With ROOTUrl= (8), the line end (2) and a terminator (1), 501 characters come to 512 bytes.
  // The null argument shows that the target can be asked for without a field to fill.
  const std::string fits = "<a href=\"" + std::string(501, 'f') + "\">";
  EXPECT_EQ(ExtractRootUrl(fits.c_str(), nullptr).size(), 501u);
}

TEST_F(ObjectTagsTest, ExtensionRowsDescriptionsBaseUrlsAndRights) {
  // The German text has the link and the English one has none, so one row shows both choices:
  // BaseURL is /de from the first, Description is the ENG text. The counts set below include the
  // closing entry of zeros, which gets no row.
  KOVAMessage descriptions[] = {{1, const_cast<char *>("GER"), const_cast<char *>("<A HREF='/de'>Deutsch")},
                                {1, const_cast<char *>("ENG"), const_cast<char *>("Eng \"q\"\\\r\n</script>")},
                                {0, nullptr, nullptr}};
  KOVAMessage german[] = {{1, const_cast<char *>("GER"), const_cast<char *>("nur deutsch")}, {0, nullptr, nullptr}};
  // The first property has a German description only, and its row shows an empty description. Its
  // 3 and 5 are printed as the read and write access values.
  KOVAProperty properties[] = {{1, const_cast<char *>("Settings"), 1, german, 3, 5},
                               {1, const_cast<char *>("Other"), 0, nullptr, 1, 1},
                               {0, nullptr, 0, nullptr, 0, 0}};
  KOVAStatus status[] = {{1, const_cast<char *>("Health"), 2, descriptions, 4, 6}, {0, nullptr, 0, nullptr, 0, 0}};
  snprintf(extension_.Name, sizeof extension_.Name, "/agent");
  extension_.Description = descriptions;
  extension_.DescriptionCount = 3;
  extension_.Properties = properties;
  extension_.PropertiesCount = 3;
  extension_.Status = status;
  extension_.StatusCount = 2;
  ws_->Extensions = &extension_;
  g_checkLocks = true;
  const std::string rows = Run(ObjectIsapiExtension);
  g_checkLocks = false;
  EXPECT_TRUE(g_serverFreeAtEveryPrint);
  EXPECT_NE(rows.find("\"/de\",\r\n\"/agent\",\r\n\"no\",\r\n\"Eng \\\"q\\\"\\\\\\r\\n\\x3c/script>\",\r\n"),
            std::string::npos)
      << rows;
  EXPECT_NE(rows.find("IsapiExtensionCount = 1;\r\n"), std::string::npos);
  EXPECT_EQ(rows.find("</script>"), std::string::npos);

  const std::string states = Run(ObjectIsapiStatus);
  EXPECT_NE(states.find("IsapiStatus[0] = new ObjectIsapiStatus(\"Health\",\r\n\"Eng"), std::string::npos) << states;
  EXPECT_NE(states.find("4,\r\n6);\r\nIsapiStatusCount = 1;\r\n"), std::string::npos);

  // Rights words from code 2005 for ":<port><name>/<property>".
  static std::vector<std::string> asked;
  static DWORD answers[2];
  asked.clear();
  // A lambda without captures converts to a function pointer, which is why asked and answers are
  // static. The answer is chosen by the number of earlier calls, so it is read before the call is
  // recorded: word 0 for Settings, word 1 for Other.
  ecb()->ServerSupportFunction = [](HCONN, DWORD code, void *buffer, DWORD *, void *data) -> BOOL {
    if (code != HSE_REQ_CHECK_SECURITY) return FALSE;
    *static_cast<DWORD *>(data) = answers[asked.size() % 2];
    asked.push_back(static_cast<const char *>(buffer));
    return TRUE;
  };
  // Bit 0 of the word grants reading and bit 1 writing: 0x80000001 gives yes and no, 0x80000002
  // gives no and yes.
  struct Rights {
    DWORD word;
    const char *read;
    const char *write;
  } table[] = {{0x80000003, "yes", "yes"}, {0x80000001, "yes", "no"}, {0x80000002, "no", "yes"}, {0, "no", "no"}};
  for (const Rights &r : table) {
    asked.clear();
    answers[0] = r.word;
    answers[1] = 0;
    const std::string props = Run(ObjectIsapiProperties);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], ":2301/agent/Settings");
    EXPECT_NE(props.find("IsapiProperties[0] = new ObjectIsapiProperties(\"/agent\",\r\n\"2301\",\r\n\"Settings\",\r\n"
                         "\"\",\r\n3,\r\n\"" +
                         std::string(r.read) + "\",\r\n5,\r\n\"" + r.write + "\");\r\n"),
              std::string::npos)
        << props;
    EXPECT_NE(props.find("IsapiPropertiesCount = 2;\r\n"), std::string::npos);
  }
}

TEST_F(ObjectTagsTest, UbexBaseUrlFromItsDescription) {
  char content[] = "p:q:2381x and some more text to be long enough";
  KOVAMessage descriptions[] = {{1, const_cast<char *>("ENG"), content}, {0, nullptr, nullptr}};
  snprintf(extension_.Name, sizeof extension_.Name, "/UBEX");
  extension_.Description = descriptions;
  extension_.DescriptionCount = 2;
  ws_->Extensions = &extension_;
  const std::string rows = Run(ObjectIsapiExtension);
  EXPECT_NE(rows.find("\"http://testhost:2381\",\r\n\"/UBEX\""), std::string::npos) << rows;
  EXPECT_STREQ(content, "http://testhost:2381");
  // A text with no port and no room for an address is left as it was and gives an empty base URL.
  char shortText[] = "p:q";
  descriptions[0].Content = shortText;
  EXPECT_NE(Run(ObjectIsapiExtension).find("\"\",\r\n\"/UBEX\""), std::string::npos);
  EXPECT_STREQ(shortText, "p:q");
}


TEST_F(ObjectTagsTest, NavigationBlockCarriesTheAgentsFiles) {
  // The two agents cover the line variants. A null field leaves out its line, as Version does for
  // tnxkovd.ini and Name for other.ini, and a navigation file that cannot be read gets a Not Found
  // line.
  AgentIniFile second{};
  snprintf(second.FileName, sizeof second.FileName, "tnxkovd.ini");
  second.Name = const_cast<char *>("Plain");
  AgentIniFile first{};
  snprintf(first.FileName, sizeof first.FileName, "agent.ini");
  first.Name = const_cast<char *>("Agent\r\n</SCRIPT>");
  first.Version = const_cast<char *>("1.0");
  first.NavigationFile = const_cast<char *>("nav.txt");
  first.Next = &second;
  AgentIniFile missing{};
  snprintf(missing.FileName, sizeof missing.FileName, "other.ini");
  missing.NavigationFile = const_cast<char *>("gone.txt");
  AgentRecord other{};
  snprintf(other.Name, sizeof other.Name, "/other");
  snprintf(other.UrlBase, sizeof other.UrlBase, "/srv/other");
  other.IniFiles = &missing;
  AgentRecord agent{};
  snprintf(agent.Name, sizeof agent.Name, "/agent");
  snprintf(agent.UrlBase, sizeof agent.UrlBase, "/srv/agent");
  agent.IniFiles = &first;
  agent.Next = &other;
  ws_->AgentConfiguration = &agent;
  // Takes the place of reading from disk. The path asked for is UrlBase, a slash and the file
  // name; the text is handed back as a string from the working set's pool, not as a literal.
  TnxKovaServerHooks.ReadNavigationFile = [](WorkingSet *ws, const char *path) -> char * {
    if (strcmp(path, "/srv/agent/nav.txt") != 0) return nullptr;
    return DuplicatePoolString("// line one\r\n// </script> two", &ws->MemoryRoot, &ws->MemoryGroup, "test", __LINE__);
  };
  const std::string block = Run(ObjectNavigationTag);
  ws_->AgentConfiguration = nullptr;
  // CR and LF in the name become two spaces, which keeps the name inside its // comment line,
  // while the file's own line ends stay. In both texts the slash of a closing script tag gets a
  // backslash, so the block is not ended early.
  EXPECT_EQ(block,
            "<SCRIPT LANGUAGE=JavaScript>   \r\n<!-- hide the script           \r\n// START <ObjectNavigationTag> \r\n"
            "// \r\n// KOVAName=/agent  UrlBase=/srv/agent\r\n// ------------------------------------------\r\n"
            "//   \r\n//   IniFileName=agent.ini\r\n//   Name=Agent  <\\/SCRIPT>\r\n//   Version=1.0\r\n"
            "//   NavigationFile=nav.txt\r\n"
            "//   Contents of NavigationFile=/srv/agent/nav.txt\r\n// line one\r\n// <\\/script> two\r\n\r\n"
            "//   \r\n//   IniFileName=tnxkovd.ini\r\n//   Name=Plain\r\n"
            "// \r\n// KOVAName=/other  UrlBase=/srv/other\r\n// ------------------------------------------\r\n"
            "//   \r\n//   IniFileName=other.ini\r\n//   NavigationFile=gone.txt\r\n"
            "//   NavigationFile=/srv/other/gone.txt Not Found\r\n"
            " \r\n// END <ObjectNavigationTag>\r\n// stop hiding script -->\r\n</SCRIPT>\r\n");

  // UsesCHP: an agent of the extension's name with an ini file other than tnxkovd.ini
  // that names a navigation file.
  ws_->AgentConfiguration = &agent;
  snprintf(extension_.Name, sizeof extension_.Name, "/AGENT");
  ws_->Extensions = &extension_;
  EXPECT_NE(Run(ObjectIsapiExtension).find("\"/AGENT\",\r\n\"yes\""), std::string::npos);
  first.NavigationFile = nullptr;
  EXPECT_NE(Run(ObjectIsapiExtension).find("\"/AGENT\",\r\n\"no\""), std::string::npos);
  ws_->AgentConfiguration = nullptr;
}


// Every row's answer to the stamp -1, in table order: help paragraphs, constructors, or
// the value where a row has no help of its own.
TEST_F(ObjectTagsTest, EveryRowAnswersTheHelpStamp) {
  // Help text of the tags that take an option. Unlike the object help below, it has a line end
  // between the closing list tag and the pre tag.
  auto list = [](const char *tag, const std::vector<std::string> &items) {
    std::string text = "</pre>&lt;!." + std::string(tag) + "=[options]&gt; where [options] are;\r\n<ul>\r\n";
    for (const std::string &item : items) text += "<li>" + item + "\r\n";
    return text + "</ul>\r\n<pre>";
  };
  auto help = [](const char *name, const std::vector<std::string> &members) {
    std::string text = "</pre> Creates a JavaScript object called <b>" + std::string(name) +
                       "</b>, with the following parameters;\r\n<ul>\r\n";
    for (const std::string &m : members) text += "<li>" + m + "\r\n";
    return text + "</ul><pre>";
  };
  const std::vector<std::string> property = {"Extension", "Port", "Name", "Description", "ReadAccess",
                                             "ReadAuthorized", "WriteAccess", "WriteAuthorized"};
  const std::string localAccess = "</pre>Returns the whether local administrator access is 'true' or 'false'.<pre>";
  const std::string ipList = "</pre> Returns the IP range list.<pre>";
  // The order is that of the table, since the loop below pairs the two by index; a row added or
  // moved there needs the same change here.
  const std::vector<std::string> expected = {
      help("IsapiECB", {"cbSize", "dwVersion", "dwHttpStatusCode", "lpszLogData", "lpszMethod", "lpszQueryString",
                        "lpszPathInfo", "lpszPathTranslated", "cbTotalBytes", "cbAvailable", "lpszContentType"}),
      help("HTTPRequest", {"Size", "KeepAlive", "Error", "DataInBuffer", "DataInSize", "Method", "MajorVersion",
                           "MinorVersion", "FullUri", "CGIReference", "RequestType", "RequestLength", "RequestMode",
                           "Request", "IfModifiedSince", "Cookie", "Credentials"}),
      help("WorkingSet", {"Size", "Name", "MajorVersion", "MinorVersion", "LastUser", "ConfigurationId", "Realm",
                          "DeviceId", "SystemName", "HostName", "HostNetIp", "WBEMPort", "Port", "DiscoveryInterval",
                          "ClientProxy", "UserExpiration", "Error"}),
      Constructor("IsapiExtension", {"Size", "Redirect", "Name", "File", "Script", "UrlBase", "Flags", "ExtensionId",
                                     "BaseURL", "MarketingName", "UsesCHP", "Description", "IsapiVersion"}),
      Constructor("DiscoveryData", {"Address", "Type", "Name", "Id", "Interval", "Update", "Broadcast", "Check",
                                    "Threshold", "State", "Master", "Reachable"}),
      Constructor("ManagementServers", {"Adapter", "Address", "Group", "HostName", "IpAddress", "IpPort", "Url", "Time",
                                        "Status", "Registration", "Reachable"}),
      kConnectionConstructor,
      Constructor("IsapiProperties", property),
      Constructor("IsapiProperties", property),
      Constructor("IsapiStatus", {"Name", "Description", "Condition", "Status"}),
      "function ObjectIpAddresses(\r\nAddress)\r\n{\r\nthis.Address = Address;\r\n}\r\nNetworkIpAddresses = new "
      "Array();\r\nvar NetworkIpAddressCount = 0;\r\n",
      "</pre> Creates a JavaScript variable called <b>ProxyConfigurationLoginRequired</b>, with a value of; 'yes' or "
      "'no'\r\n<pre>",
      "</pre> Returns the cookie received with a request.<pre>",
      "</pre> Returns the session key associated with a request.<pre>",
      "</pre> Returns the cookie to be returned with a request.<pre>",
      "</pre> Returns the system name.<pre>",
      kCopyrightNotice,
      "</pre> Returns the extension name.<pre>",
      "</pre> Returns the management server trust list.<pre>",
      "</pre> Returns the account name.<pre>",
      "</pre> Returns the account group.<pre>",
      "</pre>Returns the redirect URL information if the request has been redirected via an HTTP status "
      "redirection.<pre>",
      "</pre>Returns the redirect URL query information if the request has been redirected via an HTTP status "
      "redirection.<pre>",
      "</pre>&lt;!.StringChecked=[flag]&gt;<br>Returns whether the internal flag specified is 'checked' or not.<pre>",
      "</pre>Returns the expiration duration in days for user information.<pre>",
      "</pre>Returns the  expiration duration in mins for the STE and Single Login key.<pre>",
      "</pre>Returns the management server Name List.<pre>",
      "</pre>Returns the broadcast interval for Auto Discovery.<pre>",
      list("StringWorkingSet",
           {"Proxy", "WBEMPort", "HTTPServerVersion", "ConfigurationBase", "ExtensionBase", "DefaultLanguage"}),
      list("StringIsapiECB", {"lpszMethod", "lpszQueryString", "lpszPathInfo", "lpszPathTranslated", "cbTotalBytes",
                              "cbAvailable", "lpszContentType", "lpbData"}),
      list("StringHttpRequest", {"UserId", "UserGroup", "Url", "StatusCode", "StatusPhrase", "Response"}),
      localAccess,
      "</pre>Returns the whether anonymous access is enabled as  'true' or 'false'.<pre>",
      localAccess,
      "</pre>&lt;!.StringCheckSecurity=[property]&gt;where [property] is one of the valid security properties "
      "defined when the ISAPI extension was registered.<pre>",
      "</pre>Returns the interval for releasing free memory pools back to the operating system.<pre>",
      ipList, ipList, ipList, ipList, ipList, ipList,
      "false",
      "</pre> Returns the system name.<pre>",
      "</pre> Returns the OpenSSL version.<pre>",
      "</pre>&lt;!.FunctionAddHeader=[header]&gt; Insert the specified header into the HTTP response header "
      "stream.<pre>",
      "</pre>&lt;!.FunctionContentType=[mime type]&gt; This tag will modify the mime type for the content being "
      "returned in the HTTP response.<pre>",
      // The debug rows with debug mode off, for a user who is no administrator.
      kAccessDeniedText,
      kReservedNotice, kReservedNotice, kReservedNotice, kReservedNotice, kReservedNotice, kReservedNotice,
      kActiveRequestConstructor, kMemoryObjectConstructor,
      "</pre>Display the currently defined forms processing tags as an HTML table.<pre>",
      "<SCRIPT LANGUAGE=JavaScript>   \r\n<!-- hide the script           \r\n// START <ObjectNavigationTag> \r\n"
      " \r\n// END <ObjectNavigationTag>\r\n// stop hiding script -->\r\n</SCRIPT>\r\n",
  };
  ASSERT_EQ(expected.size(), 58u);
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NE(SystemTagTable[i].Name, nullptr);
    SCOPED_TRACE(SystemTagTable[i].Name);
    // Cleared before each row so that no handler works with an option left from before.
    request_->FormValue = nullptr;
    EXPECT_EQ(Run(SystemTagTable[i].Handler, -1), expected[i]);
  }
  EXPECT_EQ(SystemTagTable[58].Name, nullptr);
}

}  // namespace
}  // namespace kovatest
