// The pool manager's allocation, free, merge, group, clear and release behaviour,
// observed through the pools' own headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "foundation/os_locks.h"
#include "foundation/pool.h"
#include "foundation/pool_layout.h"

namespace {

using namespace pool;

// Requests, frees, clears and releases memory through the pool manager, then reads the pool and
// block headers directly to see what each call did. In the fixture tests root_ starts at 0 and the
// first successful Alloc fills it in; Pools and PoolOf then follow that root's chain in the shared
// table. ExpectPoolsConsistent walks all pools of a root and is run after every step of the random
// test. The table and the settable clock outlive a single test, so fixture tests restore them in
// TearDown, and the PoolRootTest cases have to do it themselves.
constexpr char kLabel[] = "pooltest";
// The idle tests move the clock forward from here by fixed steps, so a pool's age is exact and no
// test has to wait.
constexpr time_t kClockStart = 1'000'000'000;

// Each test gets a fresh root, freed again at its end.
class PoolTest : public ::testing::Test {
 protected:
  // A root of 0 means that the test allocated nothing or has already given its root back, so there
  // is nothing to free.
  void TearDown() override {
    if (root_) TnxKovaFreePools(root_, kLabel, __LINE__);
    TnxKovaSetPoolClock(0);
  }

  // Takes the size first because most tests ask for one item; the pool call itself wants the count
  // before the size. Without a group variable the memory comes from the shared group.
  void *Alloc(size_t size, PoolGroup *group = nullptr, size_t count = 1) {
    return TnxKovaCallocMemory(&root_, group, count, size, kLabel, __LINE__);
  }
  void Free(void *p) { TnxKovaFreeMemory(p, kLabel, __LINE__); }

  std::vector<MemoryPool *> Pools() const {
    std::vector<MemoryPool *> pools;
    for (MemoryPool *p = Table().head[root_]; p; p = p->next) pools.push_back(p);
    return pools;
  }
  // The lower bound is strict because data starts behind its block header, so even the first
  // block's data lies above FirstBlock. Null means that the address is in none of this root's
  // pools.
  MemoryPool *PoolOf(const void *data) const {
    for (MemoryPool *p : Pools()) {
      if (Bytes(data) > Bytes(FirstBlock(p)) && Bytes(data) < PoolEnd(p)) return p;
    }
    return nullptr;
  }
  // The base block holds no data; its size field records the largest free block of the pool.
  static uint32_t Largest(MemoryPool *p) { return BaseOf(p)->size; }

