// The numbered locks: ownerless, not counting releases, exclusive under load, and
// traced as the categories say.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "debug_capture.h"
#include "foundation/os_locks.h"

namespace {

using kovatest::DebugCapture;
using kovatest::FinishesInTime;
using kovatest::StaysFalse;

TEST(NumberedLocks, AnyThreadMayLeaveALock) {
  // The thread ends while it holds the lock, and a different one leaves it. A lock that belonged
  // to its thread, such as std::mutex, would not allow this.
  std::thread([] { OSCriticalSection(CS_FILES, "test", 1); }).join();
  std::thread([] { OSEndCriticalSection(CS_FILES, "test", 2); }).join();
  EXPECT_TRUE(FinishesInTime([] {
    OSCriticalSection(CS_FILES, "test", 3);
    OSEndCriticalSection(CS_FILES, "test", 4);
  }));
}

TEST(NumberedLocks, LeavingAFreeLockChangesNothing) {
  // The lock is free here. If this release were counted, it would let two holders in: the enter on
  // the next line and the second thread.
  OSEndCriticalSection(CS_CONFIG, "test", 1);
  OSCriticalSection(CS_CONFIG, "test", 2);  // passes

  std::atomic<bool> entered{false};
  std::thread second([&] {
    OSCriticalSection(CS_CONFIG, "test", 3);
    entered = true;
    OSEndCriticalSection(CS_CONFIG, "test", 4);
  });
  EXPECT_TRUE(StaysFalse(entered)) << "a refused release must not let a second holder in";
  // The second thread can enter only after this, so it must come before the join.
  OSEndCriticalSection(CS_CONFIG, "test", 5);
  second.join();
  EXPECT_TRUE(entered);
}

TEST(NumberedLocks, IncrementsUnderServerLockAddUp) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 20000;
  long total = 0;  // plain on purpose: only the lock orders the writes
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        OSCriticalSection(CS_SERVER, "test", 1);
        ++total;
        OSEndCriticalSection(CS_SERVER, "test", 2);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  // 8 threads with 20000 increments each give 160000; two threads inside at once could lose an
  // update and end below that.
  EXPECT_EQ(total, static_cast<long>(kThreads) * kIncrements);
}

TEST(NumberedLocks, StartAndReleaseLeaveTheLocksWorking) {
  // A release followed by another start must leave the locks free and usable, which the loop
  // checks by entering and leaving them one at a time.
  OSInitializeCriticalSections("test", 1);
  OSReleaseCriticalSections("test", 2);
  OSInitializeCriticalSections("test", 3);
  EXPECT_TRUE(FinishesInTime([] {
    for (int index = 0; index < CS_LOCK_COUNT; ++index) {
      OSCriticalSection(index, "test", 4);
      OSEndCriticalSection(index, "test", 5);
    }
  }));
}

class InvalidLockIndex : public ::testing::TestWithParam<int> {};

TEST_P(InvalidLockIndex, NeverBlocks) {
  const int index = GetParam();
  // Entering twice without leaving would block on a real lock. An index outside the table has no
  // lock behind it, so all four calls must return.
  EXPECT_TRUE(FinishesInTime([index] {
    OSCriticalSection(index, "test", 1);
    OSCriticalSection(index, "test", 2);
    OSEndCriticalSection(index, "test", 3);
    OSEndCriticalSection(index, "test", 4);
  }));
}

TEST_P(InvalidLockIndex, IsLoggedWithTheCategoriesOff) {
  // No category is switched on, so the lines expected below must be written regardless of the
  // categories.
  DebugCapture capture(0);
  KOVA_REQUIRE_DEBUG(capture);
  const int index = GetParam();
  OSCriticalSection(index, "test", 11);
  OSEndCriticalSection(index, "test", 12);
  const std::string n = std::to_string(index);
  EXPECT_TRUE(capture.Contains("OSCriticalSection " + n + " test#11 invalid\n")) << capture.Text();
  EXPECT_TRUE(capture.Contains("OSEndCriticalSection " + n + " test#12 invalid\n")) << capture.Text();
}

// 9 and 12 lie above the table and -1 below it, so a check of the upper bound alone would not be
// enough.
INSTANTIATE_TEST_SUITE_P(OutsideTheTable, InvalidLockIndex, ::testing::Values(9, 12, -1));

TEST(NumberedLocks, ThreadsCategoryTracesAllButPoolDebugAndForm) {
  DebugCapture capture(DEBUG_THREADS);
  KOVA_REQUIRE_DEBUG(capture);
  for (int index = 0; index < CS_LOCK_COUNT; ++index) {
    // The place numbers differ for each lock and direction, so a line found in the text belongs to
    // one call: lock 3 enters at 103 and leaves at 203.
    OSCriticalSection(index, "locktest", 100 + index);
    OSEndCriticalSection(index, "locktest", 200 + index);
  }
  const std::string text = capture.Text();
  for (int index = 0; index < CS_LOCK_COUNT; ++index) {
    const bool traced = index != CS_POOL && index != CS_DEBUG && index != CS_FORM;
    const std::string n = std::to_string(index);
    const std::string enter = "OSCriticalSection " + n + " locktest#" + std::to_string(100 + index) + "\n";
    const std::string leave = "OSEndCriticalSection " + n + " locktest#" + std::to_string(200 + index) + "\n";
    // Comparing with traced works both ways: a missing line fails for a traced lock, and an
    // unwanted line fails for the pool, debug and form locks.
    EXPECT_EQ(text.find(enter) != std::string::npos, traced) << "lock " << index;
    EXPECT_EQ(text.find(leave) != std::string::npos, traced) << "lock " << index;
  }
}

TEST(NumberedLocks, StartTracesEveryIndexUnderThreads) {
  DebugCapture capture(DEBUG_THREADS);
  KOVA_REQUIRE_DEBUG(capture);
  // Start and release each write one line per index, including the pool, debug and form locks that
  // stay silent when entered and left.
  OSInitializeCriticalSections("start", 7);
  OSReleaseCriticalSections("stop", 8);
  for (int index = 0; index < CS_LOCK_COUNT; ++index) {
    const std::string n = std::to_string(index);
    EXPECT_TRUE(capture.Contains("OSInitializeCriticalSections " + n + " start#7\n"));
    EXPECT_TRUE(capture.Contains("OSReleaseCriticalSections " + n + " stop#8\n"));
  }
}

}  // namespace
