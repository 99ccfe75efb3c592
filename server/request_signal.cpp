// The per-waiter signal behind the serialisation wait: each waiting request sleeps on a
// signal of its own, which only the request it waits on raises when it stops blocking,
// so a change wakes only the request that may proceed.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "server/request_serialisation.h"

struct SerialisationWaiter {
  std::mutex mutex;
  std::condition_variable woken;
  bool signalled = false;
};

namespace {

time_t SystemNow() { return ::time(nullptr); }

std::atomic<SerialisationClock> g_clock{SystemNow};

}  // namespace

void SetSerialisationClock(SerialisationClock clock) { g_clock.store(clock != nullptr ? clock : SystemNow); }

time_t SerialisationNow() { return g_clock.load()(); }

SerialisationWaiter *NewSerialisationWaiter() { return new SerialisationWaiter; }

void DeleteSerialisationWaiter(SerialisationWaiter *waiter) { delete waiter; }

void WakeSerialisationWaiter(SerialisationWaiter *waiter) {
  if (waiter == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(waiter->mutex);
    waiter->signalled = true;
  }
  waiter->woken.notify_one();
}

bool WaitWhileBlocked(SerialisationWaiter *waiter, const std::function<bool(bool first)> &check) {
  bool first = true;
  bool everBlocked = false;
  for (;;) {
    // Cleared before the check: a wake that comes after the check has named the
    // request it waits on ends the wait at once instead of being missed.
    {
      std::lock_guard<std::mutex> lock(waiter->mutex);
      waiter->signalled = false;
    }
    if (!check(first)) return everBlocked;
    first = false;
    everBlocked = true;
    std::unique_lock<std::mutex> lock(waiter->mutex);
    // The 100 ms bound lets a deadline on the clock pass without any wake.
    waiter->woken.wait_for(lock, std::chrono::milliseconds(100), [&] { return waiter->signalled; });
  }
}
