// Parked request threads: a second connection runs on the thread the first left parked,
// and finds none of the per-thread state the first left behind; other stack sizes get
// threads of their own; a stop ends every parked thread.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "dispatch_fixture.h"
#include "foundation/os_deadline.h"
#include "foundation/pool_layout.h"
#include "server/connection_limits.h"
#include "server/request_thread_cache.h"
#include "server/send_layer.h"

namespace {

using kovatest::DispatchTest;

// Filled on a request thread and read by the test. Only done is atomic and it is stored last, so
// the plain fields may be read once done was seen true. The starting values differ from what the
// tests expect of a clean thread (-1 against 0, true against false), so a field that was not
// filled fails.
struct Seen {
  std::atomic<bool> done{false};
  pthread_t thread{};
  int lastError = -1;
  int64_t receiveDeadline = -1;
  int32_t sendStall = -1;
  int tlsWaitError = -1;
  bool holdsPool = true;
  bool holdingSends = true;
  uint32_t headLimit = 0;
};

// Set in SetUp; the thread functions get one argument, the Seen, and find the working set here.
WorkingSet *g_ws = nullptr;
// A static, so the address given to TnxKovaHoldSends still names a live object after
// LeaveStateBehind returns.
int g_socket = 7;

// The first connection leaves every per-thread state of the road set.
void LeaveStateBehind(void *argument) {
  auto *seen = static_cast<Seen *>(argument);
  seen->thread = pthread_self();
  OSSetLastSocketError(10054);
  OSSetReceiveDeadline(OSMonotonicMilliseconds() + 100000, 0);
  OSSetReceiveWait(500);
  OSSetSendStall(1234);
  TnxKovaTakeConnectionLimits(g_ws);  // a copy with a head limit of 1000
  TnxKovaHoldSends(&g_socket);
  seen->done = true;
}

// Must itself run as the connection's function: these getters answer for the calling thread, so
// the test thread could not ask on its behalf.
void LookAtState(void *argument) {
  auto *seen = static_cast<Seen *>(argument);
  seen->thread = pthread_self();
  seen->lastError = OSGetLastSocketError();
  seen->receiveDeadline = OSReceiveDeadline();
  seen->sendStall = OSSendStall();
  seen->tlsWaitError = OSLastTlsWaitError();
  seen->holdsPool = pool::ThisThreadHoldsPool();
  seen->holdingSends = TnxKovaHoldingSends();
  seen->headLimit = TnxKovaConnectionLimits(g_ws).MaxRequestHead;
  seen->done = true;
}

// Polls up to 500 times, 10 ms apart, so about 5 seconds at most, with one last check after the
// final sleep. A condition that holds at once costs no sleep.
bool Eventually(const std::function<bool()> &condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class ThreadCache : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    // The tests compare the parked count with exact numbers, which threads left by an earlier test
    // would upset.
    TnxKovaStopParkedThreads();
    g_ws = ws_;
  }
  void TearDown() override {
    // Parked threads end first, before the base fixture takes its own state down.
    TnxKovaStopParkedThreads();
    DispatchTest::TearDown();
  }
};

TEST_F(ThreadCache, ASecondUseFindsNoStateOfTheFirst) {
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  ws_->Limits.MaxRequestHead = 1000;
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  Seen first, second;
  ASSERT_NE(TnxKovaStartRequestThread("HTTPRequestThread", LeaveStateBehind, 0, &first), -1);
  // Waiting for done alone is not enough: it is set while the thread is still inside the function.
  // A second start before the thread has parked could not pick it up.
  ASSERT_TRUE(Eventually([&] { return first.done.load() && TnxKovaParkedThreadCount() == 1; }));
  // The instance's limits change meanwhile: a stale copy would still say 1000.
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  ws_->Limits.MaxRequestHead = 2000;
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  ASSERT_NE(TnxKovaStartRequestThread("HTTPRequestThread", LookAtState, 0, &second), -1);
  ASSERT_TRUE(Eventually([&] { return second.done.load(); }));
  EXPECT_TRUE(pthread_equal(first.thread, second.thread)) << "the parked thread was used again";
  EXPECT_EQ(second.lastError, 0);
  EXPECT_EQ(second.receiveDeadline, 0);
  EXPECT_EQ(second.sendStall, 0);
  EXPECT_EQ(second.tlsWaitError, 0);
  EXPECT_FALSE(second.holdsPool);
  EXPECT_FALSE(second.holdingSends);
  EXPECT_EQ(second.headLimit, 2000u);
}

TEST_F(ThreadCache, OtherStackSizesGetThreadsOfTheirOwn) {
  Seen first, second;
  ASSERT_NE(TnxKovaStartRequestThread("HTTPRequestThread", LookAtState, 0, &first), -1);
  ASSERT_TRUE(Eventually([&] { return first.done.load() && TnxKovaParkedThreadCount() == 1; }));
  // The first thread is parked and free at this moment, so ignoring the size (4 MiB against 0)
  // would reuse it. The parked count of 2 shows that it was neither taken nor ended.
  ASSERT_NE(TnxKovaStartRequestThread("HTTPRequestThread", LookAtState, 4u << 20, &second), -1);
  ASSERT_TRUE(Eventually([&] { return second.done.load() && TnxKovaParkedThreadCount() == 2; }));
  EXPECT_FALSE(pthread_equal(first.thread, second.thread));
}

TEST_F(ThreadCache, ManyConnectionsAtOnceAndAStopEndsTheParked) {
  constexpr int kJobs = 40;
  Seen seen[kJobs];
  // The starts do not wait for each other, yet an early job may finish and park in time to serve a
  // later one. The number of threads is therefore open, and the check below asks only for more
  // than 0 parked.
  for (Seen &s : seen) ASSERT_NE(TnxKovaStartRequestThread("HTTPRequestThread", LookAtState, 0, &s), -1);
  ASSERT_TRUE(Eventually([&] {
    for (Seen &s : seen)
      if (!s.done.load()) return false;
    return true;
  }));
  ASSERT_TRUE(Eventually([&] { return TnxKovaParkedThreadCount() > 0; }));
  TnxKovaStopParkedThreads();
  // Read without Eventually: the count must already be 0 when the stop returns.
  EXPECT_EQ(TnxKovaParkedThreadCount(), 0);
}

}  // namespace
