// Semaphore events and their traces.
#include "foundation/os_events.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "foundation/debug.h"

// An event is a flag under a mutex, with a condition variable to wake waiters. Signalling sets the
// flag and wakes one thread, which clears it again on leaving the wait. The waiters count settles
// who frees the event: OSCloseSemaphoreEvent when nobody waits, otherwise the last waiter to
// leave. After a close the pointer must not be used again.
struct OSSemaphoreEvent {
  std::mutex mutex;
  std::condition_variable changed;
  bool signalled = false;
  bool closed = false;
  int waiters = 0;
  unsigned id = 0;
};

namespace {

std::atomic<unsigned> g_next_event_id{1};

const char *Text(const char *label) { return label ? label : ""; }

bool TracingThreads() { return DebugCategory(DEBUG_THREADS) != 0; }

}  // namespace

unsigned OSSemaphoreEventId(const OSSemaphoreEvent *event) { return event ? event->id : 0; }

OSSemaphoreEvent *OSCreateSemaphoreEvent(MemoryRoot, PoolGroup, const char *label, int line) {
  auto *event = new (std::nothrow) OSSemaphoreEvent;
  if (!event) return nullptr;
  event->id = g_next_event_id.fetch_add(1, std::memory_order_relaxed);
  if (TracingThreads()) DebugOutput("OSCreateSemaphoreEvent '%08X' %s#%d\n", event->id, Text(label), line);
  return event;
}

bool OSSignalSemaphoreEvent(OSSemaphoreEvent *event, const char *label, int line) {
  if (!event) return false;
  if (TracingThreads()) DebugOutput("OSSignalSemaphoreEvent '%08X' %s#%d\n", event->id, Text(label), line);
  std::lock_guard<std::mutex> hold(event->mutex);
  // Signals do not add up: two in a row before a wait release one thread, and the second call
  // returns false.
  if (event->signalled || event->closed) return false;
  event->signalled = true;
  event->changed.notify_one();
  return true;
}

void OSWaitForSemaphoreEvent(OSSemaphoreEvent *event, const char *label, int line) {
  if (!event) return;
  // The id is copied because the event may already be deleted when the closing trace is written.
  const unsigned id = event->id;
  const bool tracing = TracingThreads();
  if (tracing) DebugOutput("OSWaitForSemaphoreEvent '%08X' %s#%d waiting...\n", id, Text(label), line);
  bool last = false;
  {
    std::unique_lock<std::mutex> hold(event->mutex);
    ++event->waiters;
    // The predicate covers spurious wakeups and a signal that came before the wait, which then
    // returns without blocking.
    event->changed.wait(hold, [event] { return event->signalled || event->closed; });
    if (!event->closed) event->signalled = false;
    --event->waiters;
    last = event->closed && event->waiters == 0;
  }
  // A close found us waiting and left the event to us; nobody else holds it now.
  if (last) delete event;
  if (tracing) DebugOutput("OSWaitForSemaphoreEvent '%08X' %s#%d continue...\n", id, Text(label), line);
}

void OSCloseSemaphoreEvent(OSSemaphoreEvent **variable, const char *label, int line) {
  if (!variable || !*variable) return;
  OSSemaphoreEvent *event = *variable;
  *variable = nullptr;
  if (TracingThreads()) DebugOutput("OSCloseSemaphoreEvent '%08X' %s#%d\n", event->id, Text(label), line);
  bool free_now = false;
  {
    std::lock_guard<std::mutex> hold(event->mutex);
    event->closed = true;
    // The choice is made under the mutex and kept in a local, since a woken waiter may delete the
    // event as soon as the lock is released.
    free_now = event->waiters == 0;
    event->changed.notify_all();
  }
  if (free_now) delete event;
}

int OSSemaphoreEventWaiters(OSSemaphoreEvent *event) {
  if (!event) return 0;
  std::lock_guard<std::mutex> hold(event->mutex);
  return event->waiters;
}
