// Threads and sleep: detached POSIX threads with a stack size, nanosleep.
#include "foundation/os_thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>

#include "foundation/debug.h"

namespace {

// A TLS handshake or a nested template overflows small stacks; the kernel reserves the
// stack lazily, so only the pages a thread touches cost memory.
constexpr size_t kMinimumStack = 1024 * 1024;

// OSStartThread allocates this record, and the new thread owns it from the moment pthread_create
// succeeds. The starter must not touch it after that, because RunThread may already have freed it.
struct ThreadStart {
  OSThreadEntry entry;
  void *argument;
  // Linux takes thread names of at most 15 characters plus the terminator and refuses longer ones,
  // so names are cut to fit.
  char name[16];
};

// Not noexcept: pthread_exit unwinds through here.
void *RunThread(void *raw) {
  // Copied and freed before the entry runs, because an entry that leaves through OSEndThread never
  // comes back here to clean up.
  ThreadStart start = *static_cast<ThreadStart *>(raw);
  delete static_cast<ThreadStart *>(raw);
  if (start.name[0]) pthread_setname_np(pthread_self(), start.name);
  start.entry(start.argument);
  return nullptr;
}

// Raises small requests to the minimum, then rounds up to whole pages. With 4096-byte pages,
// 1500000 becomes 367 pages, or 1503232 bytes.
size_t StackSize(unsigned int requested) {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t unit = page > 0 ? static_cast<size_t>(page) : 4096;
  size_t size = requested < kMinimumStack ? kMinimumStack : requested;
  return (size + unit - 1) / unit * unit;
}

const char *Text(const char *name) { return name ? name : ""; }

}  // namespace

extern "C" intptr_t OSStartThread(const char *name, OSThreadEntry entry, unsigned int stack_size, void *argument) {
  if (DebugCategory(DEBUG_THREADS))
    DebugOutput("StartThread '%s' %08X\n", Text(name),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(entry)));
  if (!entry) return -1;
  auto *start = new (std::nothrow) ThreadStart{entry, argument, {}};
  if (!start) return -1;
  std::strncpy(start->name, Text(name), sizeof(start->name) - 1);

  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete start;
    return -1;
  }
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  bool ready = true;
  // A stack_size of 0 keeps the platform's default and skips the minimum as well.
  if (stack_size != 0) ready = pthread_attr_setstacksize(&attributes, StackSize(stack_size)) == 0;
  pthread_t thread{};
  const bool started = ready && pthread_create(&thread, &attributes, RunThread, start) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    delete start;
    return -1;
  }
  const auto handle = static_cast<intptr_t>(thread);
  // -1 means failure to the caller, so a started thread whose id reads as 0 or -1 is reported as
  // 1.
  return handle == 0 || handle == -1 ? 1 : handle;
}

extern "C" void OSEndThread(const char *name) {
  if (DebugCategory(DEBUG_THREADS)) DebugOutput("OSEndThread '%s'\n", Text(name));
  pthread_exit(nullptr);
}

extern "C" void OSSleep(unsigned long milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  timespec rest{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep writes the unslept time back into rest, so a signal does not lengthen
  // the sleep.
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

bool IsWindowsNT(void) { return true; }

bool OSIsTimeValid(void) { return time(nullptr) >= 0; }
