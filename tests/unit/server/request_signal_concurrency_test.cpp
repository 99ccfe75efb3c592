// The serialisation wait: woken by its own signal only, re-checking on its own for
// deadlines.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server/request_serialisation.h"

namespace {

std::atomic<time_t> g_fakeNow{1000};
time_t FakeNow() { return g_fakeNow.load(); }

struct WaiterDeleter {
  void operator()(SerialisationWaiter *w) const { DeleteSerialisationWaiter(w); }
};
using Waiter = std::unique_ptr<SerialisationWaiter, WaiterDeleter>;
Waiter MakeWaiter() { return Waiter(NewSerialisationWaiter()); }

TEST(RequestSignal, NotBlockedReturnsAtOnce) {
  Waiter waiter = MakeWaiter();
  int calls = 0;
  EXPECT_FALSE(WaitWhileBlocked(waiter.get(), [&](bool first) {
    EXPECT_TRUE(first);
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

TEST(RequestSignal, ReleaseWakesTheWaiter) {
  Waiter waiter = MakeWaiter();
  std::mutex m;
  bool held = true;
  int firstCalls = 0;
  std::atomic<bool> waiting{false};
  std::thread thread([&] {
    EXPECT_TRUE(WaitWhileBlocked(waiter.get(), [&](bool first) {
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
  WakeSerialisationWaiter(waiter.get());
  thread.join();
  EXPECT_EQ(firstCalls, 1);
}

TEST(RequestSignal, DeadlinePassesWithoutAnyWake) {
  Waiter waiter = MakeWaiter();
  SetSerialisationClock(FakeNow);
  time_t deadline = SerialisationNow() + kRequestBlockSeconds;
  std::atomic<int> checks{0};
  std::thread thread([&] {
    WaitWhileBlocked(waiter.get(), [&](bool) {
      const bool blocked = SerialisationNow() <= deadline;
      ++checks;  // counted after the clock was read, so the first check saw it blocked
      return blocked;
    });
  });
  while (checks == 0) std::this_thread::yield();
  g_fakeNow = deadline + 1;  // no wake: the periodic re-check must see it
  thread.join();
  EXPECT_GE(checks.load(), 2);
  SetSerialisationClock(nullptr);
}

// A wake reaches its own waiter only: the other keeps sleeping until its 100 ms
// re-check, so it is checked far fewer times than the woken one.
TEST(RequestSignal, AWakeReachesOnlyItsOwnWaiter) {
  Waiter woken = MakeWaiter();
  Waiter other = MakeWaiter();
  std::atomic<int> wokenChecks{0}, otherChecks{0};
  std::atomic<bool> stop{false};
  auto run = [&](SerialisationWaiter *w, std::atomic<int> &checks) {
    WaitWhileBlocked(w, [&](bool) {
      ++checks;
      return !stop.load();
    });
  };
  std::thread a(run, woken.get(), std::ref(wokenChecks));
  std::thread b(run, other.get(), std::ref(otherChecks));
  while (wokenChecks == 0 || otherChecks == 0) std::this_thread::yield();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  while (std::chrono::steady_clock::now() < until) {
    WakeSerialisationWaiter(woken.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int otherSeen = otherChecks.load();
  stop = true;
  WakeSerialisationWaiter(woken.get());
  WakeSerialisationWaiter(other.get());
  a.join();
  b.join();
  EXPECT_GE(wokenChecks.load(), 20);
  EXPECT_LE(otherSeen, 3);
}

}  // namespace
