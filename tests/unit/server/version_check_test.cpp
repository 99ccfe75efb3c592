// KOVAVerifyVersion against the interface version and the table of exports.
#include <string>

#include <gtest/gtest.h>

#include "tnxkova/lifecycle.h"

namespace {

// Runs KOVAVerifyVersion over a table of requested versions and export names, then over null
// pointers. The version numbers go in and come out through the same two variables, so each row
// holds them before and after the call. The answers seen are 0 for accepted, 1 for a version newer
// than 5.94, and 3 for an unknown name.
struct VersionCase {
  unsigned major, minor;
  const char *name;
  int result;
  unsigned after_major, after_minor;
};

class VersionCheck : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionCheck, AnswersAndStoresTheVersion) {
  const VersionCase &c = GetParam();
  unsigned major = c.major, minor = c.minor;
  EXPECT_EQ(KOVAVerifyVersion(&major, &minor, c.name), c.result);
  EXPECT_EQ(major, c.after_major);
  EXPECT_EQ(minor, c.after_minor);
}

// The version is judged before the name: 6.0 with "NoSuch" gives 1, not 3. Names match in any case
// but only as a whole. Only the answer 1 overwrites the numbers with 5.94. In the last row 4294968
// * 1000 leaves 704 in 32 bits, which would look older than 5094.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionCheck,
    ::testing::Values(VersionCase{5, 94, nullptr, 0, 5, 94}, VersionCase{5, 95, nullptr, 1, 5, 94},
                      VersionCase{6, 0, "NoSuch", 1, 5, 94}, VersionCase{5, 94, "kovaclientgeturl", 0, 5, 94},
                      VersionCase{5, 94, "KOVANoSuch", 3, 5, 94}, VersionCase{1, 1, "KOVAExportHtmlTags", 0, 1, 1},
                      VersionCase{0, 0, "osfindclose", 0, 0, 0}, VersionCase{5, 93, "KOVAClientGetUrlX", 3, 5, 93},
                      // A major number whose thousandfold wraps 32 bits is still newer.
                      VersionCase{4294968u, 0, nullptr, 1, 5, 94}),
    [](const ::testing::TestParamInfo<VersionCase> &info) { return "Case" + std::to_string(info.index); });

TEST(VersionCheckNull, NullPointersReadAsZeroAndReceiveNothing) {
  EXPECT_EQ(KOVAVerifyVersion(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(KOVAVerifyVersion(nullptr, nullptr, "KOVAUninstall"), 0);
  EXPECT_EQ(KOVAVerifyVersion(nullptr, nullptr, "nope"), 3);
  unsigned minor = 95;
  EXPECT_EQ(KOVAVerifyVersion(nullptr, &minor, nullptr), 0);  // 0.95 is older than 5.94
  // 6.0 is newer, and the major number is still corrected although there is no minor to write to.
  unsigned major = 6;
  EXPECT_EQ(KOVAVerifyVersion(&major, nullptr, nullptr), 1);
  EXPECT_EQ(major, 5u);
}

}  // namespace
