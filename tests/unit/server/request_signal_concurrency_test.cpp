// The serialisation wait: woken by changes, re-checking on its own for deadlines.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server/request_serialisation.h"

namespace {

WorkingSet *FakeInstance(int n) { return reinterpret_cast<WorkingSet *>(static_cast<uintptr_t>(0x1000 + n * 16)); }

std::atomic<time_t> g_fakeNow{1000};
time_t FakeNow() { return g_fakeNow.load(); }

TEST(RequestSignal, NotBlockedReturnsAtOnce) {
  int calls = 0;
  EXPECT_FALSE(WaitWhileBlocked(FakeInstance(1), [&](bool first) {
    EXPECT_TRUE(first);
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

TEST(RequestSignal, ReleaseWakesTheWaiter) {
  WorkingSet *ws = FakeInstance(2);
  std::mutex m;
  bool held = true;
  int firstCalls = 0;
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    EXPECT_TRUE(WaitWhileBlocked(ws, [&](bool first) {
      std::lock_guard<std::mutex> lock(m);
      if (first) ++firstCalls;
      waiting = true;
      return held;
    }));
  });
  while (!waiting) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> lock(m);
    held = false;
  }
  NotifyActiveRequestsChanged(ws);
  waiter.join();
  EXPECT_EQ(firstCalls, 1);
}

TEST(RequestSignal, DeadlinePassesWithoutAnyChange) {
  WorkingSet *ws = FakeInstance(3);
  SetSerialisationClock(FakeNow);
  time_t deadline = SerialisationNow() + kRequestBlockSeconds;
  std::atomic<int> checks{0};
  std::thread waiter([&] {
    WaitWhileBlocked(ws, [&](bool) {
      const bool blocked = SerialisationNow() <= deadline;
      ++checks;  // counted after the clock was read, so the first check saw it blocked
      return blocked;
    });
  });
  while (checks == 0) std::this_thread::yield();
  g_fakeNow = deadline + 1;  // no notification: the periodic re-check must see it
  waiter.join();
  EXPECT_GE(checks.load(), 2);
  SetSerialisationClock(nullptr);
}

TEST(RequestSignal, GenerationCountsChangesPerInstance) {
  WorkingSet *a = FakeInstance(4);
  WorkingSet *b = FakeInstance(5);
  unsigned long a0 = ActiveRequestsGeneration(a);
  unsigned long b0 = ActiveRequestsGeneration(b);
  NotifyActiveRequestsChanged(a);
  NotifyActiveRequestsChanged(a);
  EXPECT_EQ(ActiveRequestsGeneration(a), a0 + 2);
  EXPECT_EQ(ActiveRequestsGeneration(b), b0);
}

}  // namespace
