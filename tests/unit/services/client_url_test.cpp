// URL reading of the HTTP client, the host/path split, dotted addresses, and the
// header merge of client request headers.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "foundation/foundation.h"
#include "server/header_table.h"
#include "server/url_text.h"
#include "services/http_client.h"

namespace {

// Checks the text handling a request depends on before it connects. ParseClientUrl turns a URL
// into address, port and path, using this resolver for names, so one name always resolves and
// others fail without DNS. OSParseDottedAddress and SplitUrlHostPath are tested apart because
// their rules differ from the full parser's. The header tests then build linked tables in a pool
// of their own and compare merging with appending.
bool TestResolver(const char *name, uint32_t *address) {
  if (strcmp(name, "known.test") == 0) {
    *address = htonl(0x0A000001);
    return true;
  }
  return false;
}

class ClientUrl : public ::testing::Test {
 protected:
  void SetUp() override { OSSetHostResolver(TestResolver); }
  void TearDown() override { OSSetHostResolver(nullptr); }
};

TEST_F(ClientUrl, SchemesHostsAndPorts) {
  // Result 1 stands for http and 2 for https, 0 for a URL that cannot be read and -1 for a
  // well-formed one whose host does not resolve. Port 0 in a good result means the URL named none,
  // so an explicit ":0" is refused.
  struct Case {
    const char *url;
    int result;
    uint32_t address;  // host order
    uint16_t port;
    const char *path;  // nullptr: none
  } cases[] = {
      {"http://127.0.0.1:8080/a/b?x=1", 1, 0x7F000001, 8080, "/a/b?x=1"},
      {"https://known.test/p", 2, 0x0A000001, 0, "/p"},
      {"HTTPS://known.test:443/", 2, 0x0A000001, 443, "/"},
      {"HtTp://10.1.2.3", 1, 0x0A010203, 0, nullptr},
      {"https://", 0, 0, 0, nullptr},
      {"http://", 0, 0, 0, nullptr},
      {"ftp://known.test/", 0, 0, 0, nullptr},
      {"known.test/", 0, 0, 0, nullptr},
      {"http://unknown.test/", -1, 0, 0, nullptr},
      {"http://999.1.1.1/", -1, 0, 0, nullptr},  // not an address: a name nobody resolves
      {"http://known.test:70000/", 0, 0, 0, nullptr},
      {"http://known.test:0/", 0, 0, 0, nullptr},
      {"http://known.test:65535/", 1, 0x0A000001, 65535, "/"},
      {"http://known.test:8x/", 0, 0, 0, nullptr},
      {"http://known.test/a b", 0, 0, 0, nullptr},
      {"http://known.test/a\r\nX: y", 0, 0, 0, nullptr},
      {"http://known.test/\x7f", 0, 0, 0, nullptr},
      {"http://:80/", 0, 0, 0, nullptr},
  };
  for (const Case &c : cases) {
    // Start values differ from the expected ones, so an output the parser leaves untouched is
    // noticed.
    uint32_t address = 1;
    uint16_t port = 1;
    const char *path = "x";
    EXPECT_EQ(ParseClientUrl(c.url, &address, &port, &path), c.result) << c.url;
    if (c.result > 0) {
      EXPECT_EQ(ntohl(address), c.address) << c.url;
      EXPECT_EQ(port, c.port) << c.url;
      if (c.path == nullptr) {
        // A URL without a path gives a null pointer, not "/"; callers must handle that.
        EXPECT_EQ(path, nullptr) << c.url;
      } else {
        ASSERT_NE(path, nullptr) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
      }
    } else {
      // The port is set to 0 on failure too, so no old value survives.
      EXPECT_EQ(port, 0) << c.url;
    }
  }
}

// Exactly four plain decimal parts up to 255 are accepted. Signs, blanks, empty parts and "0001"
// fail, although a lenient number reader would take that last one as 1.
TEST_F(ClientUrl, DottedAddressesAreReadStrictly) {
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {{"1.2.3.4", true},   {"255.255.255.255", true}, {"0.0.0.0", true},  {"256.1.1.1", false},
               {"999.1.1.1", false}, {"1.2.3", false},          {"1.2.3.4.5", false}, {"1..3.4", false},
               {"+1.2.3.4", false}, {" 1.2.3.4", false},       {"0001.2.3.4", false}, {"a.b.c.d", false}};
  for (const Case &c : cases) {
    uint32_t address = 0;
    EXPECT_EQ(OSParseDottedAddress(c.text, strlen(c.text), &address), c.ok) << c.text;
  }
}

TEST(UrlHostPath, SplitsAfterTheSchemeWithoutCase) {
  struct Case {
    const char *url;
    bool ok;
    const char *host;
    const char *path;
  } cases[] = {{"http://h:2301/a?q", true, "h:2301", "/a?q"},
               {"HTTPS://Host", true, "Host", "/"},
               {"https://", true, "", "/"},
               {"ftp://h/", false, "", ""}};
  for (const Case &c : cases) {
    const char *host = nullptr;
    const char *path = nullptr;
    size_t hostLength = 0;
    size_t pathLength = 0;
    ASSERT_EQ(SplitUrlHostPath(c.url, &host, &hostLength, &path, &pathLength), c.ok) << c.url;
    if (!c.ok) continue;
    // Host and path come as pointer and length, so they are compared by length and not as C
    // strings.
    EXPECT_EQ(std::string(host, hostLength), c.host) << c.url;
    EXPECT_EQ(std::string(path, pathLength), c.path) << c.url;
  }
}

class ClientHeaders : public ::testing::Test {
 protected:
  // Takes and returns one small block, so root_ and group_ have been through an allocation before
  // a table uses them.
  void SetUp() override {
    void *block = TnxKovaCallocMemory(&root_, &group_, 1, 8, "test", __LINE__);
    TnxKovaFreeMemory(block, "test", __LINE__);
  }
  void TearDown() override { TnxKovaFreePools(root_, "test", __LINE__); }
  MemoryRoot root_ = 0;
  PoolGroup group_ = kNewGroup;
};

TEST_F(ClientHeaders, MergeTakesWholeNamesAppendKeepsEveryLine) {
  HeaderTable merged = nullptr;
  // With a null name the text is split at the colon and the blank after it stays in the value.
  // Merging "b" under "x-set" therefore gives " a, b", and the first spelling of the name is kept.
  AddHeaderEntry(&root_, &group_, &merged, nullptr, "X-Set: a", HEADER_MERGE);
  AddHeaderEntry(&root_, &group_, &merged, "x-set", "b", HEADER_MERGE);
  // Text without a colon has no name; nothing is added and null comes back.
  EXPECT_EQ(AddHeaderEntry(&root_, &group_, &merged, nullptr, "no colon", HEADER_MERGE), nullptr);
  AddHeaderEntry(&root_, &group_, &merged, "Accept-Language", "de", HEADER_MERGE);
  // "Accept" is a prefix of "Accept-Language", so a prefix comparison would wrongly join the two;
  // the third entry below shows that whole names are compared.
  AddHeaderEntry(&root_, &group_, &merged, "Accept", "*/*", HEADER_MERGE);
  ASSERT_NE(merged, nullptr);
  EXPECT_STREQ(merged->Name, "X-Set");
  EXPECT_STREQ(merged->Value, " a, b");
  ASSERT_NE(merged->Next, nullptr);
  EXPECT_STREQ(merged->Next->Name, "Accept-Language");
  EXPECT_STREQ(merged->Next->Value, "de");
  ASSERT_NE(merged->Next->Next, nullptr);
  EXPECT_STREQ(merged->Next->Next->Name, "Accept");
  EXPECT_EQ(merged->Next->Next->Next, nullptr);

  // The same two lines appended stay separate entries in the order they were added.
  HeaderTable appended = nullptr;
  TnxKovaAddHeaderToTable(1, &root_, &group_, &appended, nullptr, "X-Set: a");
  TnxKovaAddHeaderToTable(1, &root_, &group_, &appended, "X-Set", "b");
  ASSERT_NE(appended, nullptr);
  ASSERT_NE(appended->Next, nullptr);
  EXPECT_STREQ(appended->Value, " a");
  EXPECT_STREQ(appended->Next->Value, "b");
}

}  // namespace
