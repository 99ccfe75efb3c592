// The pool manager's fatal end: a corrupt free or an impossible request ends the
// process with exit code 1 and leaves its reason in "console.bug".
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "foundation/debug.h"
#include "foundation/pool.h"
#include "foundation/pool_layout.h"
#include "test_env.h"

namespace {

namespace fs = std::filesystem;

constexpr char kLabel[] = "deathtest";

// "console.bug" lies in the configuration base below the process's system root.
std::string FindConsoleBug() {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(kovatest::ProcessRoot(), error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().filename() == "console.bug") return it->path().string();
  }
  return "";
}

// Debug support may still be in its closed state, in which nothing is written; the
// checks of the file's text need it open.
bool ConsoleBugIsWritten() {
  static const bool written = [] {
    WriteConsoleBug("console.bug probe\n");
    return !FindConsoleBug().empty();
  }();
  return written;
}

class PoolDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The forked child shares the process's system root, where it leaves console.bug.
    GTEST_FLAG_SET(death_test_style, "fast");
    if (ConsoleBugIsWritten()) fs::remove(FindConsoleBug());
  }
  // The text the dead child left, or a skip while console.bug is never written.
  void ExpectConsoleBugHas(const std::string &part) {
    if (!ConsoleBugIsWritten()) GTEST_SKIP() << "WriteConsoleBug writes nothing while debug support is closed";
    std::string text = kovatest::ReadFile(FindConsoleBug());
    EXPECT_NE(text.find("TnxKovaPoolCallocExit " + std::string(kLabel) + "#"), std::string::npos) << text;
    EXPECT_NE(text.find(part), std::string::npos) << text;
  }
};

TEST_F(PoolDeathTest, DoubleFreeEndsTheProcess) {
  EXPECT_EXIT(
      {
        MemoryRoot root = 0;
        void *p = TnxKovaCallocMemory(&root, nullptr, 1, 64, kLabel, __LINE__);
        TnxKovaFreeMemory(p, kLabel, __LINE__);
        TnxKovaFreeMemory(p, kLabel, __LINE__);
      },
      ::testing::ExitedWithCode(1), "");
  ExpectConsoleBugHas("TnxKovaFreeMemoryEx: already free ");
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