  MemoryRoot root_ = 0;
};

// Walks every pool of the root by address and by free list and checks what the
// allocator relies on: blocks tile the data area exactly, each previous link names the
// block in front, no two free blocks touch, the free list holds exactly the free blocks
// in ascending order, a used block's next is the block behind it, and the pool's
// largest free is the largest free block.
void ExpectPoolsConsistent(MemoryRoot root) {
  for (MemoryPool *pool = Table().head[root]; pool; pool = pool->next) {
    std::vector<MemoryBlock *> free_by_address;
    // The base block counts as the block in front of the first one, so the first block's previous
    // link has to name it.
    MemoryBlock *before = BaseOf(pool);
    uint32_t largest = 0;
    char *at = Bytes(FirstBlock(pool));
    while (at < PoolEnd(pool)) {
      MemoryBlock *b = reinterpret_cast<MemoryBlock *>(at);
      ASSERT_TRUE(b->signature == kFreeSignature || b->signature == kUsedSignature);
      ASSERT_EQ(b->size % kUnit, 0u);
      // Has to pass before the walk moves on, since a bad size would send the next step outside
      // the pool.
      ASSERT_LE(DataOf(b) + b->size, PoolEnd(pool)) << "a block runs past its pool";
      ASSERT_EQ(PreviousOf(b), before);
      if (b->signature == kFreeSignature) {
        ASSERT_NE(before->signature, kFreeSignature) << "two free neighbours were not merged";
        free_by_address.push_back(b);
        largest = std::max(largest, b->size);
      } else {
        // The link of a used block names its neighbour whether that one is used or free, and is
        // null for the last block in the pool.
        ASSERT_EQ(NextOf(b), BehindOf(pool, b));
      }
      before = b;
      at = DataOf(b) + b->size;
    }
    ASSERT_EQ(at, PoolEnd(pool)) << "the blocks do not tile the pool";
    std::vector<MemoryBlock *> free_by_list;
    // The length bound ends the loop if the list runs in a circle; the list is then one entry too
    // long and the comparison below fails instead of hanging.
    for (MemoryBlock *b = NextOf(BaseOf(pool)); b && free_by_list.size() <= free_by_address.size(); b = NextOf(b))
      free_by_list.push_back(b);
    ASSERT_EQ(free_by_list, free_by_address);
    ASSERT_EQ(BaseOf(pool)->size, largest);
  }
}

struct RoundingCase {
  size_t count;
  size_t size;
  uint32_t taken;
};

TEST_F(PoolTest, RequestsAreRoundedUpToWholeUnits) {
  // The product is rounded, not the single item: 3 x 11 = 33 bytes take two units of 32, which is
  // 64, while rounding each item would give 96.
  const RoundingCase cases[] = {{1, 1, 32}, {1, 32, 32}, {1, 33, 64}, {3, 11, 64}, {2, 16, 32}, {1, 1000, 1024}};
  for (const RoundingCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " x " << c.size);
    void *p = Alloc(c.size, nullptr, c.count);
    ASSERT_NE(p, nullptr);
    // Callers may place any type with up to 16-byte alignment in the memory.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(HeaderOf(p)->signature, kUsedSignature);
    EXPECT_EQ(HeaderOf(p)->size, c.taken);
  }
}

TEST_F(PoolTest, ZeroCountOrSizeGivesNullWithoutTakingTheLock) {
  // This thread holds the pool lock while another one makes the calls, so a call that wanted the
  // lock would block and show up as a timeout.
  OSCriticalSection(CS_POOL, kLabel, __LINE__);
  auto result = std::async(std::launch::async, [this] {
    void *by_count = TnxKovaCallocMemory(&root_, nullptr, 0, 8, kLabel, __LINE__);
    void *by_size = TnxKovaCallocMemory(&root_, nullptr, 8, 0, kLabel, __LINE__);
    return by_count == nullptr && by_size == nullptr;
  });
  // A bound against a hang, not a speed figure: the call must not wait for CS_POOL.
  bool returned = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Released before the assertion, because a failed ASSERT leaves the function and the future from
  // std::async then waits for its thread, which could never finish while the lock is held.
  OSEndCriticalSection(CS_POOL, kLabel, __LINE__);
  ASSERT_TRUE(returned);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(root_, 0) << "a zero-sized request takes no root";
}

// A first request with the capacity its new pool should get and the largest free block that should
// remain afterwards.
struct FirstRequestCase {
  size_t size;
  uint32_t capacity;
  uint32_t largest;
};

TEST_F(PoolTest, FirstRequestSizesThePool) {
  // Up to 65536 bytes the pool has the standard capacity: 65536 - 32 - 32 for a header leaves
  // 65472. One byte more rounds to 65568 and gets 65536 on top, which makes 131104, and 131104 -
  // 65568 - 32 = 65504 stay free.
  const FirstRequestCase cases[] = {{32, 65536, 65472}, {65536, 65536, 0}, {65537, 131104, 65504}};
  for (const FirstRequestCase &c : cases) {
    SCOPED_TRACE(c.size);
    void *p = Alloc(c.size);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(Pools().size(), 1u);
    MemoryPool *pool = Pools()[0];
    EXPECT_EQ(pool->capacity, c.capacity);
    EXPECT_EQ(Largest(pool), c.largest);
    EXPECT_EQ(TnxKovaPoolCount(root_), 1);
    EXPECT_EQ(Bytes(p), Bytes(pool) + kPoolOverhead) << "the first block's data follows the headers";
    TnxKovaFreePools(root_, kLabel, __LINE__);
    EXPECT_EQ(TnxKovaPoolCount(root_), 0);
    // The root was just given back, so the variable returns to 0; the next case then takes a root
    // of its own and TearDown does not free this one again.
    root_ = 0;
  }
}

