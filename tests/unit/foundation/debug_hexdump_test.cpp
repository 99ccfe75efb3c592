// The hex dump: line layout, the byte limit and the dump of absent data.
#include <sstream>
#include <string>
#include <vector>

#include "debug_fixture.h"

namespace kovatest {
namespace {

// Dumps small buffers to a private debug file and compares the resulting lines character by
// character. Set-up opens debug support and notes in skip_ how much text the file already holds,
// so that Lines returns just what came later. This relies on the file not having wrapped, as
// RingText does.
class DebugHexDumpTest : public DebugTest {
 protected:
  void SetUp() override {
    DebugTest::SetUp();
    ASSERT_GT(DebugSupportOpen(nullptr, DebugPath().c_str(), -1), 0);
    skip_ = RingText(ReadFile(DebugPath())).size();
  }
  // The lines written since set-up.
  std::vector<std::string> Lines() {
    std::istringstream in(RingText(ReadFile(DebugPath())).substr(skip_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  size_t skip_ = 0;
};

std::vector<std::string> Addresses(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  for (const std::string &line : lines) out.push_back(line == "..." ? line : line.substr(0, 8));
  return out;
}

TEST_F(DebugHexDumpTest, LimitWithholdsTheMiddleLines) {
  struct Case {
    int limit;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {32, {"00000000", "...", "00000040", "00000050", "00000060"}},
      {0, {"00000000", "00000010", "00000020", "00000030", "00000040", "00000050", "00000060"}},
  };
  unsigned char data[100];
  for (int i = 0; i < 100; ++i) data[i] = static_cast<unsigned char>('0' + i % 64);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.limit);
    // Dumps pile up in the same file, so each case moves the starting point past the earlier one.
    skip_ = RingText(ReadFile(DebugPath())).size();
    DebugSetHexDumpLimit(c.limit);
    DebugHexDump("data", data, 100);
    std::vector<std::string> lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "data (100 bytes)");
    lines.erase(lines.begin());
    EXPECT_EQ(Addresses(lines), c.addresses);
    // The last line holds the last 4 bytes: '0' + 32..35.
    EXPECT_EQ(lines.back(), "00000060: 50 51 52 53 " + std::string(36, ' ') + "- PQRS" + std::string(12, ' '));
  }
}

TEST_F(DebugHexDumpTest, FullLineShowsHexAndPrintableText) {
  const char data[] = "Hello,\tworld!\x01\x7f\xff";
  // The length 16 leaves out the string's terminating zero. Without a name there is no title line,
  // and the tab, 01, 7F and FF print as dots.
  DebugHexDump(nullptr, data, 16);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "00000000: 48 65 6C 6C 6F 2C 09 77 6F 72 6C 64 21 01 7F FF - Hello,.world!...");
}

TEST_F(DebugHexDumpTest, NoDataDumpsFFBytesFromAddressZero) {
  DebugHexDump("none", nullptr, 20);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "none (20 bytes)");
  std::string ff16;
  // A null pointer is never read: all 20 bytes show as FF, 16 on one line and 4 on the next.
  for (int i = 0; i < 16; ++i) ff16 += "FF ";
  EXPECT_EQ(lines[1], "00000000: " + ff16 + "- " + std::string(16, '.'));
  EXPECT_EQ(lines[2], "00000010: FF FF FF FF " + std::string(36, ' ') + "- ...." + std::string(12, ' '));
}

}  // namespace
}  // namespace kovatest
