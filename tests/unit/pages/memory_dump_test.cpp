// The memory dump of the debug pages: the title line always, the bytes only for a
// range inside the data of one block in use, 16 a line with 16-digit addresses.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "debug_tags_fixture.h"
#include "foundation/pool_layout.h"
#include "pages/debug_tags.h"
#include "pages/memory_dump.h"

namespace kovatest {
namespace {

std::string Hex16(uintptr_t address) {
  char text[32];
  snprintf(text, sizeof text, "%016" PRIXPTR, address);
  return text;
}

std::string Title(long size, uintptr_t address) {
  return "Display <b>" + std::to_string(size) + "</b> bytes starting at <b>" + Hex16(address) + "</b>\r\n";
}

class MemoryDump : public DebugTagsTest {
 protected:
  std::string Dump(const std::string &query) {
    g_printed.clear();
    PrintMemoryHexDump(ecb(), CapturePrint, query.c_str());
    return g_printed;
  }
};

TEST_F(MemoryDump, AddressZeroShowsFFBytesUpToItsLimit) {
  EXPECT_EQ(Dump("Size=20"),
            "Display <b>20</b> bytes starting at <b>0000000000000000</b>\r\n"
            "0000000000000000: FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF - ................\r\n"
            "0000000000000010: FF FF FF FF                                     - ....            \r\n");
  EXPECT_EQ(Dump("Size=0"), Title(0, 0));
  EXPECT_EQ(Dump(""), Title(0, 0));
  const std::string largest = Dump("Size=65536");
  EXPECT_EQ(std::count(largest.begin(), largest.end(), '\n'), 1 + 4096);
  EXPECT_EQ(Dump("Size=65537"), Title(65537, 0));
  EXPECT_EQ(Dump("Size=10000000"), Title(10000000, 0));
  EXPECT_EQ(Dump("Size=-20"), Title(0, 0));
}

TEST_F(MemoryDump, OnlyTheDataOfABlockInUseIsShown) {
  auto *data = static_cast<char *>(
      TnxKovaCallocMemory(&ws_->MemoryRoot, &request_->MemoryGroup, 1, 40, "test", __LINE__));
  ASSERT_NE(data, nullptr);
  memcpy(data, "Hello <b>dump</b>\x01\x7f", 19);
  const uintptr_t at = reinterpret_cast<uintptr_t>(data);
  const std::string query = "Address=" + Hex16(at) + "&Size=19";
  EXPECT_EQ(Dump(query), Title(19, at) + Hex16(at) +
                             ": 48 65 6C 6C 6F 20 3C 62 3E 64 75 6D 70 3C 2F 62 - Hello &lt;b>dump&lt;/b\r\n" +
                             Hex16(at + 16) + ": 3E 01 7F                                        - >..             \r\n");
  // The address may come with "0x" and a lower-case key; the part ends at CR or LF.
  EXPECT_EQ(Dump("address=0x" + Hex16(at) + "\r\nx&Size=3"), Title(3, at) + Hex16(at) +
                                                                  ": 48 65 6C                                        - Hel             \r\n");

  // The block's data is 64 bytes (rounded); past its end, a free block, a header,
  // memory outside every pool and a negative size show the title alone.
  char outside[32] = "outside";
  void *freed = TnxKovaCallocMemory(&ws_->MemoryRoot, &request_->MemoryGroup, 1, 32, "test", __LINE__);
  TnxKovaFreeMemory(freed, "test", __LINE__);
  const struct {
    const char *what;
    uintptr_t address;
    long size;
  } refused[] = {
      {"past the block's end", at + 60, 5},
      {"a block freed again", reinterpret_cast<uintptr_t>(freed), 16},
      {"the block's header", reinterpret_cast<uintptr_t>(pool::HeaderOf(data)), 16},
      {"outside every pool", reinterpret_cast<uintptr_t>(outside), 8},
      {"a negative size", at, -4},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.what);
    const std::string dump = Dump("Address=" + Hex16(c.address) + "&Size=" + std::to_string(c.size));
    EXPECT_EQ(dump, Title(c.size < 0 ? 0 : c.size, c.address));
  }
  EXPECT_NE(Dump("Address=" + Hex16(at) + "&Size=64").find(Hex16(at + 48) + ": "), std::string::npos);
}

TEST_F(MemoryDump, TheTagWrapsTheDumpOfItsQuery) {
  SetDebugMode(true);
  g_administrator = true;
  ecb()->lpszQueryString = const_cast<char *>("Size=4");
  g_printed.clear();
  DebugMemoryHexDump(ecb(), CapturePrint, 0);
  EXPECT_EQ(g_printed, "<PRE>" + Title(4, 0) +
                           "0000000000000000: FF FF FF FF                                     - ....            \r\n"
                           "</PRE>");
}

}  // namespace
}  // namespace kovatest
