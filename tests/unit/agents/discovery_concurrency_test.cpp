// Concurrent notifications never run two notifiers at once, and every call returns.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/discovery.h"
#include "foundation/foundation.h"
#include "server/working_set.h"
#include "test_env.h"

namespace kovatest {
namespace {

// Six threads each make twenty notify calls on one working set with two addresses. Once they have
// joined, the test waits for the notifier slot to empty and reads the counters, where the highest
// number of notifiers running together must be one.
TEST(DiscoveryConcurrency, OneNotifierAtATime) {
  WorkingSet *ws = TnxKovaAllocateWorkingSet("test", __LINE__);
  ASSERT_NE(ws, nullptr);
  ws->AddressCount = 2;
  ASSERT_EQ(AllocateDiscoveryArrays(ws), 0);
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([ws, i] {
      for (int n = 0; n < 20; ++n) TnxKovaBroadcastAndNotifyServer(ws, (i + n) % 2, n % 3 != 0);
    });
  }
  for (std::thread &t : callers) t.join();
  // The wait is bounded, so a notifier that does not end fails the next check instead of hanging
  // the test.
  for (int i = 0; i < 500 && ws->NotifierThread != 0; ++i) OSSleep(10);
  EXPECT_EQ(ws->NotifierThread, 0);
  const NotifierCounts counts = TnxKovaNotifierCounts();
  EXPECT_GE(counts.Runs, 1);
  EXPECT_EQ(counts.MostAtOnce, 1);
  TnxKovaFreePools(ws->MemoryRoot, "test", __LINE__);
}

}  // namespace
}  // namespace kovatest
