// The lock-order check of the sanitizer builds: an inversion ends the process with both
// locks and both places; the order itself, locks held by other threads and locks left
// by another thread than the one that entered them never trip it.
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/os_locks.h"

namespace {

#ifdef KOVA_LOCK_ORDER_CHECK
constexpr bool kChecked = true;
#else
constexpr bool kChecked = false;
#endif

constexpr int kOrder[CS_LOCK_COUNT] = {CS_LISTENER, CS_TOKENS, CS_NAMEDFORM, CS_FORM, CS_SERVER,
                                       CS_FILES,    CS_CONFIG, CS_POOL,      CS_DEBUG};

// Every case runs in a child process, so that a lock left held (or a wrong end) stays
// there; the child exits 0 when the check let it through.
class LockOrderTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

struct Inversion {
  int held;
  const char *held_name;
  int entered;
  const char *entered_name;
};

void PrintTo(const Inversion &c, std::ostream *os) { *os << c.entered_name << " inside " << c.held_name; }

class LockOrderInversion : public LockOrderTest, public ::testing::WithParamInterface<Inversion> {};

TEST_P(LockOrderInversion, EndsTheProcessNamingBothLocks) {
  if (!kChecked) GTEST_SKIP() << "only the sanitizer builds check the lock order";
  const Inversion c = GetParam();
  const std::string expected = std::string(c.entered_name) + " \\(" + std::to_string(c.entered) +
                               "\\) entered at second#20 while " + c.held_name + " \\(" +
                               std::to_string(c.held) + "\\) is held, entered at first#10";
  EXPECT_DEATH(
      {
        OSCriticalSection(c.held, "first", 10);
        OSCriticalSection(c.entered, "second", 20);
        _exit(0);
      },
      expected);
}

INSTANTIATE_TEST_SUITE_P(
    LaterHeld, LockOrderInversion,
    ::testing::Values(Inversion{CS_POOL, "CS_POOL", CS_SERVER, "CS_SERVER"},
                      Inversion{CS_DEBUG, "CS_DEBUG", CS_POOL, "CS_POOL"},
                      Inversion{CS_SERVER, "CS_SERVER", CS_NAMEDFORM, "CS_NAMEDFORM"},
                      Inversion{CS_FORM, "CS_FORM", CS_TOKENS, "CS_TOKENS"},
                      Inversion{CS_CONFIG, "CS_CONFIG", CS_FILES, "CS_FILES"},
                      Inversion{CS_TOKENS, "CS_TOKENS", CS_LISTENER, "CS_LISTENER"}),
    [](const ::testing::TestParamInfo<Inversion> &info) {
      return std::string(info.param.entered_name) + "_inside_" + info.param.held_name;
    });

TEST_F(LockOrderTest, AnInversionBelowOtherHeldLocksIsFound) {
  if (!kChecked) GTEST_SKIP() << "only the sanitizer builds check the lock order";
  EXPECT_DEATH(
      {
        OSCriticalSection(CS_LISTENER, "outer", 1);
        OSCriticalSection(CS_FILES, "middle", 2);
        OSCriticalSection(CS_DEBUG, "inner", 3);
        OSEndCriticalSection(CS_DEBUG, "inner", 4);
        OSCriticalSection(CS_FORM, "late", 5);
        _exit(0);
      },
      "CS_FORM \\(7\\) entered at late#5 while CS_FILES \\(3\\) is held, entered at middle#2");
}

TEST_F(LockOrderTest, TheWholeOrderPasses) {
  EXPECT_EXIT(
      {
        for (int index : kOrder) OSCriticalSection(index, "order", index);
        for (int i = CS_LOCK_COUNT - 1; i >= 0; --i) OSEndCriticalSection(kOrder[i], "order", i);
        // Left and entered again in the other order: nothing is held any more.
        OSCriticalSection(CS_DEBUG, "again", 1);
        OSEndCriticalSection(CS_DEBUG, "again", 2);
        OSCriticalSection(CS_LISTENER, "again", 3);
        OSEndCriticalSection(CS_LISTENER, "again", 4);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LockOrderTest, ALockLeftByAnotherThreadNoLongerCounts) {
  EXPECT_EXIT(
      {
        OSCriticalSection(CS_CONFIG, "open", 1);
        std::thread([] { OSEndCriticalSection(CS_CONFIG, "close", 2); }).join();
        OSCriticalSection(CS_SERVER, "after", 3);
        OSEndCriticalSection(CS_SERVER, "after", 4);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LockOrderTest, LocksOfOtherThreadsDoNotCount) {
  EXPECT_EXIT(
      {
        // Entered by a thread that then ends without leaving it; the next thread may get
        // the same thread id and must not inherit the lock.
        std::thread([] { OSCriticalSection(CS_DEBUG, "gone", 1); }).join();
        std::thread([] {
          OSCriticalSection(CS_POOL, "fresh", 2);
          OSEndCriticalSection(CS_POOL, "fresh", 3);
        }).join();
        OSCriticalSection(CS_FORM, "main", 4);
        OSEndCriticalSection(CS_FORM, "main", 5);
        OSEndCriticalSection(CS_DEBUG, "main", 6);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LockOrderTest, APlainBuildDoesNotCheck) {
  if (kChecked) GTEST_SKIP() << "this build checks the lock order";
  EXPECT_EXIT(
      {
        OSCriticalSection(CS_POOL, "first", 1);
        OSCriticalSection(CS_SERVER, "second", 2);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
