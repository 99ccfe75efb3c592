// Threads: the argument handed over unchanged, a stack that takes what the request
// road needs, the name, OSEndThread unwinding the entry, and a failed start.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "debug_capture.h"
#include "foundation/os_thread.h"

namespace {

using kovatest::DebugCapture;
using kovatest::kMustFinish;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Starts real threads through OSStartThread and checks what they saw of their argument, stack and
// name, and how they end. Each thread fills a probe on the test's own stack and fulfils its
// promise last; the test waits on the future before it reads the probe or lets it go out of scope.
// The case of a failed start runs in a forked child, because it limits the address space of the
// whole process. This flag skips that case under a sanitizer.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct StackProbe {
  std::promise<void> done;
  const void *seen = nullptr;
  long sum = -1;
  size_t stack = 0;
  char name[32] = {};
};

void ProbeEntry(void *argument) {
  auto *probe = static_cast<StackProbe *>(argument);
  probe->seen = argument;
  // Volatile makes the compiler carry out every write, so all 48 KiB of stack are really touched.
  volatile char big[48 * 1024];
  for (size_t i = 0; i < sizeof(big); ++i) big[i] = static_cast<char>(i & 0x7F);
  long sum = 0;
  for (size_t i = 0; i < sizeof(big); i += 4096) sum += big[i];
  probe->sum = sum;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &probe->stack);
    pthread_attr_destroy(&attributes);
  }
  pthread_getname_np(pthread_self(), probe->name, sizeof(probe->name));
  // Must stay the last use of the probe: it publishes the writes above to the waiting test, which
  // may then destroy the probe.
  probe->done.set_value();
}

TEST(OSThreads, SmallStackRequestStillHoldsA48KiBArray) {
  StackProbe probe;
  auto done = probe.done.get_future();
  const intptr_t handle = OSStartThread("KOVARequest", ProbeEntry, 65536, &probe);
  ASSERT_NE(handle, -1);
  EXPECT_NE(handle, 0);
  ASSERT_EQ(done.wait_for(kMustFinish), std::future_status::ready);
  EXPECT_EQ(probe.seen, &probe);
  long expected = 0;
  // The twelve sampled indexes are multiples of 4096, whose low seven bits are zero, so the sum is
  // 0. The probe starts at -1 so that a thread that never added anything is noticed.
  for (size_t i = 0; i < 48 * 1024; i += 4096) expected += static_cast<long>(i & 0x7F);
  EXPECT_EQ(probe.sum, expected);
  // The request was 65536 bytes, so small requests must be raised to at least 1 MiB.
  EXPECT_GE(probe.stack, 1024u * 1024u);
  EXPECT_STREQ(probe.name, "KOVARequest");
}

TEST(OSThreads, TheSystemNameIsTheFirstFifteenCharacters) {
  StackProbe probe;
  auto done = probe.done.get_future();
  ASSERT_NE(OSStartThread("KOVAListenerThreadForPort2301", ProbeEntry, 0, &probe), -1);
  ASSERT_EQ(done.wait_for(kMustFinish), std::future_status::ready);
  // Linux keeps 16 bytes for a thread name including the final zero, so 15 of these 29 characters
  // remain.
  EXPECT_STREQ(probe.name, "KOVAListenerThr");
}

struct EndProbe {
  std::promise<void> done;
  std::atomic<bool> destroyed{false};
  std::atomic<bool> returned{false};
};

// The promise is fulfilled from the destructor, so the test wakes only once the entry is being
// left. Had OSEndThread returned, returned would already be true by then, which makes the later
// check free of a race.
struct SignalsOnDestruction {
  EndProbe *probe;
  ~SignalsOnDestruction() {
    probe->destroyed = true;
    probe->done.set_value();
  }
};

void EndingEntry(void *argument) {
  auto *probe = static_cast<EndProbe *>(argument);
  SignalsOnDestruction local{probe};
  OSEndThread("KOVAEnding");
  probe->returned = true;  // never reached
}

TEST(OSThreads, EndThreadRunsTheEntrysLocalDestructors) {
  EndProbe probe;
  auto done = probe.done.get_future();
  ASSERT_NE(OSStartThread("KOVAEnding", EndingEntry, 0, &probe), -1);
  ASSERT_EQ(done.wait_for(kMustFinish), std::future_status::ready);
  EXPECT_TRUE(probe.destroyed);
  EXPECT_FALSE(probe.returned);
}

TEST(OSThreads, NoEntryStartsNothing) { EXPECT_EQ(OSStartThread("KOVANone", nullptr, 0, nullptr), -1); }

void Idle(void *) {}

TEST(OSThreads, StartFailsWhenNoStackCanBeReserved) {
  if (kSanitized) GTEST_SKIP() << "sanitizer runtimes need address space of their own";
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Room for small allocations, none for a 16 MiB stack (larger than any stack the
    // C library may keep cached from earlier threads).
    long pages = 0;
    // The first number in statm is the total virtual size in pages, the same quantity RLIMIT_AS
    // limits.
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm || fscanf(statm, "%ld", &pages) != 1) _exit(2);
    fclose(statm);
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    // The limit is the present size plus 2 MiB. With 50000 pages of 4096 bytes that is 204800000 +
    // 2097152 bytes, too little for a further 16 MiB stack.
    limit.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + 2 * 1024 * 1024;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    _exit(OSStartThread("KOVANoRoom", Idle, 16 * 1024 * 1024, nullptr) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a thread started anyway; 2: the limit could not be set";
}

TEST(OSThreads, ThreadsCategoryTracesStartAndEnd) {
  DebugCapture capture(DEBUG_THREADS);
  KOVA_REQUIRE_DEBUG(capture);
  EndProbe probe;
  auto done = probe.done.get_future();
  ASSERT_NE(OSStartThread("KOVAEnding", EndingEntry, 0, &probe), -1);
  ASSERT_EQ(done.wait_for(kMustFinish), std::future_status::ready);
  char entry[16];
  // The trace shows only the low 32 bits of the entry's address, so 0x55AB12345678 is expected as
  // 12345678.
  snprintf(entry, sizeof entry, "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(&EndingEntry)));
  EXPECT_TRUE(capture.Contains(std::string("StartThread 'KOVAEnding' ") + entry + "\n")) << capture.Text();
  // The future becomes ready in a destructor, which does not tell whether the end line has been
  // written yet, so the text is polled.
  EXPECT_TRUE(kovatest::Eventually([&] { return capture.Contains("OSEndThread 'KOVAEnding'\n"); }));
}

TEST(OSProcess, ChecksOfStartUpHold) {
  EXPECT_TRUE(IsWindowsNT());
  EXPECT_TRUE(OSIsTimeValid());
}

}  // namespace
