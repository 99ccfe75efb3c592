// The system's language as a page-language code, and the computer name.
#include "foundation/sysinfo.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Clears all three locale variables before and after each test, so the shell's own locale cannot
// decide an answer and no setting reaches the next test.
class Language : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(Language, LocalesMapToCodes) {
  // An empty code, as for ko_KR or pl_PL, is a different answer from ENG, which the unknown xx_YY
  // and the C and POSIX locales get.
  const std::pair<const char *, const char *> cases[] = {
      {"pt_BR", "PT"},       {"ko_KR.UTF-8", ""}, {"de_DE.UTF-8", "GER"}, {"xx_YY", "ENG"},
      {"C", "ENG"},          {"POSIX", "ENG"},    {"fr_CA", "FRE"},       {"ja_JP.eucJP", "JPN"},
      {"nb_NO", "NO"},       {"sv_SE@euro", "SE"}, {"zh_CN", ""},         {"es", "SPA"},
      {"ru_RU", ""},         {"nl_BE", "NL"},     {"da_DK", "DK"},        {"it_IT", "ITA"},
      {"fi_FI", "FI"},       {"en_GB", "ENG"},    {"pl_PL", ""},
  };
  for (const auto &[locale, code] : cases) {
    // The 1 lets setenv overwrite; without it LANG would keep the first row's locale for the whole
    // loop.
    setenv("LANG", locale, 1);
    EXPECT_STREQ(GetSystemLanguageCode(), code) << locale;
  }
  unsetenv("LANG");
  EXPECT_STREQ(GetSystemLanguageCode(), "ENG") << "unset";
}

TEST_F(Language, LcAllBeatsLcMessagesBeatsLang) {
  setenv("LANG", "de_DE", 1);
  setenv("LC_MESSAGES", "it_IT", 1);
  setenv("LC_ALL", "ja_JP", 1);
  EXPECT_STREQ(GetSystemLanguageCode(), "JPN");
  setenv("LC_ALL", "", 1);
  EXPECT_STREQ(GetSystemLanguageCode(), "ITA") << "an empty setting is skipped";
  // LC_ALL is still set but empty here, so the look-up has to pass both an empty and an unset
  // variable before it reaches LANG.
  unsetenv("LC_MESSAGES");
  EXPECT_STREQ(GetSystemLanguageCode(), "GER");
}

TEST(ComputerName, CutAtTheFirstDotAndOnlyForLargeBuffers) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string expected(host, strcspn(host, "."));
  if (expected.size() > 63) expected.resize(63);

  char name[64];
  memset(name, 'x', sizeof name);
  EXPECT_STREQ(OSGetComputerName(name, 63), "");
  EXPECT_STREQ(OSGetComputerName(name, 64), expected.c_str());
}

}  // namespace
