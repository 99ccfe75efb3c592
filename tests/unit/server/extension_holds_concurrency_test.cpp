// Records that running requests hold survive their removal by pruning and by the
// duplicate removal of a re-registration, and are freed by the last drop.
#include <atomic>
#include <thread>
#include <vector>

#include "registry_fixture.h"

namespace {

class Holds : public kovatest::HermeticTest {
 protected:
  kovatest::TestInstance me_{dir_.path(), "agentA", 49400, 0x70};
};

TEST_F(Holds, RequestsReadRecordsWhileOthersRemoveThem) {
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> requests;
  for (int t = 0; t < 4; ++t) {
    requests.emplace_back([&] {
      while (!stop.load()) {
        KOVAIsapiReference *r = TnxKovaFindAndHoldIsapiForUrl(me_.get(), "/t/page.htm");
        if (r) {
          // What a request reads of its extension, outside the lock.
          volatile size_t n = strlen(r->Name) + strlen(r->UrlBase);
          (void)n;
          ++reads;
          OSCriticalSection(CS_SERVER, "test", __LINE__);
          DropIsapiReference(r);
          OSEndCriticalSection(CS_SERVER, "test", __LINE__);
        }
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    KOVAIsapiExtension e = kovatest::MakeExtension("/t");
    snprintf(e.UrlBase, sizeof e.UrlBase, "/srv/t");
    ASSERT_EQ(KOVARegisterIsapiExtension(me_.get(), &e), 0);
    if (round % 2) {
      // Pruning.
      OSCriticalSection(CS_SERVER, "test", __LINE__);
      for (KOVAIsapiReference *r = me_->Extensions; r;) r = RemoveIsapiReference(me_.get(), r, 0);
      OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    } else {
      // A record of the same name served elsewhere is a stale duplicate: the next
      // registration removes it.
      OSCriticalSection(CS_SERVER, "test", __LINE__);
      snprintf(me_->Extensions->Redirect, sizeof me_->Extensions->Redirect, "/Proxy/10_0_0_9/49450");
      OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    }
  }
  KOVAIsapiExtension last = kovatest::MakeExtension("/t");
  snprintf(last.UrlBase, sizeof last.UrlBase, "/srv/t");
  ASSERT_EQ(KOVARegisterIsapiExtension(me_.get(), &last), 0);
  while (reads.load() == 0) std::this_thread::yield();
  stop = true;
  for (std::thread &t : requests) t.join();
  EXPECT_EQ(me_.ExtensionCount(), 1u);
}

}  // namespace
