// Base-32 numbers, unique names and the ctime text.
#include "foundation/unique_name.h"

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "foundation/time_text.h"

namespace {

TEST(EncodeBase32, DigitsWidthAndWrap) {
  // Two digits hold 32 * 32 = 1024 values: 1023 is 31 * 32 + 31, "YY", and 1024 wraps to "00".
  const std::pair<uint32_t, const char *> cases[] = {{0, "00"}, {32, "10"}, {1023, "YY"}, {1024, "00"}, {31, "0Y"}};
  char buffer[16];
  for (const auto &[number, text] : cases) EXPECT_STREQ(EncodeBase32(number, buffer, 2), text) << number;
  // Six digits take 30 of the 32 bits; the two left over make the leading 3.
  EXPECT_STREQ(EncodeBase32(0xFFFFFFFFu, buffer, 7), "3YYYYYY");
}

TEST(MakeUniqueName, EightCharactersOfTimeAndCounter) {
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    char name[16];
    // No NUL is left in the buffer, so strlen finds 8 only if the call ends the name itself.
    memset(name, 'x', sizeof name);
    MakeUniqueName(name);
    ASSERT_EQ(strlen(name), 8u);
    ASSERT_EQ(strspn(name, "0123456789ABCDEFGHJKLMNPQRSTVWXY"), 8u) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 200u);
}

TEST(CurrentTimeText, CtimeFormEndingInALineFeed) {
  std::string text = CurrentTimeText();
  // In "Thu Jan  1 00:00:00 1970" index 3 follows the weekday and index 13 the hour.
  ASSERT_EQ(text.size(), 25u) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text[3], ' ');
  EXPECT_EQ(text[13], ':');
}

}  // namespace
