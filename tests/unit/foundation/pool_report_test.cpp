// The pool page and pool objects of the debug pages: which roots and pools a query
// selects, and the lines they print.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>
#include <string>

#include "foundation/pool.h"
#include "foundation/pool_layout.h"
#include "foundation/pool_report.h"

namespace {

using namespace pool;

// Fills two memory roots of the process-wide pool table with known blocks and compares the text
// and copies that the reporting calls produce with exact expected strings. The fixture's SetUp
// makes the allocations, and TearDown hands both roots back, because SetUp insists on finding them
// unused. Output travels through CapturePrint, which appends formatted chunks to a Capture passed
// in place of the control block. Expected addresses are not fixed but read from the live pool
// table and rendered by HexText, so a test has to allocate before it builds its expectations.
constexpr char kLabel[] = "reportlabel";

// The print callback's context: everything printed, in order.
struct Capture {
  std::string text;
};

// Formats twice: the first pass measures the text and the second writes it, so output of any
// length arrives uncut. The control block pointer is really a Capture, so these tests depend on
// the writers handing it to the callback unchanged.
__attribute__((format(printf, 2, 3))) int CapturePrint(EXTENSION_CONTROL_BLOCK *ecb, const char *format, ...) {
  auto *capture = reinterpret_cast<Capture *>(ecb);
  va_list arguments;
  va_start(arguments, format);
  va_list copy;
  // The measuring pass uses up the list it is given, so it works on a copy and the original stays
  // valid for the second pass.
  va_copy(copy, arguments);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // The extra byte is room for the terminator that vsnprintf writes; the resize below drops it, so
  // no zero byte ends up between chunks.
  std::string chunk(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(chunk.data(), chunk.size(), format, arguments);
  va_end(arguments);
  chunk.resize(static_cast<size_t>(length));
  capture->text += chunk;
  return length;
}

size_t Count(const std::string &text, const std::string &part) {
  size_t count = 0;
  // The search resumes one character after a hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string HexText(const void *p) {
  char text[32];
  std::snprintf(text, sizeof text, "%016lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// Root 1 with one pool, root 3 with two.
class PoolReportTest : public ::testing::Test {
 protected:
  // The 100 bytes for root 1 take a block of 128, which leaves 65536 - 128 - 32 for its header =
  // 65376 free. In root 3 the two new groups force two pools, each with 65536 - 32 - 32 = 65472
  // free, together 130944.
  void SetUp() override {
    ASSERT_FALSE(TnxKovaIsRootInUse(1));
    ASSERT_FALSE(TnxKovaIsRootInUse(3));
    used_ = TnxKovaCallocMemory(&first_, nullptr, 1, 100, kLabel, 77);
    PoolGroup a = kNewGroup;
    PoolGroup b = kNewGroup;
    TnxKovaCallocMemory(&third_, &a, 1, 32, kLabel, 78);
    TnxKovaCallocMemory(&third_, &b, 1, 32, kLabel, 79);
    // The second pool is taken from the chain because its position there gives the index 1 that
    // the page prints for it.
    second_pool_ = Table().head[3]->next;
    ASSERT_NE(second_pool_, nullptr);
  }
  void TearDown() override {
    TnxKovaFreePools(first_, kLabel, __LINE__);
    TnxKovaFreePools(third_, kLabel, __LINE__);
  }

  // Starts from an empty Capture on every call, so pages of successive queries can be compared
  // without leftovers.
  std::string Page(const char *query) {
    Capture capture;
    TnxKovaWritePoolPage(reinterpret_cast<EXTENSION_CONTROL_BLOCK *>(&capture), query, CapturePrint);
    return capture.text;
  }

  MemoryRoot first_ = 1;
  MemoryRoot third_ = 3;
  void *used_ = nullptr;
  MemoryPool *second_pool_ = nullptr;
};

TEST_F(PoolReportTest, WithoutAQueryEveryRootIsShownWithTotals) {
  std::string page = Page(nullptr);
  // Position 0 means that nothing, not even a line break, comes before the first root.
  EXPECT_EQ(page.find("Memory Root 1\r\n"), 0u);
  EXPECT_NE(page.find("Memory Root 3\r\n"), std::string::npos);
  EXPECT_EQ(Count(page, "Memory Root "), 2u);
  EXPECT_EQ(Count(page, "\r\n  Pool["), 3u);
  EXPECT_NE(page.find("\r\n  Total Memory in all pools = 65536\r\n  Total Free Memory in all pools = 65376\r\n\n"),
            std::string::npos);
  EXPECT_NE(page.find("\r\n  Total Memory in all pools = 131072\r\n"), std::string::npos);
  EXPECT_EQ(Page(""), page);
}

TEST_F(PoolReportTest, PoolAndBlockLinesCarryTheirData) {
  std::string page = Page("Root=0");
  // The query counts from zero while the table is indexed by the root number itself, so Root=0 and
  // head[1] mean the same root.
  MemoryPool *pool = Table().head[1];
  // The expected text stops where the access time begins, since that value changes from run to
  // run; the check after it picks up behind the time.
  std::string pool_line = "\r\n  Pool[ 0] is " + HexText(pool) + " group 0000000000000000\r\n  Name <b>New Pool</b> Size <b>65536</b> bytes\r\n  Source <b>reportlabel#77</b> accessed the pool on <b>";
  EXPECT_NE(page.find(pool_line), std::string::npos) << page;
  EXPECT_NE(page.find("</b>\r\n  Largest free block in pool is <b>65376</b> bytes\r\n"), std::string::npos);
  // Size is the rounded 128 and not the requested 100, and the visible number is padded to five
  // characters. The title gives the header's address and the data's address separately.
  std::string used_line = "      used <a href='dbgdump.htm?Address=" + HexText(used_) + "&Size=128'   title='Block = " +
                          HexText(HeaderOf(used_)) + " Data = " + HexText(used_) + "'>  128</a> bytes <b> reportlabel#77   </b> ";
  EXPECT_NE(page.find(used_line), std::string::npos) << page;
  EXPECT_NE(page.find("      <b>free</b> <b title='Block = "), std::string::npos);
  // The free remainder carries the label and line of the allocation it was split from, although
  // nobody asked for that block.
  EXPECT_NE(page.find("'>65376</b> bytes <b> reportlabel#77   </b> "), std::string::npos) << page;
}

// A query with the roots it should show and whether the totals appear; in these cases the totals
// come only when no root was picked.
struct SelectionCase {
  const char *query;
  bool root1;
  bool root3;
  bool totals;
};

// Root=2 means root 3. The key matches in any case, may follow other parameters and may be
// followed by a line end. Root=49 would be root 50, which does not exist, so the page is empty,
// whereas a query without a Root key behaves like no query.
TEST_F(PoolReportTest, RootQueriesCountFromZero) {
  const SelectionCase cases[] = {
      {"Root=0", true, false, false},   {"root=2", false, true, false},         {"Root=49", false, false, false},
      {"Root=-5", false, false, false}, {"Other=1&ROOT=2\r\n", false, true, false}, {"Other=1", true, true, true},
  };
  for (const SelectionCase &c : cases) {
    SCOPED_TRACE(c.query);
    std::string page = Page(c.query);
    EXPECT_EQ(page.find("Memory Root 1\r\n") != std::string::npos, c.root1);
    EXPECT_EQ(page.find("Memory Root 3\r\n") != std::string::npos, c.root3);
    EXPECT_EQ(page.find("Total Memory in all pools") != std::string::npos, c.totals);
    if (!c.root1 && !c.root3) {
      EXPECT_EQ(page, "");
    }
  }
}

TEST_F(PoolReportTest, PoolQueryIsComparedWithThePoolsAddresses) {
  std::string page = Page(("Pool=" + HexText(second_pool_)).c_str());
  EXPECT_EQ(Count(page, "\r\n  Pool["), 1u);
  // The index stays the pool's place in its root's chain, so the sole pool printed is still number
  // 1 and not 0.
  EXPECT_NE(page.find("\r\n  Pool[ 1] is " + HexText(second_pool_)), std::string::npos);

  // Both filters apply together, and the address is accepted with a 0x prefix as well.
  page = Page(("Root=2&Pool=0x" + HexText(second_pool_)).c_str());
  EXPECT_EQ(Count(page, "\r\n  Pool["), 1u);
  EXPECT_EQ(page.find("Memory Root 1"), std::string::npos);

  for (const char *query : {"Pool=0000000000000010", "Pool=FFFFFFFFFFFF0000", "Pool=" /* no value */}) {
    SCOPED_TRACE(query);
    page = Page(query);
    // An empty value drops the filter and all three pools appear, while a readable address that
    // matches no pool still prints the two root headings with no pools under them.
    if (std::string(query) == "Pool=") {
      EXPECT_EQ(Count(page, "\r\n  Pool["), 3u) << "an unreadable value selects nothing";
    } else {
      EXPECT_EQ(Count(page, "\r\n  Pool["), 0u);
      EXPECT_EQ(Count(page, "Memory Root "), 2u);
    }
  }
}

// Roots are numbered in the order they are written, so root 3 becomes 1 because root 2 is unused.
// Pools are numbered across roots: root 1 has pool 0 and root 3 has pools 1 and 2.
TEST_F(PoolReportTest, ObjectsNumberRootsAndPoolsFromZero) {
  Capture capture;
  TnxKovaWritePoolObjects(reinterpret_cast<EXTENSION_CONTROL_BLOCK *>(&capture), CapturePrint);
  const std::string &text = capture.text;
  MemoryPool *pool = Table().head[1];
  EXPECT_EQ(text.find("MemoryPool[0] = new ObjectMemoryPool(\r\n0,\r\n\"" + HexText(pool) +
                      "\",\r\n\"0000000000000000\",\r\n65536,\r\n65376,\r\n\"New Pool\");\r\n"),
            0u)
      << text;
  EXPECT_NE(text.find("MemoryRoot[0] = new ObjectMemoryRoot(\r\n65536,\r\n65376);\r\n"), std::string::npos);
  EXPECT_NE(text.find("MemoryPool[2] = new ObjectMemoryPool(\r\n1,\r\n\"" + HexText(second_pool_)), std::string::npos);
  EXPECT_NE(text.find("MemoryRoot[1] = new ObjectMemoryRoot(\r\n131072,\r\n130944);\r\n"), std::string::npos);
  const std::string end = "\r\nMemoryRootCount = 2;\r\nMemoryPoolCount = 3;\r\n\r\n";
  ASSERT_GE(text.size(), end.size());
  // Comparing the tail proves that the counts are the last thing written, after all the objects
  // they count.
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

TEST_F(PoolReportTest, PoolNamesAndLabelsStayInsideTheirTextAndString) {
  MemoryRoot root = 5;
  PoolGroup group = kNewGroup;
  ASSERT_NE(TnxKovaCallocMemory(&root, &group, 1, 40, "lab<b>el", 90), nullptr);
  // The name holds each character that matters in HTML or in a quoted script string: both quotes,
  // ampersand, less-than and backslash. Naming also changes the pool's source line to 91, while
  // the block keeps 90.
  TnxKovaNamePool(root, group, "/page?a='&b=<\"\\", "lab<b>el", 91);
  const std::string page = Page("Root=4");
  EXPECT_NE(page.find("Name <b>/page?a=&#39;&amp;b=&lt;&quot;\\</b>"), std::string::npos) << page;
  EXPECT_NE(page.find("Source <b>lab&lt;b&gt;el#91</b>"), std::string::npos) << page;
  EXPECT_NE(page.find(" bytes <b>lab&lt;b&gt;el#90   </b> "), std::string::npos) << page;
  EXPECT_EQ(page.find("<b>el"), std::string::npos);

  Capture capture;
  TnxKovaWritePoolObjects(reinterpret_cast<EXTENSION_CONTROL_BLOCK *>(&capture), CapturePrint);
  // The script string needs other escapes than the page: quotes and backslash get a backslash,
  // less-than becomes \x3c, and the ampersand stays as it is.
  EXPECT_NE(capture.text.find("\"/page?a=\\'&b=\\x3c\\\"\\\\\");\r\n"), std::string::npos) << capture.text;
  TnxKovaFreePools(root, kLabel, __LINE__);
}

TEST_F(PoolReportTest, OnlyTheDataOfABlockInUseIsCopied) {
  auto *data = static_cast<unsigned char *>(used_);
  for (int i = 0; i < 128; ++i) data[i] = static_cast<unsigned char>(i);
  MemoryPool *pool = Table().head[1];
  // Root 1's pool holds one used block, so the block behind it is the free remainder of the pool.
  MemoryBlock *free_block = BehindOf(pool, HeaderOf(used_));
  ASSERT_NE(free_block, nullptr);
  ASSERT_EQ(free_block->signature, kFreeSignature);
  MemoryRoot scratch = 1;
  void *freed = TnxKovaCallocMemory(&scratch, nullptr, 1, 64, kLabel, __LINE__);
  TnxKovaFreeMemory(freed, kLabel, __LINE__);
  int outside = 0;

  struct Case {
    const char *what;
    uintptr_t address;
    size_t size;
    bool copied;
  };
  const uintptr_t at = reinterpret_cast<uintptr_t>(used_);
  // The limit is the rounded block size of 128: offset 120 with 8 bytes ends exactly at it, and 9
  // bytes would end at 129. In the wrapping case offset 8 plus SIZE_MAX comes out as offset 7, so
  // a check on the computed end address alone would accept it.
  const Case cases[] = {
      {"the requested bytes", at, 100, true},
      {"the whole block", at, 128, true},
      {"the block's last bytes", at + 120, 8, true},
      {"one byte past the block", at + 120, 9, false},
      {"an empty range", at, 0, false},
      {"the block's header", reinterpret_cast<uintptr_t>(HeaderOf(used_)), 16, false},
      {"into the header from before", at - 1, 2, false},
      {"a free block", reinterpret_cast<uintptr_t>(DataOf(free_block)), 16, false},
      {"a block freed again", reinterpret_cast<uintptr_t>(freed), 8, false},
      {"outside every pool", reinterpret_cast<uintptr_t>(&outside), sizeof outside, false},
      {"address 0", 0, 16, false},
      {"a size that wraps", at + 8, SIZE_MAX, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The vector starts with contents so that a refusal has to empty it; old bytes left behind
    // would fail the test.
    std::vector<unsigned char> copy = {1, 2, 3};
    EXPECT_EQ(TnxKovaCopyBlockInUse(c.address, c.size, &copy), c.copied);
    if (c.copied) {
      ASSERT_EQ(copy.size(), c.size);
      EXPECT_EQ(0, std::memcmp(copy.data(), reinterpret_cast<const void *>(c.address), c.size));
    } else {
      EXPECT_TRUE(copy.empty());
    }
  }
}

TEST_F(PoolReportTest, WithoutACallbackNothingHappens) {
  TnxKovaWritePoolPage(nullptr, nullptr, nullptr);
  TnxKovaWritePoolObjects(nullptr, nullptr);
  // The page is written once more to show that the calls without a callback left the roots as they
  // were.
  EXPECT_EQ(Count(Page(nullptr), "Memory Root "), 2u);
}

}  // namespace
