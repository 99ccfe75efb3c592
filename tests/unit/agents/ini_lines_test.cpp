// The ini line readers: blank lines and comments passed over, headers as lines or as the
// end of a section, CR, LF and CR LF line ends.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/ini_lines.h"

namespace {

std::vector<std::string> Lines(const char *text, bool headers_are_lines) {
  std::vector<std::string> lines;
  const char *cursor = nullptr;
  int length = 0;
  while (const char *line = GetIniLine(text, &cursor, &length, headers_are_lines)) {
    if (length == 0) {
      lines.push_back("<end of section>");
      break;
    }
    lines.emplace_back(line, static_cast<size_t>(length));
  }
  return lines;
}

TEST(IniLinesTest, LinesSkipBlanksAndComments) {
  const char text[] = "  first=1\r\n\r\n; a comment\n\tsecond = 2 \r[Next]\nthird";
  EXPECT_EQ(Lines(text, true), (std::vector<std::string>{"first=1", "second = 2 ", "[Next]", "third"}));
  EXPECT_EQ(Lines(text, false), (std::vector<std::string>{"first=1", "second = 2 ", "<end of section>"}));
  EXPECT_TRUE(Lines("", true).empty());
  EXPECT_TRUE(Lines(" \r\n; only a comment", true).empty());
}

TEST(IniLinesTest, NextIniLineMovesPastTheLineEndAndWhiteSpace) {
  const char text[] = "[TOPICS=2] rest\r\n \r\n  \"A\"";
  EXPECT_STREQ(NextIniLine(text), "\"A\"");
  EXPECT_STREQ(NextIniLine("last"), "");
}

}  // namespace
