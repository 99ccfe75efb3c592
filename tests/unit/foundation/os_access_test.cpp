// Owner-only access on the configuration base and a path in it.
#include "foundation/os_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "foundation/config_base.h"
#include "test_env.h"

namespace {

// lstat reports on a link itself and not on its target. A path that cannot be read gives 0, which
// matches none of the modes expected below.
mode_t Mode(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class RestrictToAdministratorsTest : public kovatest::HermeticTest {
 protected:
  std::string base_;
  void SetUp() override {
    char base[512];
    base_ = GetConfigurationBase(base, sizeof base);
    ASSERT_TRUE(kovatest::WriteFile(base_ + "/keep", ""));
    // The base starts open to others, so a later 0700 proves that the call under test changed it.
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
  }
};

TEST_F(RestrictToAdministratorsTest, BaseAndFileBecomeOwnerOnly) {
  std::string key = base_ + "/file.pem";
  ASSERT_TRUE(kovatest::WriteFile(key, "key", 0644));
  // The umask can remove bits from the mode given at creation; chmod sets the starting mode
  // exactly.
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  EXPECT_EQ(RestrictToAdministrators(key.c_str()), 1);
  // One call on the file also tightens the base directory that holds it.
  EXPECT_EQ(Mode(base_), 0700u);
  EXPECT_EQ(Mode(key), 0600u);

  std::string certs = base_ + "/certs";
  ASSERT_EQ(mkdir(certs.c_str(), 0755), 0);
  EXPECT_EQ(RestrictToAdministrators(certs.c_str()), 1);
  // A directory keeps the owner's execute bit, 0700 and not 0600, because without it the owner
  // could not reach the entries inside.
  EXPECT_EQ(Mode(certs), 0700u);
}

TEST_F(RestrictToAdministratorsTest, MissingPathsAndLinksFail) {
  EXPECT_EQ(RestrictToAdministrators((base_ + "/missing").c_str()), 0);
  std::string outside = dir_ / "outside";
  ASSERT_TRUE(kovatest::WriteFile(outside, "x", 0644));
  ASSERT_EQ(chmod(outside.c_str(), 0644), 0);
  std::string link = base_ + "/link.pem";
  // A link left at this name would make symlink fail with EEXIST.
  unlink(link.c_str());
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  EXPECT_EQ(RestrictToAdministrators(link.c_str()), 0);
  EXPECT_EQ(Mode(outside), 0644u) << "the link's target is not changed";
  unlink(link.c_str());
  EXPECT_EQ(SetAdministratorsOnlyAcl(nullptr), 0);
}

TEST(GetAdministratorsName, RootWithItsSize) {
  char name[16];
  uint32_t capacity = sizeof name;
  ASSERT_EQ(GetAdministratorsName(name, &capacity), 1);
  EXPECT_STREQ(name, "root");
  // The size counts the terminator: four letters and a zero make 5. With a capacity of 4 the call
  // fails but still reports the 5 bytes it needs.
  EXPECT_EQ(capacity, 5u);
  capacity = 4;
  EXPECT_EQ(GetAdministratorsName(name, &capacity), 0);
  EXPECT_EQ(capacity, 5u);
}

}  // namespace
