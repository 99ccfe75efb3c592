// IP range sets: parsing a list, comparing addresses and the login restriction.
#include <arpa/inet.h>

#include "options_fixture.h"
#include "request_harness.h"

namespace {

using kovatest::OptionsTest;

// inet_addr yields network byte order, so on a little-endian host a plain integer comparison would
// rank addresses by their last octet first.
uint32_t Ip(const char *text) { return inet_addr(text); }

TEST(IpRanges, CompareCarriesAcrossOctets) {
  EXPECT_EQ(CompareIPAddress(Ip("10.0.0.255"), Ip("10.0.1.0")), -1);
  EXPECT_EQ(CompareIPAddress(Ip("10.0.1.0"), Ip("10.0.0.255")), 1);
  EXPECT_EQ(CompareIPAddress(Ip("9.255.255.255"), Ip("10.0.0.0")), -1);
  EXPECT_EQ(CompareIPAddress(Ip("1.2.3.4"), Ip("1.2.3.4")), 0);
  IpRangeEntry entry{nullptr, Ip("10.0.0.250"), Ip("10.0.1.5")};
  EXPECT_TRUE(IsAddressInRange(&entry, Ip("10.0.0.255")));
  EXPECT_TRUE(IsAddressInRange(&entry, Ip("10.0.1.5")));
  EXPECT_FALSE(IsAddressInRange(&entry, Ip("10.0.1.6")));
  EXPECT_FALSE(IsAddressInRange(&entry, Ip("10.0.0.249")));
}

TEST_F(OptionsTest, ListsParseRangesAndSkipBadEntries) {
  // A reversed range is put in order, a bad second address leaves the first as a single address,
  // and an entry whose first address is bad is dropped. Text after a blank is ignored.
  struct Case {
    const char *list;
    const char *set;
  } cases[] = {
      {"10.0.0.9-10.0.0.1, x, 10.1.1.1-y", "10.0.0.1-10.0.0.9,10.1.1.1"},
      {"10.0.0.256, 1.2.3.4", "1.2.3.4"},
      {"  192.168.0.1 trailing", "192.168.0.1"},
      {"1.2.3", ""},
      {"", ""},
      {"1.2.3.4-,5.6.7.8-5.6.7.300", "1.2.3.4,5.6.7.8"},
      {"0001.2.3.4", ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(BuildIPRangeSet(ws, c.list, IP_GROUP_OPERATOR, false), c.set[0] != '\0') << c.list;
    EXPECT_EQ(FormatIPRangeSet(ws, IpRangeSetIndex(IP_GROUP_OPERATOR, false), ','), c.set) << c.list;
  }
}

TEST_F(OptionsTest, LongListIsNotApplied) {
  std::string list = "10.0.0.1";
  while (list.size() < 259) list += ",10.0.0.1";
  // The loop stops at 8 + 28 * 9 = 260 characters. Cut to 259, the list still begins with valid
  // entries, so the empty set shows that the option is refused whole, not shortened.
  list.resize(259);
  EXPECT_EQ(Apply("UserIPInclude", list.c_str()), 0);
  EXPECT_EQ(FormatIPRangeSet(ws, IpRangeSetIndex(IP_GROUP_USER, true), ','), "");
  list.resize(258);
  EXPECT_EQ(Apply("UserIPInclude", list.c_str()), 1);
  EXPECT_NE(FormatIPRangeSet(ws, IpRangeSetIndex(IP_GROUP_USER, true), ','), "");
}

TEST_F(OptionsTest, LoginRestriction) {
  Apply("AdministratorIPExclude", "10.0.0.5");
  Apply("AdministratorIPInclude", "10.0.0.0-10.0.0.255");
  Apply("OperatorIPExclude", "10.0.0.7");
  struct Case {
    const char *restriction;
    const char *user;
    const char *address;
    bool restricted;
  } cases[] = {
      {"off", "admin", "10.0.0.5", false},     {"on", "admin", "10.0.0.5", true},
      {"on", "admin", "10.0.0.6", false},      {"on", "admin", "10.0.1.6", true},
      {"", "OPERATOR", "10.0.0.7", true},      {"on", "operator", "10.0.1.6", false},
      {"on", "Operator", "10.0.0.5", false},   {"on", "user", "172.16.0.1", false},
      {"on", "somebody", "10.0.0.5", true},    {"on", "administrator", "172.16.0.1", true},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(Apply("IPRestriction", c.restriction), 1);
    HttpRequest *request = kovatest::NewBareRequest(ws, -1, c.address, "test");
    EXPECT_EQ(IsLoginIPRestricted(request, c.user), c.restricted) << c.restriction << " " << c.user << " " << c.address;
    TnxKovaClearPool(ws->MemoryRoot, request->MemoryGroup, "test", __LINE__);
  }
}

}  // namespace
