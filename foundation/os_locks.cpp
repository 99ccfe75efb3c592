// The nine numbered locks: ownerless binary semaphores in a static table that lives
// for the whole process, and their traces.
#include "foundation/os_locks.h"

#include <condition_variable>
#include <mutex>

#include "foundation/debug.h"

namespace {

struct BinarySemaphore {
  std::mutex mutex;
  std::condition_variable changed;
  bool taken = false;

  void Enter() {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [this] { return !taken; });
    taken = true;
  }
  bool Leave() {
    std::lock_guard<std::mutex> hold(mutex);
    if (!taken) return false;
    taken = false;
    changed.notify_one();
    return true;
  }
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
  Lock(index).Enter();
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
