// Inside the pool manager: the in-memory layout of pools and blocks on x86-64, the
// root table and the lock guard. Shared by the allocator, the reports and their tests;
// no other module reads pools directly.
//
// A pool is one zero-filled C-heap block of capacity + 112 bytes:
//   MemoryPool header (48 bytes), PoolBase (32), first block header (32), capacity bytes.
// Block headers and the PoolBase stay 32 bytes by keeping their links as 32-bit
// distances instead of pointers, so rounding to 32, the split threshold n + 64 and
// every size figure stay the same as with 32-bit pointers. Block data is 16-byte
// aligned, as the C heap's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/pool_types.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVA_POOL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KOVA_POOL_ASAN)
#define KOVA_POOL_ASAN 1
#endif

#ifdef KOVA_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace pool {

// Four ASCII characters in one little-endian word, so "%4.4s" of the word's bytes
// prints them in order.
constexpr uint32_t MakeSignature(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(text[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}
constexpr uint32_t kPoolSignature = MakeSignature("pool");
constexpr uint32_t kBaseSignature = MakeSignature("base");
constexpr uint32_t kFreeSignature = MakeSignature("free");
constexpr uint32_t kUsedSignature = MakeSignature("used");

constexpr uint32_t kUnit = 32;            // block header size and rounding unit
constexpr uint32_t kMinimumCapacity = 65536;

// The 32-byte header in front of every block's data. previous and next are distances
// in bytes from this header (previous backwards, next forwards); 0 means none.
struct MemoryBlock {
  uint32_t signature;
  uint32_t size;
  uint32_t previous;
  uint32_t next;
  const char *label;
  int32_t line;
  uint32_t time;
};

// Heads a pool's free list and is the previous block of its first block. Its words
// sit where a block keeps size and next, so the free-list walk treats it as one.
struct PoolBase {
  uint32_t signature;
  uint32_t largest;
  uint32_t previous;
  uint32_t first_free;
  uint8_t zero[16];
};

struct MemoryPool {
  uint32_t signature;
  uint32_t capacity;
  PoolGroup group;  // -1: free pool
  MemoryPool *next;
  const char *label;
  int32_t line;
  uint32_t time;
  const char *name;
};

static_assert(sizeof(MemoryBlock) == 32);
static_assert(sizeof(PoolBase) == 32);
static_assert(offsetof(PoolBase, largest) == offsetof(MemoryBlock, size));
static_assert(offsetof(PoolBase, first_free) == offsetof(MemoryBlock, next));
static_assert(sizeof(MemoryPool) == 48);
constexpr uint32_t kPoolOverhead = sizeof(MemoryPool) + sizeof(PoolBase) + sizeof(MemoryBlock);
static_assert(kPoolOverhead == 112 && kPoolOverhead % 16 == 0);

inline char *Bytes(void *p) { return static_cast<char *>(p); }
inline const char *Bytes(const void *p) { return static_cast<const char *>(p); }

// The PoolBase is handled as the block in front of the first block; its signature
// "base" keeps it from ever reading as free.
inline MemoryBlock *BaseOf(MemoryPool *pool) {
  return reinterpret_cast<MemoryBlock *>(Bytes(pool) + sizeof(MemoryPool));
}
inline MemoryPool *PoolOfBase(MemoryBlock *base) {
  return reinterpret_cast<MemoryPool *>(Bytes(base) - sizeof(MemoryPool));
}
inline MemoryBlock *FirstBlock(MemoryPool *pool) { return BaseOf(pool) + 1; }
inline char *PoolEnd(MemoryPool *pool) { return Bytes(FirstBlock(pool)) + kUnit + pool->capacity; }
inline char *DataOf(MemoryBlock *block) { return Bytes(block) + kUnit; }
inline MemoryBlock *HeaderOf(const void *data) {
  return reinterpret_cast<MemoryBlock *>(const_cast<char *>(Bytes(data)) - kUnit);
}

inline MemoryBlock *NextOf(MemoryBlock *block) {
  return block->next ? reinterpret_cast<MemoryBlock *>(Bytes(block) + block->next) : nullptr;
}
inline MemoryBlock *PreviousOf(MemoryBlock *block) {
  return block->previous ? reinterpret_cast<MemoryBlock *>(Bytes(block) - block->previous) : nullptr;
}
inline void SetNext(MemoryBlock *block, MemoryBlock *target) {
  block->next = target ? static_cast<uint32_t>(Bytes(target) - Bytes(block)) : 0;
}
inline void SetPrevious(MemoryBlock *block, MemoryBlock *target) {
  block->previous = target ? static_cast<uint32_t>(Bytes(block) - Bytes(target)) : 0;
}
// The block behind this one in address order, or none at the end of the pool.
inline MemoryBlock *BehindOf(MemoryPool *pool, MemoryBlock *block) {
  char *behind = DataOf(block) + block->size;
  return behind < PoolEnd(pool) ? reinterpret_cast<MemoryBlock *>(behind) : nullptr;
}

// Free block data is poisoned under AddressSanitizer, so a write through a stale
// pointer is reported where it happens. Headers are never poisoned.
inline void Poison(void *p, size_t n) {
#ifdef KOVA_POOL_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}
inline void Unpoison(void *p, size_t n) {
#ifdef KOVA_POOL_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}
inline bool IsPoisoned(const void *p, size_t n) {
#ifdef KOVA_POOL_ASAN
  return __asan_region_is_poisoned(const_cast<void *>(p), n) != nullptr;
#else
  (void)p;
  (void)n;
  return false;
#endif
}

// The root table. Heads, the summary sizes and the busy flag change only under
// CS_POOL; counts and in-use flags are also read without it.
struct RootTable {
  MemoryPool *head[kMemoryRootCount] = {};
  std::atomic<int> count[kMemoryRootCount] = {};
  // Set when a root is handed out or first used by number; cleared only by
  // TnxKovaFreePools, so a root that release emptied still belongs to its owner.
  std::atomic<bool> in_use[kMemoryRootCount] = {};
  size_t summary_size[kMemoryRootCount] = {};
  bool busy = false;
};
RootTable &Table();

inline bool ValidRoot(MemoryRoot root) { return root >= 1 && root < kMemoryRootCount; }

// Holds CS_POOL for a scope and marks the thread as its holder, so the dump and the
// name look-up called from inside walk the lists directly.
class PoolLock {
 public:
  PoolLock(const char *label, int line);
  ~PoolLock();
  PoolLock(const PoolLock &) = delete;
  PoolLock &operator=(const PoolLock &) = delete;
};
bool ThisThreadHoldsPool();
void ResetPoolMark();

// Seconds since the epoch from the pool clock (the test clock when one is set).
uint32_t PoolNow();

}  // namespace pool
