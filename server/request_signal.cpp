// The per-instance change signal behind the serialisation wait: a generation count
// and a condition variable for each instance, kept in a process-wide table keyed by
// the instance (instances are few and the entries tiny, so they are never removed;
// a new instance at an old address inherits a count that only ever grows, which is
// harmless since waiters compare for change).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "server/request_serialisation.h"

namespace {

struct ChangeSignal {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned long generation = 0;
};

std::mutex g_tableMutex;
std::map<const WorkingSet *, std::unique_ptr<ChangeSignal>> g_signals;

ChangeSignal &SignalOf(const WorkingSet *ws) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  auto &slot = g_signals[ws];
  if (!slot) slot = std::make_unique<ChangeSignal>();
  return *slot;
}

time_t SystemNow() { return ::time(nullptr); }

std::atomic<SerialisationClock> g_clock{SystemNow};

}  // namespace

void SetSerialisationClock(SerialisationClock clock) { g_clock.store(clock != nullptr ? clock : SystemNow); }

time_t SerialisationNow() { return g_clock.load()(); }

void NotifyActiveRequestsChanged(WorkingSet *ws) {
  ChangeSignal &signal = SignalOf(ws);
  {
    std::lock_guard<std::mutex> lock(signal.mutex);
    ++signal.generation;
  }
  signal.changed.notify_all();
}

unsigned long ActiveRequestsGeneration(WorkingSet *ws) {
  ChangeSignal &signal = SignalOf(ws);
  std::lock_guard<std::mutex> lock(signal.mutex);
  return signal.generation;
}

bool WaitWhileBlocked(WorkingSet *ws, const std::function<bool(bool first)> &check) {
  ChangeSignal &signal = SignalOf(ws);
  bool first = true;
  bool everBlocked = false;
  for (;;) {
    // The count is read before the check, so a change between the check and the wait
    // ends the wait at once instead of being missed.
    unsigned long seen;
    {
      std::lock_guard<std::mutex> lock(signal.mutex);
      seen = signal.generation;
    }
    if (!check(first)) return everBlocked;
    first = false;
    everBlocked = true;
    std::unique_lock<std::mutex> lock(signal.mutex);
    // The 100 ms bound lets a deadline on the clock pass without any change.
    signal.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return signal.generation != seen; });
  }
}
