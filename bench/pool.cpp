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

#include "ratio_reporter.h"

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
}  // namespace

int main(int argc, char **argv) {
  return kovabench::RunWithRatios(argc, argv,
                                  {{"pool/heap request (200 blocks, clear)", "BM_PoolRequest", "BM_HeapRequest"},
                                   {"pool/heap one allocation and its free", "BM_PoolSingle", "BM_HeapSingle"}});
}