// The size of the freed hole, the size of the block that a 32-byte request gets from it, and the
// size of what is split off.
struct ReuseCase {
  size_t hole;
  uint32_t used;
  uint32_t rest;  // 0: no free block is split off
};

TEST_F(PoolTest, FreeBlockIsUsedWholeUpToTwoUnitsAboveTheRequest) {
  // A hole of 96 exceeds the request by 64, two units, and is handed out whole. A hole of 128
  // exceeds it by 96, which is split into a 32-byte header and a free block of 64.
  const ReuseCase cases[] = {{96, 96, 0}, {128, 32, 64}};
  for (const ReuseCase &c : cases) {
    SCOPED_TRACE(c.hole);
    PoolGroup group = kNewGroup;
    void *hole = Alloc(c.hole, &group);
    Alloc(32, &group);  // keeps the hole from merging with the rest of the pool
    Free(hole);
    ASSERT_EQ(HeaderOf(hole)->signature, kFreeSignature);
    ASSERT_EQ(HeaderOf(hole)->size, c.hole);

    void *p = Alloc(32, &group);
    // The hole is chosen although the far larger remainder of the pool is free too, so the earlier
    // block that fits wins over the biggest.
    ASSERT_EQ(p, hole);
    MemoryBlock *block = HeaderOf(p);
    EXPECT_EQ(block->size, c.used);
    if (c.rest) {
      MemoryBlock *rest = NextOf(block);
      ASSERT_NE(rest, nullptr);
      EXPECT_EQ(Bytes(rest), Bytes(p) + 32);
      EXPECT_EQ(rest->signature, kFreeSignature);
      EXPECT_EQ(rest->size, c.rest);
      EXPECT_EQ(PreviousOf(rest), block);
      // A split has to repair the block behind as well: its previous link named the old hole and
      // must now name the new free block.
      EXPECT_EQ(PreviousOf(BehindOf(PoolOf(p), rest)), rest);
    }
    TnxKovaClearPool(root_, group, kLabel, __LINE__);
  }
}

