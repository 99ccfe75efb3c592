// The home-page check: which records give a refresh entry (always, when newer, by
// version), the copy's time in the entry, and the version reader's edge cases.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "registry_fixture.h"
#include "server/homepage_check.h"
#include "server/server_hooks.h"

namespace {

using kovatest::WriteFile;

struct Record {
  std::string name;
  int mode;
};
std::vector<Record> g_records;

// Stands in for the hook that lists the home-page files. The cursor carries an index disguised as
// a pointer, so a null cursor starts at record 0. With one record, the first call returns it and
// stores 1; the second finds 1 >= 1 and reports the end with length 0 and an empty value.
char *FakeRecords(WorkingSet *, void **cursor, int *length, char *value, int size, int *mode) {
  auto index = reinterpret_cast<size_t>(*cursor);
  if (index >= g_records.size()) {
    *length = 0;
    value[0] = '\0';
    return value;
  }
  snprintf(value, static_cast<size_t>(size), "%s", g_records[index].name.c_str());
  *length = static_cast<int>(g_records[index].name.size());
  *mode = g_records[index].mode;
  *cursor = reinterpret_cast<void *>(index + 1);
  return value;
}

// Call it after the file is written, since writing sets the modification time to the present. A
// failed assertion here leaves only this helper, though the test is still marked as failed.
void SetTime(const std::string &path, time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class HomePageCheck : public kovatest::HermeticTest {
 protected:
  void SetUp() override { TnxKovaServerHooks.GetHomePageFileRecord = FakeRecords; }
  void TearDown() override {
    // The hooks are global, so the whole table is put back for the tests that follow.
    TnxKovaServerHooks = kDefaultServerHooks;
    g_records.clear();
  }
  std::string Source(const std::string &name) { return dir_ / "agent/" + name; }
  std::string Copy(const std::string &name) { return dir_ / "homepage/" + name; }
  // Returns the entries in list order, head first, and checks on the way that PathLength leaves
  // out the terminating NUL.
  std::vector<std::pair<std::string, time_t>> Entries() {
    std::vector<std::pair<std::string, time_t>> list;
    for (HomePageRefreshEntry *e = me_->HomePageRefreshList; e; e = e->Next) {
      EXPECT_EQ(e->PathLength, static_cast<int32_t>(strlen(e->Path)));
      list.emplace_back(e->Path, e->Time);
    }
    return list;
  }
  kovatest::TestInstance me_{dir_.path(), "agentA", 2301, 0x80};
};

TEST_F(HomePageCheck, EachModeDecidesWhetherTheCopyIsOutdated) {
  const time_t old = 1700000000, young = 1700001000;
  // Versions are compared as numbers, major before minor: 5.2 is below 5.10 because 2 < 10, so
  // that source gives no entry even though its file is newer. Equal versions fall back to the file
  // times. A missing or malformed marker counts as 0.0, so 0.1 beats a plain copy, while an
  // unquoted 5.2 only ties with it.
  const struct {
    const char *label;
    int mode;
    const char *source;
    const char *copy;  // nullptr: no copy
    time_t sourceTime, copyTime;
    bool entry;
  } cases[] = {
      {"always", 1, "a", "a", old, young, true},
      {"always, copy missing", 1, "a", nullptr, old, young, false},
      {"newer source", 2, "a", "a", young, old, true},
      {"older source", 2, "a", "a", old, young, false},
      {"5.2 against 5.10", 4, "<!DOCVERSION \"5.2\">", "<!DOCVERSION \"5.10\">", young, old, false},
      {"5.10 against 5.2", 4, "<!DocVersion\t\"5.10\">", "<!DOCVERSION \"5.2\">", old, young, true},
      {"6.0 against 5.9", 4, "<!DOCVERSION \"6.0\">", "<!DOCVERSION \"5.9\">", old, young, true},
      {"equal, source newer", 4, "<!DOCVERSION \"5.2\">", "<!DOCVERSION \"5.2\">", young, old, true},
      {"equal, source older", 4, "<!DOCVERSION \"5.2\">", "<!DOCVERSION \"5.2\">", old, young, false},
      {"no marker in the copy", 4, "<!DOCVERSION \"0.1\">", "plain", old, young, true},
      {"bad marker reads 0.0", 4, "<!DOCVERSION 5.2>", "plain", old, young, false},
      {"empty files are 0.0", 4, "", "", old, young, false},
      {"no mode", 0, "a", "a", young, old, false},
  };
  for (const auto &c : cases) {
    // Entries left by the previous case would otherwise be counted in this one.
    me_->HomePageRefreshList = nullptr;
    g_records = {{"page.htm", c.mode}};
    ASSERT_TRUE(WriteFile(Source("page.htm"), c.source));
    SetTime(Source("page.htm"), c.sourceTime);
    // Removes the copy of the previous case, without which the "copy missing" row would find one.
    // On the first round there is nothing to remove, and the failure is ignored.
    unlink(Copy("page.htm").c_str());
    if (c.copy) {
      ASSERT_TRUE(WriteFile(Copy("page.htm"), c.copy));
      SetTime(Copy("page.htm"), c.copyTime);
    }
    ExamineHomePageFiles(me_.get());
    const auto entries = Entries();
    if (c.entry) {
      ASSERT_EQ(entries.size(), 1u) << c.label;
      EXPECT_EQ(entries[0].first, Copy("page.htm")) << c.label;
      // The entry carries the time of the copy, not of the source; the two differ in every row.
      EXPECT_EQ(entries[0].second, c.copyTime) << c.label;
    } else {
      EXPECT_TRUE(entries.empty()) << c.label;
    }
  }
}

TEST_F(HomePageCheck, EveryRecordIsCheckedNamesStayInsideAndTheLatestEntryComesFirst) {
  g_records = {{"one.htm", 1}, {"two.htm", 1}, {"../escape.htm", 1}};
  for (const char *name : {"one.htm", "two.htm"}) {
    ASSERT_TRUE(WriteFile(Source(name), "x"));
    ASSERT_TRUE(WriteFile(Copy(name), "x"));
  }
  // Both agent/../escape.htm and homepage/../escape.htm lead to this file. Source and copy
  // therefore exist, and the missing entry can only be due to the name.
  ASSERT_TRUE(WriteFile(dir_ / "escape.htm", "x"));
  ExamineHomePageFiles(me_.get());
  const auto entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, Copy("two.htm"));
  EXPECT_EQ(entries[1].first, Copy("one.htm"));
}

TEST_F(HomePageCheck, VersionCheckWithoutTheCopyOrTheSource) {
  ASSERT_TRUE(WriteFile(Source("page.htm"), "<!DOCVERSION \"1.0\">"));
  // In each of these calls the last argument is the opposite of the expected result, so the answer
  // cannot simply be that argument handed back. A missing copy counts as outdated; a missing or
  // null source never does.
  EXPECT_TRUE(CheckHomePageVersion(&me_->MemoryRoot, &me_->MemoryGroup, Source("page.htm").c_str(),
                                   Copy("none.htm").c_str(), false));
  EXPECT_FALSE(CheckHomePageVersion(&me_->MemoryRoot, &me_->MemoryGroup, Source("none.htm").c_str(),
                                    Source("page.htm").c_str(), true));
  EXPECT_FALSE(CheckHomePageVersion(&me_->MemoryRoot, &me_->MemoryGroup, nullptr, Source("page.htm").c_str(), true));
}

TEST_F(HomePageCheck, AMarkerAtTheEndOfTheWindowIsReadWithoutOverrun) {
  // The whole window filled: the marker's last byte is the window's last byte.
  const std::string marker = "<!DOCVERSION \"7.1\"";
  // The marker is 18 bytes long, so 8174 blanks put its closing quote on byte 8192, and "more"
  // lies beyond the window. Were the marker missed, the source would read as 0.0 and lose to 7.0.
  ASSERT_TRUE(WriteFile(Source("page.htm"), std::string(8192 - marker.size(), ' ') + marker + "more"));
  ASSERT_TRUE(WriteFile(Copy("page.htm"), "<!DOCVERSION \"7.0\">"));
  EXPECT_TRUE(CheckHomePageVersion(&me_->MemoryRoot, &me_->MemoryGroup, Source("page.htm").c_str(),
                                   Copy("page.htm").c_str(), false));
}

TEST(DocumentVersion, ReadsTheQuotedPairAfterTheMarker) {
  const struct {
    const char *text;
    int major, minor;
  } cases[] = {
      {"<!DOCVERSION \"5.94\">", 5, 94}, {"x <!docversion\n \"1.2\"", 1, 2}, {"<!DOCVERSION\"3.4\"", 3, 4},
      {"<!DOCVERSION 3.4", 0, 0},        {"<!DOCVERSION \"3\"", 0, 0},      {"", 0, 0},
  };
  for (const auto &c : cases) {
    // Starting at -1 shows that the reader itself writes the zeros. A marker with only "3" gives 0
    // and 0, not 3 and 0: the pair is taken whole or not at all.
    int major = -1, minor = -1;
    ReadDocumentVersion(c.text, &major, &minor);
    EXPECT_EQ(major, c.major) << c.text;
    EXPECT_EQ(minor, c.minor) << c.text;
  }
}

}  // namespace
