// The pool manager's fatal end: a corrupt free or an impossible request ends the
// process with exit code 1 and leaves its reason in "console.bug".
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "foundation/debug.h"
#include "foundation/config_base.h"
#include "foundation/os_files.h"
#include "foundation/time_text.h"
#include "foundation/pool.h"
#include "foundation/pool_layout.h"
#include "test_env.h"

namespace {

constexpr char kLabel[] = "deathtest";

// The configuration base below the process's system root holds "console.bug"; the
// fork of each death test shares it.
class PoolDeathTest : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    char base[4096];
    GetConfigurationBase(base, sizeof base);
    ASSERT_NE(base[0], '\0');
    console_bug_ = std::string(base) + "/console.bug";
    ASSERT_TRUE(kovatest::WriteFile(std::string(base) + "/placeholder", ""));
    unlink(console_bug_.c_str());
  }

  // What the dead child left in console.bug: the caller's label first, then the reason.
  void ExpectConsoleBugHas(const std::string &reason) {
    std::string text = kovatest::ReadFile(console_bug_);
    EXPECT_EQ(text.rfind("TnxKovaPoolCallocExit " + std::string(kLabel) + "#", 0), 0u) << text;
    EXPECT_NE(text.find(reason), std::string::npos) << text;
  }

  std::string DebugFile() const { return dir_.path() + "/cache/debug.bug"; }

  std::string console_bug_;
};

TEST_F(PoolDeathTest, DoubleFreeEndsTheProcessAfterADumpOfRootOne) {
  EXPECT_EXIT(
      {
        if (DebugSupportOpen(nullptr, DebugFile().c_str(), -1) <= 0) _exit(3);
        MemoryRoot root = 1;
        void *p = TnxKovaCallocMemory(&root, nullptr, 1, 64, kLabel, __LINE__);
        TnxKovaFreeMemory(p, kLabel, __LINE__);
        TnxKovaFreeMemory(p, kLabel, __LINE__);
      },
      ::testing::ExitedWithCode(1), "");
  ExpectConsoleBugHas("TnxKovaFreeMemoryEx: already free ");
  std::string debug = kovatest::ReadFile(DebugFile());
  size_t dump = debug.find("TnxKovaDumpPools: root 1\n");
  size_t end = debug.find("TnxKovaPoolCallocExit deathtest#");
  ASSERT_NE(dump, std::string::npos) << debug;
  EXPECT_NE(debug.find("TnxKovaDumpPools: number "), std::string::npos);
  EXPECT_LT(dump, end) << "the dump comes before the fatal message";
}

TEST_F(PoolDeathTest, APointerWithoutABlockHeaderEndsTheProcess) {
  EXPECT_EXIT(
      {
        alignas(16) static char foreign[64] = {};
        TnxKovaFreeMemory(foreign + 32, kLabel, __LINE__);
      },
      ::testing::ExitedWithCode(1), "");
  ExpectConsoleBugHas(" signature (");
}

