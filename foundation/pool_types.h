// Identifiers of the pool manager: a memory root (1..49, 0 asks for a free one) and a
// pool group (0 shared, -1 asks for a new one, else an id handed back).
#pragma once

#include <cstdint>

typedef int MemoryRoot;
typedef int64_t PoolGroup;

constexpr int kMemoryRootCount = 50;
constexpr PoolGroup kSharedGroup = 0;
constexpr PoolGroup kNewGroup = -1;
