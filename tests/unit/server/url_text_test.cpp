// Text helpers of the request road: URL filters, search, hexadecimal, namespace
// numbers, pool strings, query escapes and header tables.
#include "server/url_text.h"

#include <cstring>
#include <string>

#include "server/header_table.h"
#include "tests/unit/server/reader_fixture.h"

namespace {

using kovatest::ReaderTest;

// Exercises the text helpers in two groups. The plain tests pass literals or local buffers to the
// filter, search, hexadecimal, numbering and case functions. The PoolStrings tests take a pool
// from the reader fixture and follow one variable through several calls, so there each step
// depends on the value the step before it left.
struct FilterCase {
  std::string in;
  int flag;
  std::string out;
};

TEST(FilterUrlCharacters, KeepsOnlyTheAllowedSet) {
  // The literals are split after each \x escape because a hexadecimal escape takes in all
  // hexadecimal digits that follow: "\x01b" would be a single character. The two flags differ in
  // '#' and the backslash, which only the query form keeps.
  const FilterCase cases[] = {
      {"/a b<c>#d", URL_FILTER_PATH, "/abcd"},
      {"/a b<c>#d", URL_FILTER_QUERY, "/abc#d"},
      {"a\x01" "b\x7F" "c\x80" "d\xFF" "e\\f", URL_FILTER_PATH, "abcdef"},
      {"a\x01" "b\x7F" "c\x80" "d\xFF" "e\\f", URL_FILTER_QUERY, "abcde\\f"},
      {"\"[]^{|}`", URL_FILTER_QUERY, ""},
      {"!$%&'()*+,-./:;=?@_~", URL_FILTER_PATH, "!$%&'()*+,-./:;=?@_~"},
  };
  for (const auto &c : cases) {
    // The filter rewrites the buffer in place, so it works on a copy.
    std::string text = c.in;
    size_t n = FilterUrlCharacters(text.data(), c.flag);
    // The std::string keeps its old size, so the text is compared only up to the terminator: "/a
    // b<c>#d" shrinks from 9 characters to the 5 of "/abcd".
    EXPECT_EQ(std::string(text.c_str()), c.out) << c.in;
    EXPECT_EQ(n, c.out.size());
  }
}

TEST(FindText, FindsFirstOccurrenceAndResumesAfterPartialMatch) {
  const char *text = "aaab";
  // At offset 0 "aa" matches and the third 'a' fails against 'b'. The search must go on at offset
  // 1, not behind the partial match, or it would miss the hit.
  EXPECT_EQ(FindText(text, "aab", 0), text + 1);
  const char *h = "Hello World";
  EXPECT_EQ(FindText(h, "WORLD", 1), h + 6);
  EXPECT_EQ(FindText(h, "WORLD", 0), nullptr);
  EXPECT_EQ(FindText(nullptr, "a", 0), nullptr);
  EXPECT_EQ(FindText("a", nullptr, 0), nullptr);
}

TEST(HexToBytes, DecodesWithinCapacityAndRefusesBadInput) {
  uint8_t out[4] = {};
  // The start value 99 shows that the call really writes the count, on success (3) and on failure
  // (0).
  size_t count = 99;
  EXPECT_TRUE(HexToBytes("00fFa5", out, sizeof out, &count));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0xA5);
  EXPECT_FALSE(HexToBytes("0102030405", out, sizeof out, &count));  // over capacity
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(HexToBytes("abc", out, sizeof out, &count));  // odd
  EXPECT_FALSE(HexToBytes("zz", out, sizeof out, &count));   // not hexadecimal
}

TEST(NextNamespaceNumber, StartsBelowHundredAndWrapsToTen) {
  HttpRequest request{};
  // The first number is checked only as a range, so the next one is compared with it and not with
  // a constant.
  const uint32_t first = NextNamespaceNumber(&request);
  EXPECT_GE(first, 10u);
  EXPECT_LE(first, 99u);
  EXPECT_EQ(NextNamespaceNumber(&request), first + 1);
  request.Namespace = 65535;
  EXPECT_EQ(NextNamespaceNumber(&request), 10u);
}

