// The pool manager traces while it holds CS_POOL, dumps copy under CS_POOL and print
// after it, and lock traces write without CS_DEBUG. All of it at once, from several
// threads, must neither deadlock nor lose or tear a line of the debug file.
#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "debug_capture.h"
#include "debug_fixture.h"
#include "foundation/os_locks.h"
#include "foundation/pool.h"

namespace kovatest {
namespace {

// Runs four allocating workers, a thread dumping the pools and a thread entering and leaving a
// critical section, all tracing into one debug file. The threads share one memory root, made
// before they start, while each worker allocates in a group of its own. After they are joined and
// debug support is closed, the file is read once and its lines are counted against the number of
// calls made.
class DebugPoolConcurrencyTest : public DebugTest {};

constexpr char kLabel[] = "tracetest";
constexpr int kWorkers = 4;
constexpr int kAllocations = 150;
constexpr int kDumps = 20;
constexpr int kLockRounds = 300;

// Counts only lines that begin with the prefix, so a trace torn into the middle of another line is
// missed and the total falls short.
size_t CountLines(const std::string &text, const std::string &prefix) {
  std::istringstream lines(text);
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) count += line.rfind(prefix, 0) == 0;
  return count;
}

TEST_F(DebugPoolConcurrencyTest, PoolTracesDumpsAndLockTracesInterleaveWhole) {
  ASSERT_GT(DebugSupportOpen(nullptr, DebugPath().c_str(), -1), 0);
  // Set before the first allocation, whose trace is the extra one in the count of used lines
  // below.
  DebugSetCategoryMask(DEBUG_MEMORY | DEBUG_THREADS);
  MemoryRoot root = 0;
  ASSERT_NE(TnxKovaCallocMemory(&root, nullptr, 1, 32, kLabel, __LINE__), nullptr);

  std::atomic<int> damaged{0};
  bool finished = FinishesInTime([&] {
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
      threads.emplace_back([&, w] {
        PoolGroup group = kNewGroup;
        for (int i = 0; i < kAllocations; ++i) {
          // Sizes vary from 16 to 915 bytes: worker 1 at step 20 asks for 16 + 1067 % 900 = 183.
          size_t size = 16 + static_cast<size_t>((i * 53 + w * 7) % 900);
          auto *p = static_cast<unsigned char *>(TnxKovaCallocMemory(&root, &group, 1, size, kLabel, __LINE__));
          // Memory must arrive zeroed. Each worker then fills its block with its own non-zero
          // byte, so a reused block that was not cleared, or one handed out twice, is counted as
          // damage.
          for (size_t k = 0; k < size; ++k) damaged += p[k] != 0;
          std::memset(p, 0x30 + w, size);
          DebugOutput("worker %d step %04d\n", w, i);
          // Freeing every fifth block gives the allocator memory to reuse while the others stay in
          // use until the group is cleared.
          if (i % 5 == 0) TnxKovaFreeMemory(p, kLabel, __LINE__);
        }
        TnxKovaClearPool(root, group, kLabel, __LINE__);
      });
    }
    threads.emplace_back([&] {
      for (int d = 0; d < kDumps; ++d) TnxKovaDumpPools(root);
    });
    threads.emplace_back([] {
      for (int i = 0; i < kLockRounds; ++i) {
        OSCriticalSection(CS_FILES, "locktrace", i);
        OSEndCriticalSection(CS_FILES, "locktrace", i);
      }
    });
    for (std::thread &thread : threads) thread.join();
  });
  // Has to end the test, since the counts below are meaningful only after every thread has been
  // joined.
  ASSERT_TRUE(finished) << "a lock was taken against the order";
  DebugSupportClose();
  EXPECT_EQ(damaged.load(), 0);

  std::string text = RingText(ReadFile(DebugPath()));
  ASSERT_NE(text, "<bad ring>");
  for (int w = 0; w < kWorkers; ++w) {
    for (int i = 0; i < kAllocations; ++i) {
      char line[64];
      // The leading line feed ties the match to the start of a line.
      snprintf(line, sizeof line, "\nworker %d step %04d\n", w, i);
      EXPECT_NE(text.find(line), std::string::npos) << line + 1;
    }
  }
  const size_t allocations = static_cast<size_t>(kWorkers) * kAllocations;
  // 4 workers with 150 allocations each, plus the root's first block, make 601.
  EXPECT_EQ(CountLines(text, "TnxKovaCallocMemory: used "), allocations + 1) << "one used line per allocation";
  // Each new pool is dumped from inside the allocator as well.
  const size_t dumps = CountLines(text, "TnxKovaDumpPools: root " + std::to_string(root));
  EXPECT_GE(dumps, static_cast<size_t>(kDumps));
  EXPECT_EQ(CountLines(text, "TnxKovaDumpPools: number "), dumps) << "every dump ran to its end";
  EXPECT_EQ(CountLines(text, "OSCriticalSection 3 locktrace#"), static_cast<size_t>(kLockRounds));
  EXPECT_EQ(CountLines(text, "OSEndCriticalSection 3 locktrace#"), static_cast<size_t>(kLockRounds));
  TnxKovaFreePools(root, kLabel, __LINE__);
}

}  // namespace
}  // namespace kovatest
