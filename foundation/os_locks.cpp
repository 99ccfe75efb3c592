// The nine numbered locks: ownerless binary semaphores in a static table that lives
// for the whole process, and their traces. The sanitizer builds add the lock-order
// check: entering a lock that comes before one the thread already holds ends the
// process with both places.
#include "foundation/os_locks.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "foundation/debug.h"

#ifdef KOVA_LOCK_ORDER_CHECK
#include <sanitizer/common_interface_defs.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#endif

namespace {

#ifdef KOVA_LOCK_ORDER_CHECK
// Who entered a lock and where. It is kept with the lock, not with the thread: the locks
// have no owner, so the thread that leaves one may not be the one that entered it, and
// the record must go with that release. A thread's held locks are the locks whose
// record names it.
struct HolderRecord {
  unsigned long thread = 0;  // 0: free
  const char *label = nullptr;
  int line = 0;
};

// A serial number per thread, never reused: a new thread that happens to get the id of
// one that ended while holding a lock must not inherit that lock.
unsigned long ThisThreadSerial() {
  static std::atomic<unsigned long> next{1};
  thread_local const unsigned long serial = next.fetch_add(1, std::memory_order_relaxed);
  return serial;
}
#endif

// The state word carries the lock: 0 free, 1 taken, 2 taken and a thread may sleep on it.
// Entering takes a free lock with one atomic exchange, after a short spin; only a lock
// still taken puts the thread to sleep on the condition variable, and only a release
// that may have a sleeper takes the mutex to wake one, so a handoff costs no convoy of
// wake-ups. The mutex also orders the lock-order records of the sanitizer builds.
struct BinarySemaphore {
  std::atomic<int> state{0};
  std::mutex mutex;
  std::condition_variable changed;
#ifdef KOVA_LOCK_ORDER_CHECK
  HolderRecord holder;
#endif
  void Enter([[maybe_unused]] const char *label, [[maybe_unused]] int line) {
    bool taken = false;
    for (int spin = 0; spin < 100 && !taken; ++spin) {
      int expected = 0;
      taken = state.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
      if (!taken) __builtin_ia32_pause();
    }
    if (!taken) {
      std::unique_lock<std::mutex> hold(mutex);
      while (state.exchange(2, std::memory_order_acquire) != 0) changed.wait(hold);
    }
#ifdef KOVA_LOCK_ORDER_CHECK
    std::lock_guard<std::mutex> record(mutex);
    holder = {ThisThreadSerial(), label, line};
#endif
  }
  bool Leave() {
#ifdef KOVA_LOCK_ORDER_CHECK
    std::lock_guard<std::mutex> record(mutex);
    if (state.load(std::memory_order_relaxed) == 0) return false;
    holder = {};
    if (state.exchange(0, std::memory_order_release) == 2) changed.notify_one();
    return true;
#else
    int seen = state.load(std::memory_order_relaxed);
    do {
      if (seen == 0) return false;
    } while (!state.compare_exchange_weak(seen, 0, std::memory_order_release, std::memory_order_relaxed));
    if (seen == 2) {
      // Taken under the mutex, so a sleeper between its look at the word and its wait
      // cannot miss this.
      std::lock_guard<std::mutex> hold(mutex);
      changed.notify_one();
    }
    return true;
#endif
  }
#ifdef KOVA_LOCK_ORDER_CHECK
  HolderRecord Holder() {
    std::lock_guard<std::mutex> hold(mutex);
    return holder;
  }
#endif
};

// Made on first use (usable from load on) and never destroyed, so threads still running
// while the process exits can keep using it.
BinarySemaphore &Lock(int index) {
  static BinarySemaphore *const table = new BinarySemaphore[CS_LOCK_COUNT];
  return table[index];
}

const char *Text(const char *label) { return label ? label : ""; }

bool IsValidIndex(int index) { return index >= 0 && index < CS_LOCK_COUNT; }

// CS_POOL, CS_DEBUG and CS_FORM are taken on every allocation, trace and page write:
// tracing them would drown everything else.
bool IsTracedIndex(int index) { return index != CS_POOL && index != CS_DEBUG && index != CS_FORM; }

// Lock traces never enter CS_DEBUG: the tracer may itself be inside a lock.
bool TracingThreads() { return DebugCategory(DEBUG_THREADS) != 0; }

#ifdef KOVA_LOCK_ORDER_CHECK
// The order, outer first, as indices.
constexpr int kLockOrder[CS_LOCK_COUNT] = {CS_LISTENER, CS_TOKENS, CS_NAMEDFORM, CS_FORM, CS_SERVER,
                                           CS_FILES,    CS_CONFIG, CS_POOL,      CS_DEBUG};

const char *const kLockNames[CS_LOCK_COUNT] = {"CS_POOL",   "CS_DEBUG",  "CS_SERVER",
                                               "CS_FILES",  "CS_CONFIG", "CS_LISTENER",
                                               "CS_TOKENS", "CS_FORM",   "CS_NAMEDFORM"};

int OrderPosition(int index) {
  for (int position = 0; position < CS_LOCK_COUNT; ++position)
    if (kLockOrder[position] == index) return position;
  return CS_LOCK_COUNT;
}

// Runs before the wait, so an inversion is reported instead of deadlocking some day.
// Only the locks later in the order can be wrong to hold; a thread holding one has
// nobody else writing its record but a releasing thread, which the lock's own mutex
// keeps apart.
void CheckLockOrder(int index, const char *label, int line) {
  const unsigned long self = ThisThreadSerial();
  for (int position = OrderPosition(index) + 1; position < CS_LOCK_COUNT; ++position) {
    const int later = kLockOrder[position];
    const HolderRecord held = Lock(later).Holder();
    if (held.thread != self) continue;
    std::fprintf(stderr,
                 "lock order: %s (%d) entered at %s#%d while %s (%d) is held, entered at %s#%d\n",
                 kLockNames[index], index, Text(label), line, kLockNames[later], later,
                 Text(held.label), held.line);
    __sanitizer_print_stack_trace();
    std::fflush(stderr);
    std::abort();
  }
}
#endif

}  // namespace

void OSInitializeCriticalSections(const char *label, int line) {
  if (!TracingThreads()) return;
  for (int index = 0; index < CS_LOCK_COUNT; ++index)
    DebugOutputUnlocked("OSInitializeCriticalSections %d %s#%d\n", index, Text(label), line);
}

void OSReleaseCriticalSections(const char *label, int line) {
  if (!TracingThreads()) return;
  for (int index = 0; index < CS_LOCK_COUNT; ++index)
    DebugOutputUnlocked("OSReleaseCriticalSections %d %s#%d\n", index, Text(label), line);
}

void OSCriticalSection(int index, const char *label, int line) {
  if (!IsValidIndex(index)) {
    DebugOutputUnlocked("OSCriticalSection %d %s#%d invalid\n", index, Text(label), line);
    return;
  }
  if (IsTracedIndex(index) && TracingThreads())
    DebugOutputUnlocked("OSCriticalSection %d %s#%d\n", index, Text(label), line);
#ifdef KOVA_LOCK_ORDER_CHECK
  CheckLockOrder(index, label, line);
#endif
  Lock(index).Enter(label, line);
}

void OSEndCriticalSection(int index, const char *label, int line) {
  if (!IsValidIndex(index)) {
    DebugOutputUnlocked("OSEndCriticalSection %d %s#%d invalid\n", index, Text(label), line);
    return;
  }
  if (IsTracedIndex(index) && TracingThreads())
    DebugOutputUnlocked("OSEndCriticalSection %d %s#%d\n", index, Text(label), line);
  Lock(index).Leave();
}
