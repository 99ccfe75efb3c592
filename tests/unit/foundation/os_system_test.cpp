// The foundation's upward calls answer 0 until the server installs its hooks, then
// pass arguments and results through; no library is ever loaded.
#include <gtest/gtest.h>

#include "foundation/os_system.h"

namespace {

// Installs small hook functions and checks that the foundation's calls reach them with arguments
// and results unchanged. Each hook stores what it received in these globals and returns its own
// number, 7, 9 or 3, so a call sent to the wrong hook shows up.
struct StartupParameters *g_seen_parameters = nullptr;
WorkingSet *g_seen_ws = nullptr;
int g_seen_port = 0;

int PortBound(int port, WorkingSet *ws) {
  g_seen_port = port;
  g_seen_ws = ws;
  return 7;
}
int Listening(int port, WorkingSet *ws) {
  g_seen_port = port;
  g_seen_ws = ws;
  return 9;
}
int OpenDebugFile(const StartupParameters *parameters, const char *, int) {
  g_seen_parameters = const_cast<StartupParameters *>(parameters);
  return 3;
}

class ServerHooks : public ::testing::Test {
 protected:
  // Installed hooks would otherwise stay in force for later tests in the same process.
  void TearDown() override { OSSetServerHooks(nullptr); }
};

TEST_F(ServerHooks, AnswerZeroUntilInstalled) {
  OSSetServerHooks(nullptr);
  EXPECT_EQ(OSIsPortBound(2301, nullptr), 0);
  EXPECT_EQ(OSAreWeListening(2301, nullptr), 0);
  EXPECT_EQ(OSInitialize(nullptr, "test", 1), 0);
  // Hooks may be left null one by one, and a missing one answers 0 just as if no table were
  // installed.
  const OSServerHooks partial{PortBound, nullptr, nullptr};
  OSSetServerHooks(&partial);
  EXPECT_EQ(OSAreWeListening(2301, nullptr), 0);
}

TEST_F(ServerHooks, PassArgumentsAndResultsThrough) {
  const OSServerHooks hooks{PortBound, Listening, OpenDebugFile};
  OSSetServerHooks(&hooks);
  // The address of a global serves as a distinct non-null pointer that can only be compared.
  auto *ws = reinterpret_cast<WorkingSet *>(&g_seen_port);  // never followed
  EXPECT_EQ(OSIsPortBound(49400, ws), 7);
  EXPECT_EQ(g_seen_port, 49400);
  EXPECT_EQ(g_seen_ws, ws);
  EXPECT_EQ(OSAreWeListening(2381, nullptr), 9);
  EXPECT_EQ(g_seen_port, 2381);
  auto *parameters = reinterpret_cast<const StartupParameters *>(&g_seen_ws);
  EXPECT_EQ(OSInitialize(parameters, "test", 2), 3);
  EXPECT_EQ(g_seen_parameters, parameters);
}

TEST(Modules, NoLibraryIsEverLoaded) {
  EXPECT_EQ(OSLoadLibrary("libc.so.6"), nullptr);
  // This path names a file that does exist, so the null answer cannot be blamed on a missing file.
  EXPECT_EQ(OSLoadLibrary("/proc/self/exe"), nullptr);
  EXPECT_EQ(OSLoadLibrary(nullptr), nullptr);
  EXPECT_EQ(OSGetProcAddress(nullptr, "OSStartThread"), nullptr);
}

}  // namespace
