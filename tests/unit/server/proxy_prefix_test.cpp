// The instance prefix at the start of a URL: its length, and the address and port it
// names.
#include <arpa/inet.h>

#include <string>

#include <gtest/gtest.h>

#include "server/proxy_prefix.h"

namespace {

// Checks ParseProxyRedirect row by row. A row gives a URL, the prefix length to expect and, where
// they are filled, the address and port that must come back; the parameterised test presets both
// outputs with a bit pattern, so it can tell written values from ones left alone. A second test
// passes null pointers, where the length of a good prefix must still be right. Length and outputs
// are separate answers: some rows expect 21 and yet untouched outputs.
struct PrefixCase {
  std::string text;
  size_t length;
  bool fills;  // address and port handed back
  const char *address;
  uint16_t port;
};

class ProxyPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(ProxyPrefix, ParsesAsTheTableSays) {
  const PrefixCase &c = GetParam();
  uint32_t address = 0xA5A5A5A5;
  uint16_t port = 0xA5A5;
  EXPECT_EQ(ParseProxyRedirect(c.text.c_str(), &address, &port), c.length) << c.text;
  if (c.fills) {
    char dotted[INET_ADDRSTRLEN];
    // inet_ntop reads the address in network byte order, while the port is compared as a plain
    // host number.
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    EXPECT_STREQ(dotted, c.address);
    EXPECT_EQ(port, c.port);
  } else {
    EXPECT_EQ(address, 0xA5A5A5A5u);
    EXPECT_EQ(port, 0xA5A5);
  }
}

// In the table, thirty digits give prefixes of 45 characters, well under the 59 that one row
// accepts, so the refusal comes from the number and not from the length.
const std::string kLongDigits(30, '1');

// The length leaves out the slash after the port: 7 + 8 + 1 + 5 = 21 for 10_1_2_3 and 49401. Other
// spellings of /Proxy/ still give that length, but in these rows the outputs are filled only for
// the exact spelling with a slash after the port.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyPrefix,
    ::testing::Values(PrefixCase{"/Proxy/10_1_2_3/49401/agent/x.htm", 21, true, "10.1.2.3", 49401},
                      PrefixCase{"/proxy/10_1_2_3/49401", 21, false, nullptr, 0},
                      PrefixCase{"/PROXY/10_1_2_3/49401/x", 21, false, nullptr, 0},
                      PrefixCase{"/Proxy/10_1_2_3/49401", 21, false, nullptr, 0},
                      PrefixCase{"/Proxy/255_255_255_255/65535/", 28, true, "255.255.255.255", 65535},
                      PrefixCase{"/Proxy/Verify", 0, false, nullptr, 0},
                      PrefixCase{"/Proxy", 0, false, nullptr, 0},
                      PrefixCase{"/Proxy/1_2_3/4", 0, false, nullptr, 0},
                      PrefixCase{"/Proxy/1_2_3_4", 0, false, nullptr, 0},
                      PrefixCase{"/Proxy/1_2_3_4/", 0, false, nullptr, 0},
                      PrefixCase{"/Proxy/1_2_3_4/5x", 0, false, nullptr, 0},
                      PrefixCase{"/Proxy/1__2_3_4/5", 0, false, nullptr, 0},
                      PrefixCase{"/Proxy/256_1_2_3/49401/x", 0, false, nullptr, 0},
                      PrefixCase{"/Proxy/10_1_2_3/65536/x", 0, false, nullptr, 0},
                      // 60 characters: one more than Redirect holds.
                      PrefixCase{"/Proxy/0000000010_0000000001_000000002_00000003/000000049401", 0, false, nullptr, 0},
                      PrefixCase{"/Proxy/000000010_0000000001_000000002_00000003/000000049401/", 59, true,
                                 "10.1.2.3", 49401},
                      PrefixCase{"/Proxy/" + kLongDigits + "_2_3_4/5/x", 0, false, nullptr, 0},
                      PrefixCase{"/Proxy/1_2_3_4/" + kLongDigits + "/x", 0, false, nullptr, 0},
                      PrefixCase{"/agent/x.htm", 0, false, nullptr, 0}));

TEST(ProxyPrefixOutputs, OnlyWithBothPointers) {
  uint32_t address = 7;
  EXPECT_EQ(ParseProxyRedirect("/Proxy/10_1_2_3/49401/x", &address, nullptr), 21u);
  EXPECT_EQ(address, 7u);
  EXPECT_EQ(ParseProxyRedirect("/Proxy/10_1_2_3/49401/x", nullptr, nullptr), 21u);
  EXPECT_EQ(ParseProxyRedirect(nullptr, nullptr, nullptr), 0u);
}

}  // namespace