TEST_F(PoolTest, ThreeBlocksFillingAPoolMergeBackInEveryOrder) {
  const std::array<size_t, 3> sizes = {32, 32, 65408};  // 32 + 32 + 65408 + 2 headers = 65536
  // next_permutation visits all six orders only when it starts from the sorted one.
  std::array<int, 3> order = {0, 1, 2};
  do {
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
    PoolGroup group = kNewGroup;
    std::array<void *, 3> blocks{};
    for (int i = 0; i < 3; ++i) blocks[i] = Alloc(sizes[i], &group);
    MemoryPool *pool = PoolOf(blocks[0]);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(PoolOf(blocks[2]), pool);
    // After the two small blocks exactly 65536 - 2 x 64 = 65408 bytes are left, so the third
    // request uses the pool up without a remainder.
    ASSERT_EQ(Largest(pool), 0u);
    int pools_before = TnxKovaPoolCount(root_);

    for (int i : order) Free(blocks[i]);
    MemoryBlock *first = FirstBlock(pool);
    EXPECT_EQ(first->signature, kFreeSignature);
    // Merging returns the headers of the second and third block to the data area as well, which is
    // why the size reaches the full capacity and not just the sum of the three requests.
    EXPECT_EQ(first->size, pool->capacity);
    EXPECT_EQ(first->next, 0u);
    EXPECT_EQ(NextOf(BaseOf(pool)), first);
    EXPECT_EQ(Largest(pool), pool->capacity);
    EXPECT_EQ(pool->group, group) << "the pool turns free on the next walk, not at the free";

    // The next walk frees the pool, so a new group can take all of it.
    PoolGroup next = kNewGroup;
    // Only a pool whose whole capacity is one free block can serve this request, and the unchanged
    // pool count below shows that no new pool was made for it.
    void *whole = Alloc(65536, &next);
    EXPECT_EQ(PoolOf(whole), pool);
    EXPECT_NE(next, group);
    EXPECT_EQ(TnxKovaPoolCount(root_), pools_before);
    // Leaves the pool free, so the next order can start with it under another new group.
    TnxKovaClearPool(root_, next, kLabel, __LINE__);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(PoolTest, NewGroupsGetDistinctIdsAndSeparatePools) {
  PoolGroup first = kNewGroup;
  PoolGroup second = kNewGroup;
  void *a = Alloc(32, &first);
  void *b = Alloc(32, &second);
  EXPECT_NE(first, second);
  // The two reserved values would make a group look shared or free, so no group may receive them
  // as its id.
  for (PoolGroup id : {first, second}) {
    EXPECT_NE(id, kSharedGroup);
    EXPECT_NE(id, kNewGroup);
  }
  EXPECT_NE(PoolOf(a), PoolOf(b));
  EXPECT_EQ(PoolOf(a)->group, first);
  EXPECT_EQ(PoolOf(b)->group, second);
  EXPECT_EQ(TnxKovaPoolCount(root_), 2);
}

TEST_F(PoolTest, SharedGroupTakesAFreePool) {
  PoolGroup group = kNewGroup;
  MemoryPool *pool = PoolOf(Alloc(32, &group));
  TnxKovaClearPool(root_, group, kLabel, __LINE__);
  // A pool is marked free by having kNewGroup as its group.
  ASSERT_EQ(pool->group, kNewGroup);

  PoolGroup shared = kSharedGroup;
  void *p = Alloc(32, &shared);
  EXPECT_EQ(PoolOf(p), pool);
  EXPECT_EQ(pool->group, kSharedGroup);
  // Unlike kNewGroup, which is replaced by a fresh id, the shared value in the caller's variable
  // stays as it was.
  EXPECT_EQ(shared, kSharedGroup);
  EXPECT_EQ(PoolOf(Alloc(32)), pool) << "no group variable means the shared group";
}

TEST_F(PoolTest, ClearedPoolsAreFreeAndTheNextNewGroupTakesTheFirstLargeEnough) {
  PoolGroup group = kNewGroup;
  MemoryPool *small = PoolOf(Alloc(32, &group));
  // 100000 is a multiple of 32 and above the standard capacity, so the group needs a second pool,
  // sized as the request plus 65536.
  MemoryPool *large = PoolOf(Alloc(100000, &group));
  ASSERT_NE(small, large);
  EXPECT_EQ(large->capacity, 100000u + 65536u);
  EXPECT_STREQ(large->name, "Used Pool") << "a pool joining a group takes its first pool's name";

  TnxKovaClearPool(root_, group, kLabel, __LINE__);
  for (MemoryPool *p : {small, large}) {
    EXPECT_EQ(p->group, kNewGroup);
    EXPECT_STREQ(p->name, "Free Pool");
    EXPECT_EQ(Largest(p), p->capacity);
    EXPECT_EQ(FirstBlock(p)->size, p->capacity);
    // Clearing leaves the label of the clearing call on the pool.
    EXPECT_STREQ(p->label, kLabel);
  }
  EXPECT_EQ(TnxKovaPoolCount(root_), 2) << "cleared pools stay in the root";

  PoolGroup next = kNewGroup;
  // 70000 rounds to 70016, which is too big for the small pool's 65536, so the search has to pass
  // over a free pool and take the large one.
  void *p = Alloc(70000, &next);
  EXPECT_EQ(PoolOf(p), large);
  EXPECT_STREQ(large->name, "Used Pool");
  EXPECT_EQ(large->group, next);
  EXPECT_NE(next, group);
  EXPECT_EQ(small->group, kNewGroup);
}

// Neither value names a single owner's group: one stands for memory used in common and the other
// marks free pools, so a clear with either must leave live blocks alone.
TEST_F(PoolTest, ClearingIgnoresTheSharedAndTheNewGroup) {
  void *shared = Alloc(64);
  std::memset(shared, 0x11, 64);
  TnxKovaClearPool(root_, kSharedGroup, kLabel, __LINE__);
  TnxKovaClearPool(root_, kNewGroup, kLabel, __LINE__);
  EXPECT_EQ(HeaderOf(shared)->signature, kUsedSignature);
  EXPECT_EQ(static_cast<unsigned char *>(shared)[63], 0x11);
}

// A group's id used to be its first pool's address. That pool turns free once its own
// blocks are freed, while the group still owns other pools; the next new group then
// got the same id, and one clear wiped both.
TEST_F(PoolTest, AGroupWhoseFirstPoolEmptiedKeepsItsIdAlone) {
  PoolGroup group = kNewGroup;
  void *small = Alloc(32, &group);
  void *big = Alloc(65500, &group);  // 65504 no longer fits beside the first block
  MemoryPool *first = PoolOf(small);
  MemoryPool *second = PoolOf(big);
  ASSERT_NE(first, second);
  Free(small);

  // The walk made by this request finds the emptied pool, frees it and gives it to the new group,
  // while the old group still owns its second pool.
  PoolGroup other = kNewGroup;
  unsigned char *data = static_cast<unsigned char *>(Alloc(64, &other));
  ASSERT_EQ(PoolOf(data), first) << "the emptied pool is free again";
  EXPECT_NE(other, group);
  std::memset(data, 0x5A, 64);

  // The clear must reach the second pool and leave the first alone, since that one now belongs to
  // the other group.
  TnxKovaClearPool(root_, group, kLabel, __LINE__);
  EXPECT_EQ(second->group, kNewGroup);
  EXPECT_EQ(first->group, other);
  EXPECT_EQ(HeaderOf(data)->signature, kUsedSignature);
  EXPECT_TRUE(std::all_of(data, data + 64, [](unsigned char c) { return c == 0x5A; }));
}

// An emptied slot used to count as free, so a root emptied by the release of idle
// pools could be handed to a second owner while the first still held it.
TEST(PoolRootTest, ARootEmptiedByReleaseStaysItsOwners) {
  TnxKovaSetPoolClock(kClockStart);
  MemoryRoot owner = 0;
  PoolGroup group = kNewGroup;
  ASSERT_NE(TnxKovaCallocMemory(&owner, &group, 1, 32, kLabel, __LINE__), nullptr);
  // Only a free pool can be released as idle, so the group is cleared before the clock moves on by
  // 100 seconds.
  TnxKovaClearPool(owner, group, kLabel, __LINE__);
  TnxKovaSetPoolClock(kClockStart + 100);
  TnxKovaReleaseMemoryPool(10, kLabel, __LINE__);
  ASSERT_EQ(TnxKovaPoolCount(owner), 0);
  // Having no pools and being unused are different states: the slot stays taken until
  // TnxKovaFreePools gives it up.
  EXPECT_TRUE(TnxKovaIsRootInUse(owner));

  MemoryRoot stranger = 0;
  ASSERT_NE(TnxKovaCallocMemory(&stranger, nullptr, 1, 32, kLabel, __LINE__), nullptr);
  EXPECT_NE(stranger, owner);

  TnxKovaFreePools(owner, kLabel, __LINE__);
  EXPECT_FALSE(TnxKovaIsRootInUse(owner));
  TnxKovaFreePools(stranger, kLabel, __LINE__);
  MemoryRoot again = 0;
  ASSERT_NE(TnxKovaCallocMemory(&again, nullptr, 1, 32, kLabel, __LINE__), nullptr);
  EXPECT_EQ(again, owner) << "after TnxKovaFreePools the slot is handed out again";
  TnxKovaFreePools(again, kLabel, __LINE__);
  // This test has no fixture, so it puts the clock back itself for the tests that follow.
  TnxKovaSetPoolClock(0);
}

TEST(PoolRootTest, ARootUsedByNumberIsInUse) {
  // A root number set by the caller is used as it stands, while a variable holding 0 gets a slot
  // chosen for it.
  MemoryRoot root = 40;
  ASSERT_FALSE(TnxKovaIsRootInUse(root));
  ASSERT_NE(TnxKovaCallocMemory(&root, nullptr, 1, 32, kLabel, __LINE__), nullptr);
  EXPECT_EQ(root, 40);
  EXPECT_TRUE(TnxKovaIsRootInUse(40));
  EXPECT_EQ(TnxKovaPoolCount(40), 1);
  TnxKovaFreePools(40, kLabel, __LINE__);
  EXPECT_FALSE(TnxKovaIsRootInUse(40));
}

TEST(PoolRootTest, OutOfRangeRootsAreRefusedAndChangeNothing) {
  // 0 and 50 lie directly outside the valid range at either end. A zero asks for a new root when
  // allocating, but these calls refuse it.
  for (MemoryRoot root : {0, -1, 50, 1000}) {
    SCOPED_TRACE(root);
    TnxKovaClearPool(root, 5, kLabel, __LINE__);
    TnxKovaNamePool(root, 5, "x", kLabel, __LINE__);
    TnxKovaFreePools(root, kLabel, __LINE__);
    EXPECT_EQ(TnxKovaPoolCount(root), 0);
    EXPECT_FALSE(TnxKovaIsRootInUse(root));
    EXPECT_STREQ(GetGroupPoolName(root, 5), "Used Pool");
  }
}

TEST_F(PoolTest, FreedMemoryReadsZerosWhenHandedOutAgain) {
  unsigned char *p = static_cast<unsigned char *>(Alloc(256));
  std::memset(p, 0xAA, 256);
  Free(p);
  unsigned char *q = static_cast<unsigned char *>(Alloc(256));
  // The same address has to come back, or the zero check would look at bytes that were never
  // written.
  ASSERT_EQ(q, p);
  EXPECT_TRUE(std::all_of(q, q + 256, [](unsigned char c) { return c == 0; }));
}

TEST_F(PoolTest, ReleaseReturnsOnlyFreePoolsOlderThanTheIdleTime) {
  TnxKovaSetPoolClock(kClockStart);
  PoolGroup idle = kNewGroup;
  PoolGroup busy = kNewGroup;
  MemoryPool *head = PoolOf(Alloc(32, &idle));
  MemoryPool *used = PoolOf(Alloc(32, &busy));
  ASSERT_EQ(Pools().front(), head);
  // The clear stamps the pool with the clock's current value, and its idle time counts from there.
  TnxKovaClearPool(root_, idle, kLabel, __LINE__);

  TnxKovaSetPoolClock(kClockStart + 10);
  TnxKovaReleaseMemoryPool(10, kLabel, __LINE__);
  EXPECT_EQ(TnxKovaPoolCount(root_), 2) << "exactly 10 s old is kept";
  EXPECT_EQ(Pools().front(), head);

  // The age must exceed the limit: 10 is kept with a limit of 10, and 11 is released.
  TnxKovaSetPoolClock(kClockStart + 11);
  TnxKovaReleaseMemoryPool(10, kLabel, __LINE__);
  EXPECT_EQ(TnxKovaPoolCount(root_), 1);
  ASSERT_EQ(Pools().size(), 1u);
  EXPECT_EQ(Pools().front(), used) << "the head's successor becomes the head";

  TnxKovaSetPoolClock(kClockStart + 100000);
  TnxKovaReleaseMemoryPool(10, kLabel, __LINE__);
  EXPECT_EQ(Pools().size(), 1u) << "a pool in use is never released";
  EXPECT_EQ(TnxKovaPoolCount(root_), 1);
}

TEST_F(PoolTest, NamesFollowTheGroupsFirstPool) {
  // Static because the pool stores the pointer and not a copy, so the text has to outlive every
  // pool that bears it.
  static const char kName[] = "Request /index.htm";
  PoolGroup group = kNewGroup;
  MemoryPool *first = PoolOf(Alloc(32, &group));
  TnxKovaNamePool(root_, group, kName, kLabel, __LINE__);
  EXPECT_EQ(first->name, kName) << "the pool keeps the text itself";
  // 65500 rounds to 65504, more than the 65472 left in the first pool, so the group gets a second
  // pool that inherits the name.
  MemoryPool *second = PoolOf(Alloc(65500, &group));
  ASSERT_NE(second, first);
  EXPECT_EQ(second->name, kName);
  EXPECT_EQ(GetGroupPoolName(root_, group), kName);
  EXPECT_STREQ(GetGroupPoolName(root_, group + 1000), "Used Pool");
}

TEST_F(PoolTest, CheckMemoryKnowsOnlyUsedBlocks) {
  void *p = Alloc(64);
  Alloc(32);  // keeps p's header from being merged away when it is freed
  EXPECT_TRUE(TnxKovaCheckMemory(p, kLabel, __LINE__));
  alignas(16) static char foreign[64] = {};
  // The offset keeps the 32 bytes in front of the pointer inside the array; that is where a block
  // header would be, and its zeros carry no used signature.
  EXPECT_FALSE(TnxKovaCheckMemory(foreign + 32, kLabel, __LINE__));
  EXPECT_FALSE(TnxKovaCheckMemory(nullptr, kLabel, __LINE__));
  Free(p);
  EXPECT_FALSE(TnxKovaCheckMemory(p, kLabel, __LINE__));
}

TEST_F(PoolTest, FreeAndClearEmptiesTheVariable) {
  void *p = Alloc(48);
  TnxKovaFreeAndClearMemory(&p, kLabel, __LINE__);
  EXPECT_EQ(p, nullptr);
  TnxKovaFreeAndClearMemory(&p, kLabel, __LINE__);  // already null: nothing to free
  TnxKovaFreeAndClearMemory(nullptr, kLabel, __LINE__);
  // The pool's one block is free again and has merged with the remainder, so the memory was really
  // given back and not just the pointer cleared.
  EXPECT_EQ(Largest(Pools().front()), Pools().front()->capacity);
}

TEST_F(PoolTest, FreeingNullChangesNothing) {
  void *p = Alloc(32);
  uint32_t largest = Largest(Pools().front());
  Free(nullptr);
  EXPECT_EQ(Largest(Pools().front()), largest);
  EXPECT_EQ(HeaderOf(p)->signature, kUsedSignature);
}

// Random requests, frees and clears in two groups, with the pools checked after every
// step and every live block's contents checked against what was written into it.
TEST_F(PoolTest, RandomRequestsAndFreesKeepEveryPoolConsistent) {
  // The test's own record of a block it holds: where it is, the size asked for, the byte it was
  // filled with and the index of its group.
  struct Live {
    unsigned char *data;
    size_t size;
    unsigned char mark;
    int group;
  };
  std::vector<Live> live;
  PoolGroup groups[2] = {kNewGroup, kNewGroup};
  // The fixed seed makes each run take the same steps, so a failure can be repeated and the traced
  // step number finds it.
  uint32_t state = 2024;
  auto next = [&state](uint32_t bound) {
    state = state * 1664525u + 1013904223u;
    // The lowest bits of such a generator repeat after short cycles, so eight of them are dropped
    // before the remainder is taken.
    return (state >> 8) % bound;
  };
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    uint32_t what = next(100);
    // Out of 100, 55 values allocate, 43 free and 2 clear a group; with nothing live the step
    // always allocates, so the free branch never picks from an empty list.
    if (what < 55 || live.empty()) {
      int g = static_cast<int>(next(2));
      // One request in ten may reach 70000 bytes, beyond the standard capacity, so oversized pools
      // occur too. The added 1 avoids a size of zero, which would return null.
      size_t size = 1 + next(next(10) == 0 ? 70000 : 3000);
      auto *p = static_cast<unsigned char *>(Alloc(size, &groups[g]));
      ASSERT_NE(p, nullptr);
      ASSERT_TRUE(std::all_of(p, p + size, [](unsigned char c) { return c == 0; })) << "handed out dirty";
      // Marks run from 1 to 255 and are never zero, so used bytes that were not cleared stand out
      // when the memory is handed out again.
      unsigned char mark = static_cast<unsigned char>(1 + next(255));
      std::memset(p, mark, size);
      live.push_back({p, size, mark, g});
    } else if (what < 98) {
      size_t i = next(static_cast<uint32_t>(live.size()));
      Free(live[i].data);
      live.erase(live.begin() + static_cast<long>(i));
    } else {
      int g = static_cast<int>(next(2));
      TnxKovaClearPool(root_, groups[g], kLabel, __LINE__);
      // The clear took the blocks of this group with it, so their records go as well; freeing or
      // checking them later would touch memory they no longer own.
      live.erase(std::remove_if(live.begin(), live.end(), [g](const Live &l) { return l.group == g; }), live.end());
    }
    ExpectPoolsConsistent(root_);
    // A failed ASSERT inside the helper returns only from the helper, so the test has to stop
    // itself before it goes on with damaged pools.
    if (HasFatalFailure()) return;
    // Reading every live block is the costly part, so it runs on every hundredth step, and once
    // more after the loop.
    if (step % 100 == 0) {
      for (const Live &l : live)
        ASSERT_TRUE(std::all_of(l.data, l.data + l.size, [&l](unsigned char c) { return c == l.mark; }));
    }
  }
  for (const Live &l : live)
    EXPECT_TRUE(std::all_of(l.data, l.data + l.size, [&l](unsigned char c) { return c == l.mark; }));
}

TEST_F(PoolTest, MergesKeepTheLinksConsistent) {
  // Frees in a pattern that exercises forward, backward and double merges, then walks
  // the pool by address and by free list and checks that both agree.
  PoolGroup group = kNewGroup;
  std::vector<void *> blocks;
  for (int i = 0; i < 12; ++i) blocks.push_back(Alloc(32 * (i % 4 + 1), &group));
  // Freeing 2 joins it with 1 and 3 on both sides, and 6 does the same with 5 and 7; 10 stays
  // alone between used blocks. Freeing 0 last merges forward into 1 to 3, giving 32 + 64 + 96 +
  // 128 plus three headers = 416 bytes.
  for (int i : {1, 3, 2, 7, 5, 6, 10, 0}) Free(blocks[i]);
  MemoryPool *pool = PoolOf(blocks[0]);

  std::vector<MemoryBlock *> free_by_address;
  MemoryBlock *before = BaseOf(pool);
  uint32_t largest = 0;
  // BehindOf gives null after the pool's last block, which ends the walk.
  for (MemoryBlock *b = FirstBlock(pool); b; b = BehindOf(pool, b)) {
    EXPECT_EQ(PreviousOf(b), before);
    if (b->signature == kFreeSignature) {
      EXPECT_NE(before->signature, kFreeSignature) << "two free neighbours were not merged";
      free_by_address.push_back(b);
      largest = std::max(largest, b->size);
    } else {
      EXPECT_EQ(NextOf(b), BehindOf(pool, b));
    }
    before = b;
  }
  std::vector<MemoryBlock *> free_by_list;
  for (MemoryBlock *b = NextOf(BaseOf(pool)); b; b = NextOf(b)) free_by_list.push_back(b);
  EXPECT_EQ(free_by_list, free_by_address);
  EXPECT_EQ(Largest(pool), largest);
}

}  // namespace