TEST(AsciiCase, IgnoresTheLocale) {
  EXPECT_TRUE(AsciiStartsWithNoCase("get /", "GET "));
  EXPECT_FALSE(AsciiStartsWithNoCase("GE", "GET"));
  EXPECT_TRUE(AsciiEqualNoCase("keep-alive", "Keep-Alive"));
  EXPECT_FALSE(AsciiEqualNoCase("Keep-Alive, TE", "Keep-Alive"));
  // The two bytes differ by 0x20, just like an ASCII letter's two cases, so folding by that bit
  // alone would wrongly match them.
  EXPECT_FALSE(AsciiEqualNoCase("\xC9", "\xE9"));  // no Latin-1 folding
}

using PoolStrings = ReaderTest;

TEST_F(PoolStrings, EscapesQueryValues) {
  char *value = nullptr;
  AppendQueryValue(&value, "a=b&c d", root(), group(), "test", __LINE__);
  // The value is escaped twice: '=' becomes %3D and its percent sign then %25, giving %253D. The
  // blank ends as a single '+'.
  EXPECT_STREQ(value, "a%253Db%2526c+d");
  char *escaped = DuplicatePoolString("old", root(), group(), "test", __LINE__);
  // One round of escaping, and the old text is replaced, not extended. A literal '+' must become
  // %2B because '+' stands for a blank.
  EscapeUrlValue(&escaped, "a=b;c+d", root(), group(), "test", __LINE__);
  EXPECT_STREQ(escaped, "a%3Db%3Bc%2Bd");
  EscapeUrlValue(&escaped, "%\\\r\n x", root(), group(), "test", __LINE__);
  EXPECT_STREQ(escaped, "%25%5C%0D%0A+x");
}

TEST_F(PoolStrings, TextFromTheVariablesOwnBlockIsCopiedBeforeTheFree) {
  char *value = DuplicatePoolString("prefix-tail", root(), group(), "test", __LINE__);
  // The new text lies 7 characters into the block that the variable itself holds, behind
  // "prefix-".
  SetPoolString(&value, value + 7, root(), group(), "test", __LINE__);
  EXPECT_STREQ(value, "tail");
  AppendPoolString(&value, value, root(), group(), "test", __LINE__);
  EXPECT_STREQ(value, "tailtail");
  SetPoolStringCopy(&value, value + 4, root(), group(), "test", __LINE__);
  EXPECT_STREQ(value, "tail");
  char *sized = nullptr;
  SetPoolStringSized(&sized, "p", 260, root(), group(), "test", __LINE__);
  EXPECT_STREQ(sized, "p");
  // A variable that points into the middle of a block is replaced without a free.
  char *block = DuplicatePoolString("abcdef", root(), group(), "test", __LINE__);
  char *middle = block + 3;
  SetPoolString(&middle, "x", root(), group(), "test", __LINE__);
  EXPECT_STREQ(middle, "x");
  EXPECT_STREQ(block, "abcdef");
}

TEST_F(PoolStrings, HeaderTableAppendsAndMerges) {
  HeaderTable table = nullptr;
  ASSERT_NE(TnxKovaAddHeaderToTable(1, root(), group(), &table, nullptr, "Accept: */*"), nullptr);
  // A line without a colon is refused and adds no entry, as the two-entry list at the end
  // confirms.
  EXPECT_EQ(TnxKovaAddHeaderToTable(1, root(), group(), &table, nullptr, "no colon here"), nullptr);
  // The merge finds "Accept" in spite of the different case and joins the values with ", ". The
  // blank after the colon of the first header stays in its value.
  AddHeaderEntry(root(), group(), &table, "accept", "text/html", HEADER_MERGE);
  // The same name without HEADER_MERGE becomes a second entry.
  TnxKovaAddHeaderToTable(1, root(), group(), &table, "Accept", "x");
  ASSERT_NE(table, nullptr);
  EXPECT_STREQ(table->Name, "Accept");
  EXPECT_STREQ(table->Value, " */*, text/html");
  ASSERT_NE(table->Next, nullptr);
  EXPECT_STREQ(table->Next->Value, "x");
  EXPECT_EQ(table->Next->Next, nullptr);
}

}  // namespace
