// The MOF-parser entry points parse nothing: one callback with an empty state, empty
// answers, and NULL pointers skipped.
#include <cstring>

#include <gtest/gtest.h>

#include "tnxkova/mof.h"

namespace {

// Callback runs the parse accessors on the state it is handed and stores their answers in
// g_inside, which the first test checks once KOVAMofParser returns. Apart from the call count, the
// fields start at values that differ from the expected ones, so an answer that never arrives fails
// the test. Because g_inside is shared, it must be reset before each parse.
struct Inside {
  int calls = 0;
  int state = -1;
  void *object = reinterpret_cast<void *>(1);
  int error = -1;
  int header[5] = {1, 1, 1, 1, 1};
  char property[4][8] = {"x", "x", "x", "x"};
};
Inside g_inside;

int Callback(MofParseState *state) {
  ++g_inside.calls;
  g_inside.state = KOVAMofParseState(state);
  g_inside.object = KOVAMofParseGetUserObject(state);
  KOVAMofParseError(state, &g_inside.error);
  int *h = g_inside.header;
  KOVAMofParseGetHeader(state, &h[0], &h[1], &h[2], &h[3], &h[4]);
  char(*p)[8] = g_inside.property;
  KOVAMofParseGetProperty(state, p[0], p[1], p[2], p[3]);
  // Nonzero on purpose: the parser is still expected to return 0.
  return 7;
}

TEST(MofEntry, ParserCallsBackOnceWithAnEmptyState) {
  // The cast gives the braced list a single element type; a bare nullptr would break its
  // deduction.
  for (const char *source : {"class A { };", "", static_cast<const char *>(nullptr)}) {
    g_inside = Inside{};
    char error[16] = "stale";
    // A non-null user pointer, so the nullptr seen inside the callback shows it is not passed on.
    int dummy = 0;
    EXPECT_EQ(KOVAMofParser(source, error, Callback, &dummy), 0);
    EXPECT_EQ(g_inside.calls, 1);
    EXPECT_EQ(g_inside.state, 0);
    EXPECT_EQ(g_inside.object, nullptr);
    EXPECT_EQ(g_inside.error, 0);
    for (int v : g_inside.header) EXPECT_EQ(v, 0);
    for (auto &buffer : g_inside.property) EXPECT_STREQ(buffer, "");
    EXPECT_STREQ(error, "");
  }
}

TEST(MofEntry, NullPointersAreSkipped) {
  EXPECT_EQ(KOVAMofParser(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(KOVAMofParseError(nullptr, nullptr), 0);
  EXPECT_EQ(KOVAMofParseGetUserObject(nullptr), nullptr);
  EXPECT_EQ(KOVAMofParseState(nullptr), 0);
  // Gaps between the outputs: a null second pointer must not keep the third from being zeroed.
  int a = 9, c = 9;
  EXPECT_EQ(KOVAMofParseGetHeader(nullptr, &a, nullptr, &c, nullptr, nullptr), 0);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(c, 0);
  char b[4] = "zz";
  EXPECT_EQ(KOVAMofParseGetProperty(nullptr, nullptr, b, nullptr, nullptr), 0);
  EXPECT_STREQ(b, "");
  EXPECT_EQ(KOVAMofParseResetProperty(nullptr), 0);
}

}  // namespace
