// The cache of parked request threads: a small list of idle threads, each waiting on a
// signal of its own for its next connection, and leaving after some idle seconds.
#include "server/request_thread_cache.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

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

std::mutex g_mutex;
std::condition_variable g_left;
std::vector<Worker *> g_parked;
int g_workers = 0;       // threads of the cache alive
bool g_stopping = false;  // parked threads leave and no thread parks

void WorkerMain(void *argument) {
  auto *self = static_cast<Worker *>(argument);
  std::unique_lock<std::mutex> lock(g_mutex);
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
    if (g_stopping || g_parked.size() >= kMostParked) break;
    g_parked.push_back(self);
    const bool given = self->wake.wait_for(lock, kParkTime, [&] { return self->entry != nullptr || g_stopping; });
    if (self->entry != nullptr) continue;
    (void)given;
    std::erase(g_parked, self);
    break;
  }
  --g_workers;
  g_left.notify_all();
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
}

intptr_t TnxKovaStartRequestThread(const char *name, void (*entry)(void *), unsigned stackSize, void *argument) {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_stopping = false;
  for (auto it = g_parked.rbegin(); it != g_parked.rend(); ++it) {
    Worker *worker = *it;
    if (worker->stackSize != stackSize) continue;
    g_parked.erase(std::next(it).base());
    worker->entry = entry;
    worker->argument = argument;
    worker->wake.notify_one();
    return worker->handle;
  }
  auto *worker = new Worker;
  worker->stackSize = stackSize;
  ++g_workers;
  lock.unlock();
  const intptr_t handle = OSStartThread(name, WorkerMain, stackSize, worker);
  lock.lock();
  if (handle == -1 || handle == 0) {
    --g_workers;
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
  std::unique_lock<std::mutex> lock(g_mutex);
  g_stopping = true;
  for (Worker *worker : g_parked) worker->wake.notify_one();
  g_parked.clear();
  g_left.wait_for(lock, std::chrono::seconds(1), [] { return g_workers == 0; });
}

int TnxKovaParkedThreadCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<int>(g_parked.size());
}
