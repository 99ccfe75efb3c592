// The record readers of the ini lines: name and value pairs with their size limits,
// the section finder and the records of one section.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../foundation/debug_capture.h"
#include "agents/ini_lines.h"

namespace {

using Records = std::vector<std::pair<std::string, std::string>>;

// Collects the records of one section as the reader hands them out. The cursor starts null, so the
// first call looks up the section and later calls go on from where the last one stopped. A length
// of 0 is the end signal. The guard caps the loop at 100 calls, so a reader that never signals the
// end fails a comparison instead of hanging the test.
Records SectionRecords(const char *text, const char *section, size_t nameSize = 80, size_t valueSize = 260) {
  Records records;
  const char *cursor = nullptr;
  int length = 0;
  std::vector<char> name(nameSize), value(valueSize);
  for (int guard = 0; guard < 100; ++guard) {
    TnxKovaGetSectionRecord(text, section, &cursor, &length, name.data(), nameSize, value.data(), valueSize);
    if (length == 0) break;
    records.emplace_back(name.data(), value.data());
  }
  return records;
}

TEST(IniRecords, NameAndValuePairs) {
  struct Case {
    const char *line;
    const char *name, *value;
  } cases[] = {
      {"  Key =  some value \t", "Key", "some value"},
      {"NoEquals here ", "NoEquals here", ""},
      {"a=b=c", "a", "b=c"},
      {"=value", "", "value"},
      {"key=", "key", ""},
  };
  // Only the first equals sign splits the line: "a=b=c" gives the name "a" and the value "b=c". A
  // line without one is all name, with an empty value.
  for (const Case &c : cases) {
    char name[80], value[260];
    GetNameValuePair(c.line, int(strlen(c.line)), name, sizeof name, value, sizeof value);
    EXPECT_STREQ(name, c.name) << c.line;
    EXPECT_STREQ(value, c.value) << c.line;
  }
}

// A field must leave room for its terminating zero: 79 characters fit into name[80], 80 do not. A
// field that is too long comes back empty, not cut short, and in the last row the value is dropped
// alone while the 10-character name stays.
TEST(IniRecords, FieldsOfTheBuffersSizeOrMoreAreEmpty) {
  struct Case {
    size_t nameLength, valueLength, valueSize;
    bool nameKept, valueKept;
  } cases[] = {
      {79, 259, 260, true, true},
      {80, 260, 260, false, false},
      {10, 258, 259, true, true},
      {10, 259, 259, true, false},
  };
  for (const Case &c : cases) {
    const std::string line = std::string(c.nameLength, 'n') + "=" + std::string(c.valueLength, 'v');
    char name[80];
    std::vector<char> value(c.valueSize);
    GetNameValuePair(line.c_str(), int(line.size()), name, sizeof name, value.data(), c.valueSize);
    EXPECT_EQ(std::string(name), c.nameKept ? std::string(c.nameLength, 'n') : "") << c.nameLength;
    EXPECT_EQ(std::string(value.data()), c.valueKept ? std::string(c.valueLength, 'v') : "") << c.valueLength;
  }
}

TEST(IniRecords, TrimTrailingSpace) {
  char text[] = "value \t\r\n";
  TrimTrailingSpace(text);
  EXPECT_STREQ(text, "value");
}

TEST(IniRecords, SectionsAndTheirRecords) {
  const char text[] =
      "top=1\r"
      "[first]\n"
      "; a comment\r\n"
      "  a = 1\r"
      "b\n"
      "[FirstMore]\r\n"
      "c=3\r\n"
      "[second]\r\n"
      "d=4";
  // The next header, "[FirstMore]", ends the section, so "c=3" is not among its records.
  EXPECT_EQ(SectionRecords(text, "first"), (Records{{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(SectionRecords(text, "SECOND"), (Records{{"d", "4"}}));
  // The name is compared over its own length, so a prefix of a header finds it.
  EXPECT_EQ(SectionRecords(text, "fir"), (Records{{"a", "1"}, {"b", ""}}));
  EXPECT_STREQ(FindIniSection(text, "second"), "d=4");
}

TEST(IniRecords, MissingSectionReadsFromTheTopAndWarns) {
  kovatest::DebugCapture capture(DEBUG_INFORMATION);
  ASSERT_TRUE(capture.open());
  const char text[] = "; head\r\nx=1\r\ny=2\r\n[other]\r\nz=3\r\n";
  EXPECT_EQ(FindIniSection(text, "missing"), nullptr);
  // The reader falls back to the top of the text and stops at "[other]", so "z=3" stays out.
  EXPECT_EQ(SectionRecords(text, "missing"), (Records{{"x", "1"}, {"y", "2"}}));
  EXPECT_TRUE(capture.Contains("FindIniSection: warning 'missing' not found\n"));
}

}  // namespace
