// Semaphore events: at most one signal held, null handles ignored, and a close that
// wakes its waiters and leaves the event to the last of them.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "debug_capture.h"
#include "foundation/os_events.h"

namespace {

using kovatest::DebugCapture;
using kovatest::Eventually;
using kovatest::FinishesInTime;
using kovatest::StaysFalse;

TEST(SemaphoreEvents, ASecondSignalIsRefusedAndOnlyOneWaitPasses) {
  OSSemaphoreEvent *event = OSCreateSemaphoreEvent(0, 0, "test", 1);
  ASSERT_NE(event, nullptr);
  // The new event holds no signal, so the first one is stored. The next is refused while that one
  // is still held, and the wait after it uses it up.
  EXPECT_TRUE(OSSignalSemaphoreEvent(event, "test", 2));
  EXPECT_FALSE(OSSignalSemaphoreEvent(event, "test", 3));
  EXPECT_TRUE(FinishesInTime([event] { OSWaitForSemaphoreEvent(event, "test", 4); }));

  std::atomic<bool> passed{false};
  // No signal is left for this thread, so it blocks until the signal further down; join before
  // that signal would never return.
  std::thread second([&] {
    OSWaitForSemaphoreEvent(event, "test", 5);
    passed = true;
  });
  EXPECT_TRUE(StaysFalse(passed)) << "the second wait must wait for the next signal";
  EXPECT_TRUE(OSSignalSemaphoreEvent(event, "test", 6));
  second.join();
  EXPECT_TRUE(passed);
  OSCloseSemaphoreEvent(&event, "test", 7);
}

TEST(SemaphoreEvents, NullEventsDoNothingAndCloseClearsTheVariable) {
  EXPECT_FALSE(OSSignalSemaphoreEvent(nullptr, "test", 1));
  EXPECT_TRUE(FinishesInTime([] { OSWaitForSemaphoreEvent(nullptr, "test", 2); }));
  // Close takes the address of the caller's variable, so there are two null cases: no variable at
  // all, and a variable that holds no event.
  OSCloseSemaphoreEvent(nullptr, "test", 3);
  OSSemaphoreEvent *none = nullptr;
  OSCloseSemaphoreEvent(&none, "test", 4);
  EXPECT_EQ(none, nullptr);

  OSSemaphoreEvent *event = OSCreateSemaphoreEvent(0, 0, "test", 5);
  ASSERT_NE(event, nullptr);
  OSCloseSemaphoreEvent(&event, "test", 6);
  // Clearing the variable means that a later call through it meets the null handling above and not
  // a closed event.
  EXPECT_EQ(event, nullptr);
}

TEST(SemaphoreEvents, EachEventHasItsOwnId) {
  OSSemaphoreEvent *a = OSCreateSemaphoreEvent(0, 0, "test", 1);
  OSSemaphoreEvent *b = OSCreateSemaphoreEvent(0, 0, "test", 2);
  // Both events are open at the same time here, so their ids must differ from each other as well
  // as from zero.
  EXPECT_NE(OSSemaphoreEventId(a), 0u);
  EXPECT_NE(OSSemaphoreEventId(a), OSSemaphoreEventId(b));
  OSCloseSemaphoreEvent(&a, "test", 3);
  OSCloseSemaphoreEvent(&b, "test", 4);
}

// The shutdown case: the host waits on the event while shutdown closes it.
TEST(SemaphoreEvents, CloseWakesEveryWaiterAndTheLastFreesIt) {
  constexpr int kWaiters = 3;
  OSSemaphoreEvent *event = OSCreateSemaphoreEvent(0, 0, "test", 1);
  ASSERT_NE(event, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // Each waiter captures the pointer by value. Close sets the variable to null, so a capture by
    // reference would race with it and could wait on nothing.
    waiters.emplace_back([event, &woken] {
      OSWaitForSemaphoreEvent(event, "test", 2);
      ++woken;
    });
  }
  // Close may come only when all three threads are counted as waiting. A thread that arrived later
  // could touch an event the last waiter had already freed.
  ASSERT_TRUE(Eventually([event] { return OSSemaphoreEventWaiters(event) == kWaiters; }));
  OSCloseSemaphoreEvent(&event, "test", 3);
  EXPECT_EQ(event, nullptr);
  for (auto &waiter : waiters) waiter.join();
  // Nobody signals this event, so each of the three wakeups comes from the close.
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(SemaphoreEvents, SignalAndWaitAcrossThreadsHandEveryItemOver) {
  constexpr int kItems = 2000;
  // The two events pass one slot back and forth: ready says that it is filled, taken that it has
  // been read. In the first round slot becomes 1, ready is signalled, the consumer adds 1 to sum
  // and signals taken.
  OSSemaphoreEvent *ready = OSCreateSemaphoreEvent(0, 0, "test", 1);
  OSSemaphoreEvent *taken = OSCreateSemaphoreEvent(0, 0, "test", 2);
  int slot = 0;  // plain: the events order the accesses
  long sum = 0;
  std::thread consumer([&] {
    for (int i = 0; i < kItems; ++i) {
      OSWaitForSemaphoreEvent(ready, "test", 3);
      sum += slot;
      OSSignalSemaphoreEvent(taken, "test", 4);
    }
  });
  for (int i = 1; i <= kItems; ++i) {
    slot = i;
    OSSignalSemaphoreEvent(ready, "test", 5);
    // Without this wait the next write to slot would race with the read, and a second signal on
    // ready could be refused and lost, leaving the consumer one item short and blocked.
    OSWaitForSemaphoreEvent(taken, "test", 6);
  }
  consumer.join();
  // For 2000 items the sum is 2000 * 2001 / 2 = 2001000; an item skipped or read twice would
  // change it.
  EXPECT_EQ(sum, static_cast<long>(kItems) * (kItems + 1) / 2);
  OSCloseSemaphoreEvent(&ready, "test", 7);
  OSCloseSemaphoreEvent(&taken, "test", 8);
}

TEST(SemaphoreEvents, ThreadsCategoryTracesEachStep) {
  // The capture must exist before the event does, or the line of the create call would be missed.
  DebugCapture capture(DEBUG_THREADS);
  KOVA_REQUIRE_DEBUG(capture);
  OSSemaphoreEvent *event = OSCreateSemaphoreEvent(0, 0, "evt", 1);
  char id[16];
  // The trace prints the id as eight hex digits in capitals. The text is built while the event is
  // open, because close sets the variable to null.
  snprintf(id, sizeof id, "%08X", OSSemaphoreEventId(event));
  OSSignalSemaphoreEvent(event, "evt", 2);
  OSWaitForSemaphoreEvent(event, "evt", 3);
  OSCloseSemaphoreEvent(&event, "evt", 4);
  const std::string quoted = std::string("'") + id + "' ";
  EXPECT_TRUE(capture.Contains("OSCreateSemaphoreEvent " + quoted + "evt#1\n")) << capture.Text();
  EXPECT_TRUE(capture.Contains("OSSignalSemaphoreEvent " + quoted + "evt#2\n"));
  EXPECT_TRUE(capture.Contains("OSWaitForSemaphoreEvent " + quoted + "evt#3 waiting...\n"));
  // The wait writes both lines even though the signal was already there and it had no need to
  // block.
  EXPECT_TRUE(capture.Contains("OSWaitForSemaphoreEvent " + quoted + "evt#3 continue...\n"));
  EXPECT_TRUE(capture.Contains("OSCloseSemaphoreEvent " + quoted + "evt#4\n"));
}

}  // namespace
