// The start-up record has one layout in C and C++, and the working set carries the
// defaults of an instance that has not started.
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "foundation/pool.h"
#include "server/working_set.h"
#include "tnxkova/lifecycle.h"

// The function is built by the C compiler, so it reports the size C sees; C linkage makes the
// names match.
extern "C" size_t LifecycleLayoutFromC(void);

namespace {

TEST(StartupParametersLayout, SameSizeInCAndCpp) {
  // An odd size also shows that the record is packed: a member aligned to 2 or more would make the
  // size even.
  EXPECT_EQ(LifecycleLayoutFromC(), 1579u);
  EXPECT_EQ(sizeof(StartupParameters), static_cast<size_t>(KOVA_STARTUP_PARAMETERS_SIZE));
}

TEST(WorkingSetDefaults, FreshRecordHoldsTheFixedValues) {
  WorkingSet *ws = TnxKovaAllocateWorkingSet("test", __LINE__);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ws->Size, sizeof(WorkingSet));
  EXPECT_STREQ(ws->Name, "TarnexHTTPServer");
  EXPECT_STREQ(ws->Realm, "TarnexKOVDRealm");
  EXPECT_EQ(ws->MajorVersion, 5);
  EXPECT_EQ(ws->MinorVersion, 94);
  EXPECT_EQ(ws->BuildVersion, 0);
  EXPECT_EQ(ws->FinalRelease, 1);
  // Descriptor 0 is a valid one, so an unopened descriptor has to be -1 and zeroed memory would
  // not do.
  EXPECT_EQ(ws->Socket, -1);
  EXPECT_EQ(ws->SSLSocket, -1);
  EXPECT_EQ(ws->DiscoverySocket, -1);
  EXPECT_EQ(ws->ConfigurationFile, -1);
  EXPECT_EQ(ws->WBEMPort, 2301);
  EXPECT_EQ(ws->AgentPortLow, 49400);
  EXPECT_EQ(ws->AgentPortHigh, 49500);
  EXPECT_EQ(ws->StandalonePortLow, 49501);
  EXPECT_EQ(ws->StandalonePortHigh, 49600);
  EXPECT_EQ(ws->SSLPort, 2381);
  EXPECT_EQ(ws->IsapiStackSize, 65536);
  EXPECT_EQ(ws->TokenVersion, 1);
  EXPECT_EQ(ws->OrphanCountdown, -1);
  EXPECT_EQ(ws->Flags, 0u);
  // From a port word of 0, ChooseServerPort starts with its first candidate, which is 2301 under
  // these defaults.
  EXPECT_EQ(ws->Port, 0u);
  EXPECT_EQ(ws->Extensions, nullptr);
  EXPECT_EQ(ws->ListenerThread, 0);
  EXPECT_GT(ws->MemoryRoot, 0);
  TnxKovaFreePools(ws->MemoryRoot, "test", __LINE__);
}

}  // namespace
