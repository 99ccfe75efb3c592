// The nine numbered locks: ownerless binary semaphores in a static table that lives
// for the whole process.
#include "foundation/os_locks.h"

#include <condition_variable>
#include <mutex>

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

BinarySemaphore g_locks[CS_LOCK_COUNT];

}  // namespace

void OSInitializeCriticalSections(const char *, int) {}
void OSReleaseCriticalSections(const char *, int) {}

void OSCriticalSection(int index, const char *, int) {
  if (index < 0 || index >= CS_LOCK_COUNT) return;
  g_locks[index].Enter();
}

void OSEndCriticalSection(int index, const char *, int) {
  if (index < 0 || index >= CS_LOCK_COUNT) return;
  g_locks[index].Leave();
}
