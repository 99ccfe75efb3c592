// The HTML and script-string escapers, and their buffer forms at the size boundary.
#include "foundation/text_escape.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// One input with its expected HTML and script forms. They are std::string because a row can hold a
// NUL byte, at which a char pointer would end.
struct EscapeCase {
  std::string in;
  std::string html;
  std::string script;
};

TEST(TextEscape, Table) {
  // The script form writes < as \x3c and control bytes as \x and two digits, but leaves > and &
  // and the UTF-8 bytes of the accented letter alone.
  const EscapeCase cases[] = {
      {"plain text", "plain text", "plain text"},
      {"", "", ""},
      {"a\"b\\c\r\n<d", "a&quot;b\\c\r\n&lt;d", "a\\\"b\\\\c\\r\\n\\x3cd"},
      {"it's\ttab", "it&#39;s\ttab", "it\\'s\\x09tab"},
      {"<a href=\"x\">&'", "&lt;a href=&quot;x&quot;&gt;&amp;&#39;", "\\x3ca href=\\\"x\\\">&\\'"},
      {std::string("\x01\x1f\x7f", 3), std::string("\x01\x1f\x7f", 3), "\\x01\\x1f\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {std::string("a\0b", 3), std::string("a\0b", 3), "a\\x00b"},
  };
  for (const EscapeCase &c : cases) {
    EXPECT_EQ(EscapeHtmlText(c.in), c.html) << c.in;
    EXPECT_EQ(EscapeScriptString(c.in), c.script) << c.in;
  }
}

TEST(TextEscape, BufferFormWritesOnlyWhatFits) {
  char out[8];
  // "&lt;&gt;" is 8 bytes: it needs 9 with the NUL.
  EXPECT_EQ(EscapeHtmlText("<>", out, sizeof out), 8u);
  // Text that does not fit leaves an empty string, not a cut one; the return value is still the
  // full length.
  EXPECT_STREQ(out, "");
  EXPECT_EQ(EscapeHtmlText("<", out, sizeof out), 4u);
  EXPECT_STREQ(out, "&lt;");
  EXPECT_EQ(EscapeScriptString("a\"", out, sizeof out), 3u);
  EXPECT_STREQ(out, "a\\\"");
  EXPECT_EQ(EscapeScriptString("x", out, 0), 1u);
}

}  // namespace
