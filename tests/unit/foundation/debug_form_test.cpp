// Choosing categories: debug.ini toggles, the category form and its posted data.
#include <string>

#include "debug_fixture.h"

namespace kovatest {
namespace {

// Drives the category mask and the hex dump limit through their text inputs, debug.ini lines and
// posted form data, and checks the form that is written back. Set-up opens debug support on a
// private file without a console, because the toggle and list functions report there and the reset
// acts on that file. Tests set the mask directly, run one input and read the result with
// DebugCategory(0xFFFFFFFF), which yields the full mask. The last test closes the circle by
// posting what the form itself shows.
class DebugFormTest : public DebugTest {
 protected:
  void SetUp() override {
    DebugTest::SetUp();
    ASSERT_GT(DebugSupportOpen(nullptr, DebugPath().c_str(), -1), 0);
  }
};

TEST_F(DebugFormTest, DebugIniLineTogglesTheFirstMatchingCategory) {
  struct Case {
    const char *line;
    uint32_t mask;
  };
  // The last character of a line is not compared.
  const Case cases[] = {
      {"socket", DEBUG_SOCKET},       {"SOCKEt", DEBUG_SOCKET},       {"socketX", DEBUG_SOCKET},
      {"m", DEBUG_MEMORY},            {"x", DEBUG_MEMORY},            {"", 0},
      {"nosuch", 0},                  {"SSO_STE", DEBUG_SSO_STE},     {"memorysummary", DEBUG_MEMORYSUMMARY},
      {"memorys", DEBUG_MEMORY}, {"memory", DEBUG_MEMORY},
  };
  // With the last character dropped, "socketX" compares as "socket" and "memorys" as "memory",
  // which meets the memory category before memorysummary. "m" and "x" compare as an empty prefix
  // and so match the first category, while an empty line matches none.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    DebugSetCategoryMask(0);
    DebugToggleCategory(c.line);
    EXPECT_EQ(DebugCategory(0xFFFFFFFFu), c.mask);
  }
  DebugSetCategoryMask(DEBUG_SOCKET | DEBUG_HTTP);
  DebugToggleCategory("socket");
  EXPECT_EQ(DebugCategory(0xFFFFFFFFu), static_cast<uint32_t>(DEBUG_HTTP)) << "a toggle clears a set bit";
  EXPECT_NE(RingText(ReadFile(DebugPath())).find("debug.ini: socket        is disabled\n"), std::string::npos);
}

TEST_F(DebugFormTest, ShowCategoriesListsEveryCategory) {
  DebugSetCategoryMask(DEBUG_SSO_STE);
  DebugShowCategories();
  std::string text = RingText(ReadFile(DebugPath()));
  EXPECT_NE(text.find("DebugShowCategories\nmemory        is disabled\nhttp          is disabled\n"), std::string::npos);
  EXPECT_NE(text.find("SSO_STE       is ENABLED\n"), std::string::npos);
}

TEST_F(DebugFormTest, PostedFormSetsMaskAndLimit) {
  struct Case {
    const char *posted;
    uint32_t mask;
    int limit;
  };
  const uint32_t before = DEBUG_ISAPI;
  // Values of repeated category fields are combined: 16 and 2 give socket and http. The top bit
  // arrives as the signed number -2147483648. Without a usable category value the earlier mask
  // stays, so an empty or non-numeric field does not clear it.
  const Case cases[] = {
      {"category=-2147483648", DEBUG_SSO_STE, 0},
      {"category=16&category=2&DebugByteLimit=0", DEBUG_SOCKET | DEBUG_HTTP, 0},
      {"Category=16", DEBUG_SOCKET, 0},
      {"DebugByteLimit=16", before, 16},
      {"other=1&DebugByteLimit=16&x", before, 16},
      {"", before, 0},
      {"category=&category=x", before, 0},
      {"x=1&category=1", DEBUG_MEMORY, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.posted);
    DebugSetCategoryMask(before);
    // The limit is reset for each case, otherwise the 16 from one post would show up in the next.
    DebugSetHexDumpLimit(0);
    DebugReadCategoryForm(c.posted);
    EXPECT_EQ(DebugCategory(0xFFFFFFFFu), c.mask);
    EXPECT_EQ(DebugHexDumpLimit(), c.limit);
  }
}

TEST_F(DebugFormTest, PostedResetRemovesTheDebugFile) {
  ASSERT_TRUE(FileExists(DebugPath()));
  DebugReadCategoryForm("DebugInput=reset file");
  EXPECT_FALSE(FileExists(DebugPath()));
  EXPECT_GT(DebugOutput("again\n"), 0) << "the writer makes a new file";
  // The new file holds this message alone; the start line written at open is not repeated.
  EXPECT_EQ(RingText(ReadFile(DebugPath())), "again\n");

  DebugSupportClose();
  DebugReadCategoryForm("DebugInput=reset file");
  EXPECT_TRUE(FileExists(DebugPath())) << "closed debug support removes nothing";
}

// Collect appends here and never clears it, so a test empties it before writing a form.
std::string g_printed;
int Collect(void *, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Stands in for a printer with an untyped context, which it ignores. Text beyond 8191 characters
// would be cut in the buffer, although the returned length would still be the full one.
int Collect(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char buffer[8192];
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  g_printed += buffer;
  return n;
}

struct Page {
  std::string text;
};
int PrintPage(Page *page, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Same as Collect but with a typed context, so that the form writer is also instantiated for a
// pointer other than void.
int PrintPage(Page *page, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char buffer[8192];
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  page->text += buffer;
  return n;
}

TEST_F(DebugFormTest, FormShowsEveryCategoryAndTheLimit) {
  DebugSetCategoryMask(DEBUG_SSO_STE | DEBUG_MEMORY);
  DebugSetHexDumpLimit(16);
  g_printed.clear();
  DebugWriteCategoryForm(nullptr, Collect);
  // rfind with position 0 tests for a prefix: the form must begin with the first two categories,
  // only the first of them ticked.
  EXPECT_EQ(g_printed.rfind("<p>\r\n<input type=checkbox name=category value=1 checked>memory\r\n"
                            "<input type=checkbox name=category value=2>http\r\n",
                            0),
            0u);
  EXPECT_NE(g_printed.find("<input type=checkbox name=category value=-2147483648 checked>SSO_STE\r\n</p>\r\n"),
            std::string::npos);
  EXPECT_NE(g_printed.find("byte limit <input type=text name=DebugByteLimit size=5 value=16> a value of 0 means "
                           "there is no limit.<br>"),
            std::string::npos);

  // The template form prints through a typed context as the page engine does.
  Page page;
  DebugWriteCategoryForm(&page, PrintPage);
  EXPECT_EQ(page.text, g_printed);
}

TEST_F(DebugFormTest, PostingTheTickedBoxesGivesTheSameMask) {
  const uint32_t mask = DEBUG_SSO_STE | DEBUG_SOCKET | DEBUG_CIMOMSUPPORT;
  DebugSetCategoryMask(mask);
  g_printed.clear();
  DebugWriteCategoryForm(nullptr, Collect);
  std::string posted = "DebugByteLimit=0";
  const std::string box = "name=category value=";
  // Acts as a browser would: each box's value runs up to a space or ">", and only a box followed
  // by " checked" is posted. "value=16 checked>" becomes "&category=16", while "value=2>" is left
  // out.
  for (size_t at = g_printed.find(box); at != std::string::npos; at = g_printed.find(box, at + 1)) {
    size_t end = g_printed.find_first_of(" >", at + box.size());
    if (g_printed.compare(end, 8, " checked") == 0)
      posted += "&category=" + g_printed.substr(at + box.size(), end - at - box.size());
  }
  // Cleared first, so the final mask can come only from the posted text.
  DebugSetCategoryMask(0);
  DebugReadCategoryForm(posted.c_str());
  EXPECT_EQ(DebugCategory(0xFFFFFFFFu), mask);
}

}  // namespace
}  // namespace kovatest
