// The ring listing of the debug pages: where it starts and ends for every offset a
// header can hold, damaged headers, a missing file, and the characters it escapes.
#include <gtest/gtest.h>

#include <string>

#include "debug_tags_fixture.h"
#include "pages/ring_listing.h"

namespace kovatest {
namespace {

// Makes the nine-character first line of a ring file: eight hexadecimal digits and a line feed.
// The offset counts from the start of the file, this line included, so 9 is the first character of
// the text; 24 comes out as "00000018".
std::string Header(long offset) {
  char text[16];
  snprintf(text, sizeof text, "%08lX\n", offset);
  return text;
}

struct RingCase {
  const char *what;
  std::string file;
  std::string listed;
};

TEST(RingListing, EveryOffsetEndsTheListing) {
  const std::string text = "AAAA\nBBBB\nCCCC\n";  // 15 characters from offset 9
  // The listing runs from the line after the offset to the end of the file, then from offset 9 up
  // to the offset. Offset 15 is the second B: the rest of that line is skipped, CCCC comes first,
  // then AAAA and the one B before the offset. A damaged header or an offset outside 9 to the file
  // length (24 here) lists nothing.
  const RingCase cases[] = {
      {"an offset in mid-line starts at the next line and ends at the offset", Header(15) + text,
       "CCCC\nAAAA\nB"},
      {"an offset at a line start drops that line", Header(14) + text, "CCCC\nAAAA\n"},
      {"offset = length: the oldest line is overwritten next", Header(24) + text, "BBBB\nCCCC\n"},
      {"offset 9", Header(9) + text, "BBBB\nCCCC\n"},
      {"offset 5", Header(5) + text, ""},
      {"offset length + 1", Header(25) + text, ""},
      {"offset 0", Header(0) + text, ""},
      {"a header that is no hexadecimal number", "0000001G\n" + text, ""},
      {"a header without its line feed", "00000018 " + text, ""},
      {"a short header", "0018\n" + text, ""},
      {"the offset line alone", Header(9), ""},
      {"an empty file", "", ""},
      {"a text without any line feed", Header(12) + "abcdefgh", ""},
      {"markup comes out as entities", Header(17) + "x\n<a>&b\n", "&lt;a&gt;&b\n"},
  };
  for (const RingCase &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RingListingText(c.file), c.listed);
  }
}

class RingFilePrint : public DebugTagsTest {};

// A missing file and an empty path still print the pair of tags, so the page stays well formed.
TEST_F(RingFilePrint, TheFileIsReadWholeAndPrintedBetweenPreTags) {
  const std::string path = dir_ / "ring.log";
  g_printed.clear();
  PrintRingListing(ecb(), CapturePrint, path.c_str(), true);
  EXPECT_EQ(g_printed, "<PRE></PRE>");
  g_printed.clear();
  PrintRingListing(ecb(), CapturePrint, "", false);
  EXPECT_EQ(g_printed, "<PRE></PRE>");

  // The length 15 is given because the text holds a zero byte, at which a plain literal would end.
  // The "%s" in it must come out as text and not be taken as a format.
  const std::string file = Header(9) + std::string("old\nnew\0x\n<%s>\n", 15);
  ASSERT_TRUE(WriteFile(path, file));
  for (bool shared : {true, false}) {
    g_printed.clear();
    PrintRingListing(ecb(), CapturePrint, path.c_str(), shared);
    EXPECT_EQ(g_printed, std::string("<PRE>new\0x\n&lt;%s&gt;\n</PRE>", 28));
  }
  // A directory is no ring file.
  g_printed.clear();
  PrintRingListing(ecb(), CapturePrint, dir_.path().c_str(), false);
  EXPECT_EQ(g_printed, "<PRE></PRE>");
}

}  // namespace
}  // namespace kovatest
