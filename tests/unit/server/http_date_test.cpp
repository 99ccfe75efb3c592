// HTTP and display dates: fixed English names whatever the locale.
#include "server/http_date.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// The text is copied out of the local buffer into the returned string, so the comparisons below
// work on characters and nothing points at the buffer once it is gone.
std::string Http(time_t t) {
  char buffer[64];
  return FormatHttpDate(t, buffer, sizeof buffer);
}

TEST(HttpDate, KnownInstants) {
  struct Case {
    time_t time;
    const char *text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
  };
  for (const Case &c : cases) EXPECT_EQ(Http(c.time), c.text) << c.time;
}

TEST(HttpDate, KeepsAtMostSizeLessTwo) {
  char buffer[12];
  // The buffer holds no NUL beforehand, so the comparison passes only if the function ends the
  // text itself. Of size 12 it keeps 10 characters, "Thu, 01 Ja".
  memset(buffer, 'x', sizeof buffer);
  FormatHttpDate(0, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "Thu, 01 Ja");
}

TEST(HttpDate, NowIsAnHttpDate) {
  char buffer[64];
  std::string now = FormatHttpDateNow(buffer, sizeof buffer);
  // This has to be an assert: substr(25) throws on a string shorter than 25.
  ASSERT_EQ(now.size(), 29u);
  EXPECT_EQ(now.substr(25), " GMT");
}

TEST(HttpDate, IgnoresTheLocale) {
  const char *candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
  const char *chosen = nullptr;
  for (const char *name : candidates) {
    if (setlocale(LC_ALL, name) != nullptr) {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) setlocale(LC_ALL, "");
  EXPECT_EQ(Http(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  char buffer[64];
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_STREQ(FormatDisplayDate(0, buffer, sizeof buffer), "January 01, 1970 12:00:00 AM");
  // The locale belongs to the whole process, so it is put back before the skip below returns from
  // the test.
  setlocale(LC_ALL, "C");
  if (chosen == nullptr) GTEST_SKIP() << "no non-English locale installed; checked under the environment's";
}

// Hours 0 and 12 both show as 12, told apart by AM and PM; 13 * 3600 + 61 is 13:01:01 and shows as
// 01:01:01 PM.
TEST(DisplayDate, TwelveHourClock) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    time_t time;
    const char *text;
  } cases[] = {
      {0, "January 01, 1970 12:00:00 AM"},
      {12 * 3600, "January 01, 1970 12:00:00 PM"},
      {13 * 3600 + 61, "January 01, 1970 01:01:01 PM"},
      {784111777, "November 06, 1994 08:49:37 AM"},
  };
  char buffer[64];
  for (const Case &c : cases) EXPECT_STREQ(FormatDisplayDate(c.time, buffer, sizeof buffer), c.text);
}

}  // namespace
