// The installer list that higher folders register with: every installer runs once per
// call, in the order added, and a full list refuses further ones.
#include "server/server_hooks.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<int> g_ran;

void First() { g_ran.push_back(1); }
void Second() { g_ran.push_back(2); }

TEST(HookInstallers, RunInOrderAddedAndRefuseWhenFull) {
  EXPECT_FALSE(TnxKovaAddHookInstaller(nullptr));
  ASSERT_TRUE(TnxKovaAddHookInstaller(First));
  ASSERT_TRUE(TnxKovaAddHookInstaller(Second));
  TnxKovaRunHookInstallers();
  EXPECT_EQ(g_ran, (std::vector<int>{1, 2}));

  int added = 2;
  while (TnxKovaAddHookInstaller(First)) ++added;
  EXPECT_EQ(added, 16);
  g_ran.clear();
  TnxKovaRunHookInstallers();
  EXPECT_EQ(g_ran.size(), 16u);
}

}  // namespace
