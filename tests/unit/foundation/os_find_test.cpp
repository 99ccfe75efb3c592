// Directory search: Windows wildcards, attributes from the entry itself, sizes, and the
// handle's life.
#include "foundation/os_find.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "test_env.h"

namespace {

class Find : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kovatest::WriteFile(dir_ / "a.txt", "hello"));
    ASSERT_TRUE(kovatest::WriteFile(dir_ / "README", "readme text"));
    ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0755), 0);
    // The target is relative to the link's own directory, so lnk leads to a real directory. That
    // lets the tests tell the link's attributes from those of its target.
    ASSERT_EQ(symlink("sub", (dir_ / "lnk").c_str()), 0);
  }

  // The first call already fills data with a match, hence the do loop; each further 0 means that
  // data holds another entry. With no match the handle is -1 and there is nothing to close.
  std::map<std::string, OSFindData> List(const std::string &pattern) {
    std::map<std::string, OSFindData> found;
    OSFindData data;
    intptr_t handle = OSFindFirstFile((dir_ / pattern).c_str(), &data);
    if (handle == -1) return found;
    do {
      // An entry reported twice would vanish in the map, so it is caught before it is stored.
      EXPECT_EQ(found.count(data.Name), 0u) << data.Name;
      found[data.Name] = data;
    } while (OSFindNextFile(handle, &data) == 0);
    EXPECT_EQ(OSFindClose(handle), 0);
    return found;
  }
};

TEST_F(Find, StarDotStarListsEveryEntryWithItsAttributes) {
  auto found = List("*.*");
  // Four entries from SetUp plus "." and ".." make six. README, sub and lnk have no dot, so "*.*"
  // must match such names too.
  ASSERT_EQ(found.size(), 6u);
  for (const char *name : {".", "..", "a.txt", "README", "sub", "lnk"}) EXPECT_EQ(found.count(name), 1u) << name;
  EXPECT_EQ(found["sub"].Attributes & OS_ATTRIBUTE_DIRECTORY, OS_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(found["."].Attributes & (OS_ATTRIBUTE_DIRECTORY | OS_ATTRIBUTE_HIDDEN),
            OS_ATTRIBUTE_DIRECTORY | OS_ATTRIBUTE_HIDDEN);
  // The link leads to a directory but is not marked as one; it carries the system attribute
  // instead.
  EXPECT_EQ(found["lnk"].Attributes & OS_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(found["lnk"].Attributes & OS_ATTRIBUTE_SYSTEM, OS_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(found["README"].Attributes, OS_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(found["README"].Size, 11u);
}

TEST_F(Find, PatternsMatchWithoutCaseAndKeepStoredNames) {
  auto found = List("*.TXT");
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(found.count("a.txt"), 1u);
  const OSFindData &data = found["a.txt"];
  const uint8_t *raw = reinterpret_cast<const uint8_t *>(&data);
  // The four bytes are put together with the lowest first, so a size of 5 has raw[16] = 5 and
  // zeros after it. This fixes the layout: the size at offset 16 and the name at 20. The last byte
  // is widened before the shift, since 128 or more shifted by 24 would overflow an int.
  uint32_t size_at_16 = raw[16] | raw[17] << 8 | raw[18] << 16 | static_cast<uint32_t>(raw[19]) << 24;
  EXPECT_EQ(size_at_16, 5u);
  EXPECT_STREQ(reinterpret_cast<const char *>(raw + 20), "a.txt");

  struct stat st;
  ASSERT_EQ(stat((dir_ / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(data.WriteTime, static_cast<uint32_t>(st.st_mtime));
  EXPECT_NE(data.CreationTime, 0u);

  // A question mark does not stand for a dot, so "a?txt" misses a.txt, while "?.*" below names the
  // dot and finds it.
  EXPECT_TRUE(List("a?txt").empty());
  EXPECT_EQ(List("readme").count("README"), 1u);
  EXPECT_EQ(List("?.*").count("a.txt"), 1u);
  EXPECT_EQ(List("*").size(), 6u);
}

TEST_F(Find, ReadOnlyAndHidden) {
  ASSERT_TRUE(kovatest::WriteFile(dir_ / ".hidden", "x", 0444));
  // The mode is set again because the umask may have changed what the creation gave.
  ASSERT_EQ(chmod((dir_ / ".hidden").c_str(), 0444), 0);
  auto found = List(".h*");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[".hidden"].Attributes, OS_ATTRIBUTE_ARCHIVE | OS_ATTRIBUTE_HIDDEN | OS_ATTRIBUTE_READONLY);
}

TEST_F(Find, MissingDirectoriesAndBadHandles) {
  OSFindData data;
  EXPECT_EQ(OSFindFirstFile((dir_ / "missing/*.*").c_str(), &data), -1);
  EXPECT_EQ(OSFindFirstFile((dir_ / "nothing*").c_str(), &data), -1);
  EXPECT_EQ(OSFindFirstFile(nullptr, &data), -1);
  EXPECT_EQ(OSFindNextFile(-1, &data), -1);
  EXPECT_EQ(OSFindClose(-1), -1);

  intptr_t handle = OSFindFirstFile((dir_ / "*.*").c_str(), &data);
  ASSERT_NE(handle, -1);
  EXPECT_EQ(OSFindClose(handle), 0);
  // The handle was valid a moment ago, so this checks that closing ends its use and not just that
  // -1 is rejected.
  EXPECT_EQ(OSFindNextFile(handle, &data), -1) << "a closed handle is refused";
  EXPECT_EQ(OSFindClose(handle), -1);
}

TEST(FindPattern, WildcardRules) {
  struct Case {
    const char *pattern, *name;
    bool match;
  };
  // The name has no b, so the pattern must fail. A matcher that tried each placement of the five
  // a's would go through about 2.5 billion of them. The string must outlive the table, which keeps
  // a pointer into it.
  const std::string long_name(200, 'a');
  const Case cases[] = {
      {"*.*", "README", true},   {"*.ini", "agent.INI", true}, {"a*b*c", "aXbYbc", true},
      {"a*b*c", "aXbYb", false}, {"??", "ab", true},           {"??", "abc", false},
      {"a?txt", "a.txt", false}, {"a?c.*", "abc.d", true},  {"*.t?t", "x.y.txt", true},
      {"*", "", true},           {"x*", "", false},           {"*a*a*a*a*a*b", long_name.c_str(), false},
  };
  for (const Case &c : cases) EXPECT_EQ(OSMatchFileName(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

}  // namespace