// The fatal end stops at a break point when the console and step are on, with CS_POOL
// still held. The console's "p" must then dump the pools directly: taking CS_POOL again
// would hang the dying process for ever (the alarm turns such a hang into a failure).
TEST_F(PoolDeathTest, ConsoleAtTheFatalBreakPointDumpsThePoolsItHolds) {
  EXPECT_EXIT(
      {
        alarm(20);
        int fds[2];
        if (pipe(fds) != 0) _exit(3);
        FILE *in = fdopen(fds[0], "r");
        FILE *out = tmpfile();
        if (!in || !out) _exit(3);
        DebugSetConsoleStreams(in, out);
        // The console comes on with the open and ends at once on the empty input; the
        // flags stay, so the fatal break point stops.
        close(fds[1]);
        if (DebugSupportOpen("Interactive Debug", DebugFile().c_str(), 0) != 0) _exit(3);
        if (pipe(fds) != 0 || write(fds[1], "p\n", 2) != 2) _exit(3);
        close(fds[1]);
        DebugSetConsoleStreams(fdopen(fds[0], "r"), out);
        DebugForceBreakPoint();

        MemoryRoot root = 0;
        if (!TnxKovaCallocMemory(&root, nullptr, 1, 64, kLabel, __LINE__)) _exit(3);
        alignas(16) static char foreign[64] = {};
        TnxKovaFreeMemory(foreign + 32, kLabel, __LINE__);
      },
      ::testing::ExitedWithCode(1), "");
  ExpectConsoleBugHas(" signature (");
  std::string debug = kovatest::ReadFile(DebugFile());
  size_t stop = debug.find("Label: deathtest#");
  ASSERT_NE(stop, std::string::npos) << debug;
  size_t prompt = debug.find("Debug: ", stop);
  size_t dump = debug.find("TnxKovaDumpPools: root ", stop);
  EXPECT_NE(prompt, std::string::npos) << debug;
  EXPECT_NE(dump, std::string::npos) << "the console's p dumped nothing:\n" << debug;
  EXPECT_LT(prompt, dump);
  EXPECT_NE(debug.find("TnxKovaDumpPools: number ", stop), std::string::npos);
}

struct ImpossibleRequest {
  const char *name;
  MemoryRoot root;
  size_t count;
  size_t size;
  const char *reason;
};

void PrintTo(const ImpossibleRequest &c, std::ostream *os) { *os << c.name; }

class PoolImpossibleRequestTest : public PoolDeathTest, public ::testing::WithParamInterface<ImpossibleRequest> {};

TEST_P(PoolImpossibleRequestTest, EndsTheProcessInsteadOfReturningLess) {
  const ImpossibleRequest &c = GetParam();
  EXPECT_EXIT(
      {
        MemoryRoot root = c.root;
        TnxKovaCallocMemory(&root, nullptr, c.count, c.size, kLabel, __LINE__);
      },
      ::testing::ExitedWithCode(1), "");
  ExpectConsoleBugHas(c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PoolImpossibleRequestTest,
    ::testing::Values(ImpossibleRequest{"RootAbove", 50, 1, 32, "TnxKovaCallocMemory: fail 32/1 root 50 "},
                      ImpossibleRequest{"RootBelow", -3, 1, 32, "TnxKovaCallocMemory: fail 32/1 root -3 "},
                      ImpossibleRequest{"ProductOverflows", 0, SIZE_MAX / 2, 4, "TnxKovaCallocMemory: fail "},
                      ImpossibleRequest{"PoolBeyond32Bits", 0, 1, size_t{UINT32_MAX} - 65536,
                                        "TnxKovaCallocMemory: fail "}),
    [](const ::testing::TestParamInfo<ImpossibleRequest> &info) { return std::string(info.param.name); });

TEST_F(PoolDeathTest, NoRootVariableEndsTheProcess) {
  EXPECT_EXIT(TnxKovaCallocMemory(nullptr, nullptr, 1, 32, kLabel, __LINE__), ::testing::ExitedWithCode(1), "");
  ExpectConsoleBugHas("TnxKovaCallocMemory: fail 32/1 root 0 ");
}

TEST_F(PoolDeathTest, WritingIntoAFreedBlockIsReported) {
#ifdef KOVA_POOL_ASAN
  EXPECT_DEATH(
      {
        MemoryRoot root = 0;
        PoolGroup group = kNewGroup;
        char *p = static_cast<char *>(TnxKovaCallocMemory(&root, &group, 1, 64, kLabel, __LINE__));
        TnxKovaCallocMemory(&root, &group, 1, 64, kLabel, __LINE__);
        TnxKovaFreeMemory(p, kLabel, __LINE__);
        p[8] = 1;
      },
      "use-after-poison");
#else
  GTEST_SKIP() << "free blocks are poisoned only in AddressSanitizer builds";
#endif
}

}  // namespace
