// The cache of parked request threads: a small list of idle threads, each waiting on a
// signal of its own for its next connection, and leaving after some idle seconds.
#include "server/request_thread_cache.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <openssl/crypto.h>

#include "foundation/foundation.h"
#include "server/connection_limits.h"
#include "server/send_layer.h"

namespace {

constexpr const char kThreadName[] = "HTTPRequestThread";
// At most this many parked threads, each for at most this long.
constexpr size_t kMostParked = 64;
constexpr auto kParkTime = std::chrono::seconds(5);

struct Worker {
  std::condition_variable wake;
  void (*entry)(void *) = nullptr;
  void *argument = nullptr;
  unsigned stackSize = 0;
  intptr_t handle = 0;
};

// Made on first use and never destroyed: parked threads may still use it while the
// process exits.
struct Cache {
  std::mutex mutex;
  std::condition_variable left;
  std::vector<Worker *> parked;
  int workers = 0;        // threads of the cache alive
  bool stopping = false;  // parked threads leave and no thread parks
};
Cache &TheCache() {
  static Cache *const cache = new Cache;
  return *cache;
}

void WorkerMain(void *argument) {
  auto *self = static_cast<Worker *>(argument);
  Cache &c = TheCache();
  std::unique_lock<std::mutex> lock(c.mutex);
  for (;;) {
    // The handle is known once the starter has stored it; the job is given with it.
    while (self->entry == nullptr) self->wake.wait(lock);
    void (*entry)(void *) = self->entry;
    void *job = self->argument;
    lock.unlock();
    entry(job);
    TnxKovaResetRequestThreadState();
    lock.lock();
    self->entry = nullptr;
    self->argument = nullptr;
    if (c.stopping || c.parked.size() >= kMostParked) break;
    c.parked.push_back(self);
    self->wake.wait_for(lock, kParkTime, [&] { return self->entry != nullptr || c.stopping; });
    if (self->entry != nullptr) continue;
    std::erase(c.parked, self);
    break;
  }
  // The TLS library's state of this thread goes before the thread counts as gone: the
  // last shutdown may end the process as soon as the count reaches 0.
  lock.unlock();
  OPENSSL_thread_stop();
  lock.lock();
  --c.workers;
  c.left.notify_all();
  lock.unlock();
  delete self;
  OSEndThread(kThreadName);
}

}  // namespace

void TnxKovaResetRequestThreadState() {
  OSSetLastSocketError(0);
  const OSDeadlines none{0, 0, 0, 0};
  OSRestoreDeadlines(&none);
  OSClearTlsWaitError();
  TnxKovaResetPoolMark();
  TnxKovaForgetConnectionLimits();
  TnxKovaResetHeldSends();
  TnxKovaFinishDeferredClose();
}

intptr_t TnxKovaStartRequestThread(const char *name, void (*entry)(void *), unsigned stackSize, void *argument) {
  Cache &c = TheCache();
  std::unique_lock<std::mutex> lock(c.mutex);
  c.stopping = false;
  for (auto it = c.parked.rbegin(); it != c.parked.rend(); ++it) {
    Worker *worker = *it;
    if (worker->stackSize != stackSize) continue;
    c.parked.erase(std::next(it).base());
    worker->entry = entry;
    worker->argument = argument;
    worker->wake.notify_one();
    return worker->handle;
  }
  auto *worker = new Worker;
  worker->stackSize = stackSize;
  ++c.workers;
  lock.unlock();
  const intptr_t handle = OSStartThread(name, WorkerMain, stackSize, worker);
  lock.lock();
  if (handle == -1 || handle == 0) {
    --c.workers;
    delete worker;
    return -1;
  }
  worker->handle = handle;
  worker->entry = entry;
  worker->argument = argument;
  worker->wake.notify_one();
  return handle;
}

void TnxKovaStopParkedThreads() {
  Cache &c = TheCache();
  std::unique_lock<std::mutex> lock(c.mutex);
  c.stopping = true;
  for (Worker *worker : c.parked) worker->wake.notify_one();
  c.parked.clear();
  // A thread still alive when the process exits keeps its TLS library state, which
  // leak checkers report; a loaded machine may need a few seconds to run them all out.
  c.left.wait_for(lock, std::chrono::seconds(5), [&] { return c.workers == 0; });
}

int TnxKovaParkedThreadCount() {
  Cache &c = TheCache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return static_cast<int>(c.parked.size());
}
