// The pool manager under several threads: requests in their own groups keep their
// data, roots handed out at once are distinct, and the pool page can be written while
// other threads allocate, free and clear.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/pool.h"
#include "foundation/pool_report.h"

namespace {

// Drives one pool manager from several threads and looks for blocks that were not zeroed or that
// someone else wrote into. RunRequests is the shared load: it fills blocks with a byte of its
// thread's own and returns the number of wrong bytes, which the main thread reads after joining.
// The page test runs the same load while it writes reports through CapturePrint, which allocates
// from inside the print call.
constexpr char kLabel[] = "concurrency";
constexpr int kThreads = 8;
constexpr int kRequests = 60;
constexpr int kBlocksPerRequest = 40;

// One request's life: a new group, blocks filled with the thread's byte, a few single
// frees, a check that nothing else wrote into them, and the clear.
int RunRequests(MemoryRoot root, unsigned char mark) {
  int damaged = 0;
  for (int request = 0; request < kRequests; ++request) {
    // The calls below all get this variable's address, and the clear uses the group number it
    // holds by then.
    PoolGroup group = kNewGroup;
    std::vector<std::pair<unsigned char *, size_t>> blocks;
    for (int i = 0; i < kBlocksPerRequest; ++i) {
      // Sizes run from 16 to 2015 and shift with each request: block 39 of request 59 gives 2092 %
      // 2000 + 16 = 108.
      size_t size = 16 + static_cast<size_t>((i * 37 + request * 11) % 2000);
      auto *p = static_cast<unsigned char *>(TnxKovaCallocMemory(&root, &group, 1, size, kLabel, __LINE__));
      // Checked before the fill, so a reused block that still holds old bytes is counted.
      for (size_t k = 0; k < size; ++k) damaged += p[k] != 0;
      std::memset(p, mark, size);
      blocks.emplace_back(p, size);
    }
    // Blocks 0, 7 and so on to 35 are freed singly and their pointers cleared so that the check
    // skips them. The rest are given back by the clear.
    for (int i = 0; i < kBlocksPerRequest; i += 7) {
      TnxKovaFreeMemory(blocks[i].first, kLabel, __LINE__);
      blocks[i].first = nullptr;
    }
    for (auto &[p, size] : blocks) {
      if (!p) continue;
      for (size_t k = 0; k < size; ++k) damaged += p[k] != mark;
    }
    TnxKovaClearPool(root, group, kLabel, __LINE__);
  }
  return damaged;
}

TEST(PoolConcurrencyTest, RequestsInTheirOwnGroupsKeepTheirData) {
  MemoryRoot root = 0;
  // The root is set here, before any thread starts, because the threads only read it.
  ASSERT_NE(TnxKovaCallocMemory(&root, nullptr, 1, 32, kLabel, __LINE__), nullptr);
  std::atomic<int> damaged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The counter is captured by value, as it changes while the threads run. Each thread gets its
    // own mark, 0x10 to 0x17, so a foreign write shows.
    threads.emplace_back([&, t] { damaged += RunRequests(root, static_cast<unsigned char>(0x10 + t)); });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_GE(TnxKovaPoolCount(root), 1);
  TnxKovaFreePools(root, kLabel, __LINE__);
}

TEST(PoolConcurrencyTest, RootsHandedOutTogetherAreDistinct) {
  // The vector has its full size before the threads start, so each one writes its own element and
  // nothing moves.
  std::vector<MemoryRoot> roots(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&roots, t] { TnxKovaCallocMemory(&roots[t], nullptr, 1, 64, kLabel, __LINE__); });
  }
  for (std::thread &thread : threads) thread.join();
  std::set<MemoryRoot> distinct(roots.begin(), roots.end());
  EXPECT_EQ(distinct.size(), roots.size());
  EXPECT_EQ(distinct.count(0), 0u);
  for (MemoryRoot root : roots) TnxKovaFreePools(root, kLabel, __LINE__);
}

struct Capture {
  std::string text;
};

__attribute__((format(printf, 2, 3))) int CapturePrint(EXTENSION_CONTROL_BLOCK *ecb, const char *format, ...) {
  char chunk[1024];
  va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(chunk, sizeof chunk, format, arguments);
  va_end(arguments);
  // The pointer is really the address of a Capture, so this function works only with a writer that
  // passes it on without looking inside. Text beyond 1023 characters of one call is cut, while the
  // returned length is the full one.
  reinterpret_cast<Capture *>(ecb)->text += chunk;
  // The page engine's print may itself allocate; the lists must not be held meanwhile.
  MemoryRoot scratch = 0;
  void *p = TnxKovaCallocMemory(&scratch, nullptr, 1, 16, kLabel, __LINE__);
  TnxKovaFreeMemory(p, kLabel, __LINE__);
  TnxKovaFreePools(scratch, kLabel, __LINE__);
  return length;
}

TEST(PoolConcurrencyTest, PagesAreWrittenWhileOthersAllocate) {
  MemoryRoot root = 0;
  ASSERT_NE(TnxKovaCallocMemory(&root, nullptr, 1, 32, kLabel, __LINE__), nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> damaged{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&, t] { damaged += RunRequests(root, static_cast<unsigned char>(0x40 + t)); });
  }
  int pages = 0;
  bool every_page_lists_the_root = true;
  // The line end belongs to the marker, so that root 1 is not found in the line of root 12.
  std::string marker = "Memory Root " + std::to_string(root) + "\r\n";
  while (!done.load()) {
    Capture page;
    TnxKovaWritePoolPage(reinterpret_cast<EXTENSION_CONTROL_BLOCK *>(&page), nullptr, CapturePrint);
    // The flag is combined with each result, so one bad page is remembered to the end.
    every_page_lists_the_root &= page.text.find(marker) != std::string::npos;
    Capture objects;
    TnxKovaWritePoolObjects(reinterpret_cast<EXTENSION_CONTROL_BLOCK *>(&objects), CapturePrint);
    every_page_lists_the_root &= objects.text.find("MemoryRootCount = ") != std::string::npos;
    ++pages;
    // After 20 pages the workers are joined and the loop ends. The join must come before the
    // damage is read and the root freed, as the workers use both.
    if (pages >= 20) {
      for (std::thread &worker : workers) worker.join();
      done = true;
    }
  }
  EXPECT_TRUE(every_page_lists_the_root);
  EXPECT_EQ(damaged.load(), 0);
  TnxKovaFreePools(root, kLabel, __LINE__);
}

}  // namespace
