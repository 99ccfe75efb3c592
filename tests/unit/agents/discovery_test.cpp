// Discovery state per address: the record's layout, the tables made by the address
// hook with every threshold 5, the reset, and the notifier that starts once per call,
// ends by itself and sends nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

#include <gtest/gtest.h>

#include "agents/discovery.h"
#include "foundation/foundation.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "test_env.h"

namespace kovatest {
namespace {

// Each fixture test gets a fresh working set of three addresses with the discovery hooks
// installed, and calls the discovery code through the hooks or directly. The tables are not made
// in SetUp, so a test can also see what happens before they exist. TearDown waits for the notifier
// slot to empty before it restores the hooks and frees the pool that holds the working set's
// memory.
class DiscoveryTest : public HermeticTest {
 protected:
  void SetUp() override {
    ws_ = TnxKovaAllocateWorkingSet("test", __LINE__);
    ASSERT_NE(ws_, nullptr);
    ws_->AddressCount = 3;
    InstallDiscoveryHooks();
  }
  void TearDown() override {
    for (int i = 0; i < 500 && ws_->NotifierThread != 0; ++i) OSSleep(10);
    TnxKovaServerHooks = kDefaultServerHooks;
    TnxKovaFreePools(ws_->MemoryRoot, "test", __LINE__);
  }
  DiscoveryTable *Tables() { return static_cast<DiscoveryTable *>(ws_->DiscoveryTables); }
  WorkingSet *ws_ = nullptr;
};

TEST(DiscoveryEntryLayout, OffsetsAndSizesAreTheStoredOnes) {
  EXPECT_EQ(offsetof(DiscoveryEntry, Name), 76u);
  // Name starts at 76, so 128 bytes lie between the two offsets. State is the last byte: 221 + 1 =
  // 222, with no padding behind it, and a file record is four bytes longer than the entry.
  EXPECT_EQ(offsetof(DiscoveryEntry, ManagerAddress), 204u);
  EXPECT_EQ(offsetof(DiscoveryEntry, State), 221u);
  EXPECT_EQ(sizeof(DiscoveryEntry), 222u);
  EXPECT_EQ(kDiscoveryFileRecordSize, 226u);
}

TEST_F(DiscoveryTest, AddressHookMakesEmptyTablesWithThresholdFive) {
  ASSERT_EQ(TnxKovaServerHooks.AllocateAddressArrays(ws_), 0);
  ASSERT_NE(Tables(), nullptr);
  ASSERT_NE(ws_->DiscoveryMasters, nullptr);
  EXPECT_EQ(ws_->NotifierBuffer, nullptr);
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(static_cast<int32_t *>(ws_->DiscoveryMasters)[a], 0);
    for (const DiscoveryEntry &slot : Tables()[a].Slots) {
      ASSERT_EQ(slot.Threshold, 5);
      ASSERT_EQ(slot.State, 0);
      const uint32_t type = slot.Type;  // a packed field: copied before it is compared
      ASSERT_EQ(type, 0u);
    }
    for (uint8_t bits : Tables()[a].Map) ASSERT_EQ(bits, 0);
  }
}

TEST_F(DiscoveryTest, ResetPutsEveryThresholdBackToFive) {
  TnxKovaServerHooks.ResetDiscoveryThresholds(ws_);  // no tables yet: nothing happens
  EXPECT_EQ(ws_->DiscoveryTables, nullptr);
  ASSERT_EQ(AllocateDiscoveryArrays(ws_), 0);
  // The three changes hit each table once, at different slots and with values above and below
  // five, so a reset that covers one table or moves values one way fails.
  Tables()[0].Slots[0].Threshold = 9;
  Tables()[2].Slots[255].Threshold = 0;
  Tables()[1].Slots[17].Threshold = 200;
  // The reset runs while this thread holds CS_SERVER, so it has to work with the section already
  // taken by its caller.
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  TnxKovaServerHooks.ResetDiscoveryThresholds(ws_);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  for (int a = 0; a < 3; ++a) {
    for (const DiscoveryEntry &slot : Tables()[a].Slots) ASSERT_EQ(slot.Threshold, 5);
  }
}

TEST_F(DiscoveryTest, NotifierRunsOncePerCallEndsAndSendsNothing) {
  ASSERT_EQ(AllocateDiscoveryArrays(ws_), 0);
  // A management server's port on loopback: the notifier must not connect to it.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);

  // A value other than zero shows that the call clears the master entry of the address it is
  // given.
  static_cast<int32_t *>(ws_->DiscoveryMasters)[1] = 7;
  // The counters are read without naming a working set, so runs from earlier tests may be in them;
  // the checks compare against this starting value.
  const NotifierCounts before = TnxKovaNotifierCounts();
  TnxKovaServerHooks.BroadcastAndNotifyServer(ws_, 1, 1);
  // There is no wait before this check: the slot must already be empty when the call returns.
  EXPECT_EQ(ws_->NotifierThread, 0);
  EXPECT_EQ(TnxKovaNotifierCounts().Runs, before.Runs + 1);
  EXPECT_EQ(static_cast<int32_t *>(ws_->DiscoveryMasters)[1], 0);
  TnxKovaServerHooks.BroadcastAndNotifyServer(ws_, 2, 1);
  EXPECT_EQ(ws_->NotifierThread, 0);
  EXPECT_EQ(TnxKovaNotifierCounts().Runs, before.Runs + 2);

  pollfd p{listener, POLLIN, 0};
  // A listening socket becomes readable when a connection is pending, so 0, the timeout result,
  // means that nobody connected within 100 ms.
  EXPECT_EQ(poll(&p, 1, 100), 0);
  close(listener);
}

TEST_F(DiscoveryTest, AddressOutsideTheHostsDoesNothing) {
  ASSERT_EQ(AllocateDiscoveryArrays(ws_), 0);
  const NotifierCounts before = TnxKovaNotifierCounts();
  // With three addresses the valid indexes are 0 to 2: -1 lies below them, 3 is the first one past
  // the end, and 1000 is far outside.
  for (int bad : {-1, 3, 1000}) TnxKovaBroadcastAndNotifyServer(ws_, bad, 1);
  // Gives a notifier that was started by mistake time to show up in the run counter.
  OSSleep(50);
  EXPECT_EQ(TnxKovaNotifierCounts().Runs, before.Runs);
  EXPECT_EQ(ws_->NotifierThread, 0);
}

TEST_F(DiscoveryTest, WithoutTablesTheNotifierStillEnds) {
  TnxKovaBroadcastAndNotifyServer(ws_, 0, 1);
  EXPECT_EQ(ws_->NotifierThread, 0);
  // The call must not create the masters array when it finds none.
  EXPECT_EQ(ws_->DiscoveryMasters, nullptr);
}

}  // namespace
}  // namespace kovatest
