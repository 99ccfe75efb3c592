// An instance started with the check-list and discovery installers: every discovery
// threshold is 5 after start-up, a check-list request walks the roots, and shutdown wakes
// the idle search thread and ends it.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "agents/discovery.h"
#include "foundation/foundation.h"
#include "server/server.h"
#include "services/checklist.h"
#include "test_env.h"
#include "tnxkova/checklist.h"

namespace {

// Starts an instance with the service hooks in place and checks the results they leave in its
// WorkingSet. The fixture installs the hooks before the test calls start-up, and TearDown resets
// the search roots and hooks, which are process-wide. The test then goes through start-up, one
// file search, one broadcast and shutdown in that order on the same instance.
void NoWait(unsigned) {}

int g_found;
// Counts just the callbacks that report a found file, so other states the search passes through do
// not change the result.
int CountFound(WorkingSet *ws) {
  if (KOVACheckListState(ws) == CHECKLIST_STATE_FOUND) ++g_found;
  return 1;
}

class ServicesStartup : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    TnxKovaSetStartupSleeper(NoWait);
    InstallCheckListHooks();
    InstallDiscoveryHooks();
  }
  void TearDown() override {
    TnxKovaSetStartupSleeper(nullptr);
    TnxKovaSetSearchRoots({});
    TnxKovaServerHooks = kDefaultServerHooks;
  }
};

TEST_F(ServicesStartup, HooksAreInForceInAStartedInstance) {
  StartupParameters p;
  std::memset(&p, 0, sizeof p);
  p.Size = KOVA_STARTUP_PARAMETERS_SIZE;
  std::strcpy(p.KOVAName, "agent");
  std::strcpy(p.WBEMDirectory, (dir_ / "base").c_str());
  std::strcpy(p.ExtensionBase, (dir_ / "agent/").c_str());
  WorkingSet *ws = nullptr;
  ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws), 0);
  ASSERT_NE(ws, nullptr);

  EXPECT_EQ(TnxKovaServerHooks.SignalFileSearch, &TnxKovaSignalSearchThread);
  EXPECT_EQ(TnxKovaServerHooks.BroadcastAndNotifyServer, &TnxKovaBroadcastAndNotifyServer);
  ASSERT_NE(ws->DiscoveryTables, nullptr);
  ASSERT_GE(ws->AddressCount, 1);
  const auto *tables = static_cast<const DiscoveryTable *>(ws->DiscoveryTables);
  for (int a = 0; a < ws->AddressCount; ++a) {
    for (const DiscoveryEntry &slot : tables[a].Slots) ASSERT_EQ(slot.Threshold, 5) << a;
  }

  const std::string tree = dir_ / "tree";
  // The file lies two directories below the root and its name is in lower case, while the node
  // asks for WANTED.BIN, so the search has to descend and ignore case.
  ASSERT_TRUE(kovatest::WriteFile(tree + "/a/b/wanted.bin", "x"));
  TnxKovaSetSearchRoots({tree});
  g_found = 0;
  FileNode node{nullptr, "WANTED.BIN", 1};
  KOVACheckList(ws, &node, CountFound, nullptr);
  // The counter is a plain int read straight after the call, so the callbacks must be finished
  // when KOVACheckList returns.
  EXPECT_EQ(g_found, 1);
  EXPECT_NE(ws->FileSearchThread, 0);  // idle, waiting for the next request

  TnxKovaBroadcastAndNotifyServer(ws, 0, 1);
  EXPECT_EQ(ws->NotifierThread, 0);
  KOVAShutdownHTTPServer(ws);
  EXPECT_EQ(TnxKovaInstanceCount(), 0);
}

}  // namespace
