// The in-place tokenizer: quotes, the stop character, maximum counts, trimming and the
// size of the token array.
#include "foundation/tokenizer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Takes text by value because the tokenizer works inside the buffer it is given, and a caller's
// literal must stay as it is.
std::vector<std::string> Tokens(std::string text, const char *delimiters, int maximum, char stop, bool trim,
                                size_t slots = 16) {
  std::vector<char *> tokens(slots, nullptr);
  int count = TokenizeString(text.data(), tokens, delimiters, maximum, stop, trim);
  // The pointers lead into text, which ends with this call, so the tokens are copied out as
  // strings first.
  return std::vector<std::string>(tokens.begin(), tokens.begin() + count);
}

using List = std::vector<std::string>;

TEST(Tokenizer, QuotesAndTheStopCharacterKeepTheRestTogether) {
  std::string text = "a \"b c\";d e";
  char *tokens[8];
  // Two rules hold the second token together: the space inside the quotes does not split, and
  // neither does the one after the semicolon.
  ASSERT_EQ(TokenizeStringAll(text.data(), tokens, " "), 2);
  EXPECT_STREQ(tokens[0], "a");
  EXPECT_STREQ(tokens[1], "\"b c\";d e");
}

TEST(Tokenizer, Cases) {
  struct Case {
    const char *text;
    const char *delimiters;
    int maximum;
    bool trim;
    List expected;
  };
  // A maximum of 0 means no limit of its own. With trimming, a line end or \x1a ends the scan;
  // without it, the line feed stays in the token. Runs of spaces collapse, but the empty field in
  // "a,,b" is kept.
  const Case cases[] = {
      {"x y z", " ", 2, true, {"x", "y z"}},
      {"x y z", " ", 0, true, {"x", "y", "z"}},
      {"a,,b", ",", 0, true, {"a", "", "b"}},
      {"a,b,", ",", 0, true, {"a", "b"}},
      {"  a   b  ", " ", 0, true, {"a", "b"}},
      {"one two\r\nthree", " ", 0, true, {"one", "two"}},
      {"one\x1atwo three", " ", 0, true, {"one"}},
      {"one two\x1a three", " ", 0, true, {"one", "two"}},
      {"a b\nc", " ", 0, false, {"a", "b\nc"}},
      {" a", " ", 0, false, {"", "a"}},
      {"name=value=more", "=", 2, true, {"name", "value=more"}},
      {"", " ", 0, true, {}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Tokens(c.text, c.delimiters, c.maximum, ';', c.trim), c.expected) << '"' << c.text << '"';
}

TEST(Tokenizer, TheArraySizeBoundsTheTokens) {
  // Three slots for five tokens: the last slot takes the rest, nothing past it is written.
  std::string text = "a&b&c&d&e";
  // The fourth slot lies outside the span of three and holds a marker, so a write past the span
  // shows in the last check.
  char *tokens[4] = {nullptr, nullptr, nullptr, reinterpret_cast<char *>(0x1)};
  EXPECT_EQ(TokenizeStringAll(text.data(), std::span<char *>(tokens, 3), "&"), 3);
  EXPECT_STREQ(tokens[0], "a");
  EXPECT_STREQ(tokens[1], "b");
  EXPECT_STREQ(tokens[2], "c&d&e");
  EXPECT_EQ(tokens[3], reinterpret_cast<char *>(0x1));
}

}  // namespace
