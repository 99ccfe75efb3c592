// Pool manager against the C heap: a request's memory (a new group, 200 blocks of
// 16-2048 bytes, a few single frees, one clear) and a single allocation with its free.
// After the runs each pair is printed as a pool/heap ratio of the time per iteration.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "foundation/pool.h"

namespace {

constexpr char kLabel[] = "bench";
constexpr int kBlocks = 200;

// The same sizes for both sides, spread over 16-2048 bytes.
const std::array<size_t, kBlocks> &RequestSizes() {
  static const std::array<size_t, kBlocks> sizes = [] {
    std::array<size_t, kBlocks> s{};
    uint32_t state = 12345;
    for (size_t &size : s) {
      state = state * 1103515245u + 12345u;
      size = 16 + (state >> 8) % (2048 - 16 + 1);
    }
    return s;
  }();
  return sizes;
}

bool IsSingleFree(int i) { return i % 50 == 7; }

void BM_PoolRequest(benchmark::State &state) {
  MemoryRoot root = 0;
  std::array<void *, kBlocks> blocks{};
  for (auto _ : state) {
    PoolGroup group = kNewGroup;
    for (int i = 0; i < kBlocks; ++i) {
      blocks[i] = TnxKovaCallocMemory(&root, &group, 1, RequestSizes()[i], kLabel, __LINE__);
    }
    benchmark::DoNotOptimize(blocks.data());
    for (int i = 0; i < kBlocks; ++i) {
      if (IsSingleFree(i)) TnxKovaFreeMemory(blocks[i], kLabel, __LINE__);
    }
    TnxKovaClearPool(root, group, kLabel, __LINE__);
  }
  TnxKovaFreePools(root, kLabel, __LINE__);
}

void BM_HeapRequest(benchmark::State &state) {
  std::array<void *, kBlocks> blocks{};
  for (auto _ : state) {
    for (int i = 0; i < kBlocks; ++i) blocks[i] = std::calloc(1, RequestSizes()[i]);
    benchmark::DoNotOptimize(blocks.data());
    for (int i = 0; i < kBlocks; ++i) {
      if (IsSingleFree(i)) std::free(blocks[i]);
    }
    for (int i = 0; i < kBlocks; ++i) {
      if (!IsSingleFree(i)) std::free(blocks[i]);
    }
  }
}

void BM_PoolSingle(benchmark::State &state) {
  MemoryRoot root = 0;
  PoolGroup group = kNewGroup;
  TnxKovaCallocMemory(&root, &group, 1, 64, kLabel, __LINE__);  // keeps the pool in use
  for (auto _ : state) {
    void *p = TnxKovaCallocMemory(&root, &group, 1, 256, kLabel, __LINE__);
    benchmark::DoNotOptimize(p);
    TnxKovaFreeMemory(p, kLabel, __LINE__);
  }
  TnxKovaFreePools(root, kLabel, __LINE__);
}

void BM_HeapSingle(benchmark::State &state) {
  for (auto _ : state) {
    void *p = std::calloc(1, 256);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

BENCHMARK(BM_PoolRequest);
BENCHMARK(BM_HeapRequest);
BENCHMARK(BM_PoolSingle);
BENCHMARK(BM_HeapSingle);

// Console output as usual, and the time per iteration of every run kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const char *what, const std::string &pool, const std::string &heap) const {
    auto p = times_.find(pool);
    auto h = times_.find(heap);
    if (p == times_.end() || h == times_.end() || h->second <= 0) return;
    std::printf("pool/heap %-28s %.2f\n", what, p->second / h->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("request (200 blocks, clear)", "BM_PoolRequest", "BM_HeapRequest");
  reporter.PrintRatio("one allocation and its free", "BM_PoolSingle", "BM_HeapSingle");
  benchmark::Shutdown();
  return 0;
}
