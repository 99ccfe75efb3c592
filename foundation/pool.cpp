// The memory pool manager: roots of pools taken from the C heap, groups of pools
// within a root, first-fit blocks with the caller's label and line, group clearing,
// release of idle pools, and the fatal end. The layout is in pool_layout.h; the dump
// and the debug-page listings are in pool_report.cpp.
#include "foundation/pool.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/debug.h"
#include "foundation/os_locks.h"
#include "foundation/os_process.h"
#include "foundation/pool_layout.h"

namespace pool {

namespace {

// Printed with __LINE__ in fatal messages to show which check of the manager failed, next to the
// caller's own label and line.
constexpr char kLabel[] = "pool";
constexpr char kNewPoolName[] = "New Pool";
constexpr char kUsedPoolName[] = "Used Pool";
constexpr char kFreePoolName[] = "Free Pool";

// The largest request whose pool (rounded size + 65536 + overhead) still fits the
// 32-bit capacity and distances.
constexpr size_t kLargestRequest = (UINT32_MAX - kMinimumCapacity - kPoolOverhead) & ~size_t{kUnit - 1};

// The pool lists change only under CS_POOL. The counts and in_use marks are atomics, so
// TnxKovaPoolCount and TnxKovaIsRootInUse can read them without the lock.
RootTable g_table;
// Set while this thread is inside a PoolLock; GetGroupPoolName uses it to avoid entering the lock
// a second time.
thread_local bool t_holds_pool = false;
// Zero means the real time; another value is returned by PoolNow as the current second.
std::atomic<int64_t> g_test_clock{0};
// Group ids come from a counter, never from an address: a pool whose blocks were all
// freed turns free while its group may still own other pools, so an address-based id
// could be handed to a second group, and one clear would then wipe both.
uint64_t g_group_counter = 0;  // under CS_POOL

inline unsigned long Hex(const void *p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }
inline unsigned long Hex(PoolGroup group) { return static_cast<unsigned long>(group); }
inline const char *Text(const char *text) { return text ? text : "unknown"; }

// A signature word as four printable bytes for "%4.4s".
struct SignatureText {
  // The bytes are copied in memory order and ended with a NUL, so the word prints as it lies in
  // the header.
  explicit SignatureText(uint32_t word) {
    std::memcpy(text, &word, 4);
    text[4] = 0;
  }
  char text[5];
};

bool MemoryTraceOn() { return DebugCategory(DEBUG_MEMORY) != 0; }

// The busy flag: set for the run of every locked operation, so a second entry (the
// lock failing to exclude, or a locked operation called from inside one) ends the
// process instead of corrupting the lists.
class BusyScope {
 public:
  // Declared after the PoolLock in the operations that take one, so it is destroyed first and the
  // flag is cleared while the lock is still held.
  BusyScope(const char *function, const char *label, int line) {
    if (g_table.busy) TnxKovaPoolCallocExit(label, line, "%s: not blocking %s#%d\n", function, kLabel, __LINE__);
    g_table.busy = true;
  }
  ~BusyScope() { g_table.busy = false; }
  BusyScope(const BusyScope &) = delete;
  BusyScope &operator=(const BusyScope &) = delete;
};

// Needs CS_POOL for the counter. The two reserved values are skipped, since a real group with one
// of them would be taken for the shared group or for a free pool.
PoolGroup NewGroupId() {
  PoolGroup id;
  do {
    id = static_cast<PoolGroup>(++g_group_counter);
  } while (id == kSharedGroup || id == kNewGroup);
  return id;
}

// The first pool of the group in list order gives the name. The caller must hold the lock, as the
// list is walked.
const char *GroupPoolName(MemoryRoot root, PoolGroup group) {
  if (!ValidRoot(root)) return kUsedPoolName;
  for (MemoryPool *p = g_table.head[root]; p; p = p->next) {
    if (p->group == group) return p->name;
  }
  return kUsedPoolName;
}

// Never returns, so a non-zero request either yields memory or ends the process.
[[noreturn]] void FailAllocation(size_t size, size_t count, MemoryRoot root, PoolGroup group, const char *label,
                                 int line) {
  TnxKovaPoolCallocExit(label, line, "%s: fail %d/%d root %d group %016lX %s#%d\n", "TnxKovaCallocMemory",
                        static_cast<int>(size), static_cast<int>(count), root, Hex(group), kLabel, __LINE__);
}

// Makes the pool's data area one free block again, zero-filled.
void ResetPoolBlocks(MemoryPool *p, const char *label, int line, uint32_t now) {
  MemoryBlock *base = BaseOf(p);
  MemoryBlock *first = FirstBlock(p);
  // In the PoolBase, size is the largest free block and next is the head of the free list.
  base->size = p->capacity;
  base->previous = 0;
  SetNext(base, first);
  // Free data is kept poisoned, so it has to be opened before memset touches it.
  Unpoison(first, kUnit + p->capacity);
  std::memset(first, 0, kUnit + p->capacity);
  first->signature = kFreeSignature;
  first->size = p->capacity;
  SetPrevious(first, base);
  first->next = 0;
  first->label = label;
  first->line = line;
  first->time = now;
  Poison(DataOf(first), p->capacity);
}

// Small requests share a pool of the minimum capacity, and larger ones get that much on top. A
// request of 1000 rounded bytes gives 65536, one of 100000 gives 165536. The caller's limit on n
// keeps the sum within 32 bits.
MemoryPool *CreatePool(MemoryRoot root, uint32_t n, const char *label, int line, uint32_t now) {
  uint32_t capacity = n <= kMinimumCapacity ? kMinimumCapacity : n + kMinimumCapacity;
  void *memory = std::calloc(1, size_t{capacity} + kPoolOverhead);
  if (!memory) return nullptr;
  MemoryPool *p = static_cast<MemoryPool *>(memory);
  p->signature = kPoolSignature;
  p->capacity = capacity;
  p->group = kNewGroup;
  p->next = nullptr;
  p->label = label;
  p->line = line;
  p->time = now;
  p->name = kNewPoolName;
  BaseOf(p)->signature = kBaseSignature;
  ResetPoolBlocks(p, label, line, now);

  // New pools go to the end, so the search tries older pools first.
  MemoryPool **tail = &g_table.head[root];
  while (*tail) tail = &(*tail)->next;
  *tail = p;
  g_table.count[root].fetch_add(1, std::memory_order_relaxed);
  return p;
}

[[noreturn]] void BadLink(MemoryRoot root, MemoryPool *p, MemoryBlock *block, const char *label, int line) {
  TnxKovaPoolCallocExit(label, line, "%s: bad link %016lX root %d pool %016lX group %016lX %s#%d\n",
                        "TnxKovaCallocMemory", Hex(block), root, Hex(p), Hex(p->group), kLabel, __LINE__);
}

// First fit of n bytes in the pool's free list. The walk runs over the whole list to
// check its order and to recompute the pool's largest free block.
void *FirstFit(MemoryRoot root, MemoryPool *p, uint32_t n, const char *label, int line, uint32_t now) {
  MemoryBlock *base = BaseOf(p);
  char *end = PoolEnd(p);
  MemoryBlock *previous = base;
  MemoryBlock *block = NextOf(base);
  MemoryBlock *allocated = nullptr;
  uint32_t largest = 0;
  while (block) {
    // The block is checked to lie inside the pool, to be marked free and to end within the pool
    // before its size and link are used.
    if (Bytes(block) < Bytes(FirstBlock(p)) || Bytes(block) >= end || block->signature != kFreeSignature ||
        DataOf(block) + block->size > end) {
      BadLink(root, p, block, label, line);
    }
    MemoryBlock *next_free = NextOf(block);
    // The list must rise strictly by address. That also rules out a cycle, so the walk is bound to
    // end.
    if (next_free && next_free <= block) {
      TnxKovaPoolCallocExit(label, line, "%s: bad link (%016lX/%5d > %016lX) root %d group %016lX %s#%d\n",
                            "TnxKovaCallocMemory", Hex(block), static_cast<int>(block->size), Hex(next_free), root,
                            Hex(p->group), kLabel, __LINE__);
    }
    if (!allocated && block->size >= n) {
      uint32_t s = block->size;
      // Split only when the rest keeps more than one unit of data behind its own header. With s =
      // n + 3 units, the rest has 2 units; with s = n + 2 units, the whole block is handed out.
      if (s > n + 2 * kUnit) {
        MemoryBlock *rest = reinterpret_cast<MemoryBlock *>(DataOf(block) + n);
        // The new header lies in what was poisoned free data.
        Unpoison(rest, kUnit);
        rest->signature = kFreeSignature;
        rest->size = s - n - kUnit;
        SetPrevious(rest, block);
        SetNext(rest, next_free);
        rest->label = label;
        rest->line = line;
        rest->time = now;
        // The rest takes the block's place in the free list.
        SetNext(previous, rest);
        block->size = n;
        SetNext(block, rest);
        // The previous links join physical neighbours, used or free, so the block behind must now
        // point back to the rest.
        if (MemoryBlock *behind = BehindOf(p, rest)) SetPrevious(behind, rest);
        if (MemoryTraceOn()) {
          DebugOutput("%s: split %016lX/%5d rest %016lX/%5d\n", "TnxKovaCallocMemory", Hex(block),
                      static_cast<int>(n), Hex(rest), static_cast<int>(rest->size));
        }
        next_free = rest;  // the walk goes on with the rest
      } else {
        // An exact fit, or a block at most two headers larger, is used whole.
        SetNext(previous, next_free);
        // The block leaves the free list, so its next changes from the next free block to the
        // physical neighbour that TnxKovaFreeMemoryEx expects there.
        SetNext(block, BehindOf(p, block));
        if (MemoryTraceOn()) {
          DebugOutput("%s: use %016lX/%5d\n", "TnxKovaCallocMemory", Hex(block), static_cast<int>(s));
        }
      }
      block->signature = kUsedSignature;
      block->label = label;
      block->line = line;
      block->time = now;
      Unpoison(DataOf(block), block->size);
      // The whole block is cleared, including the bytes added by rounding.
      std::memset(DataOf(block), 0, block->size);
      allocated = block;
      block = next_free;
      // previous stays as it is, because the block just taken is no longer in the free list, and
      // its size must not count as free.
      continue;
    }
    if (block->size > largest) largest = block->size;
    previous = block;
    block = next_free;
  }
  // TnxKovaCallocMemory chooses pools by this value alone, so it has to be exact after each
  // allocation.
  base->size = largest;
  return allocated ? DataOf(allocated) : nullptr;
}

// Only gives back the memory; taking the pool out of its root's list is up to the caller.
void ReleasePoolMemory(MemoryPool *p) {
  Unpoison(p, size_t{p->capacity} + kPoolOverhead);
  std::free(p);
}

// The text is stored as a pointer, not copied, so it must live as long as the group's pools use
// it. The caller must hold the lock.
void NameGroup(MemoryRoot root, PoolGroup group, const char *text, const char *label, int line) {
  for (MemoryPool *p = g_table.head[root]; p; p = p->next) {
    if (p->group != group) continue;
    p->name = text;
    p->label = label;
    p->line = line;
  }
  if (DebugCategory(DEBUG_MEMORY | DEBUG_MEMORYTRACE)) {
    DebugOutput("%s: group %016lX '%s' %s#%d\n", "NamePool", Hex(group), text ? text : "Unknown", Text(label),
                line);
  }
}

}  // namespace

RootTable &Table() { return g_table; }
bool ThisThreadHoldsPool() { return t_holds_pool; }

// Clears the mark of the calling thread only; the critical section itself is not touched.
void ResetPoolMark() { t_holds_pool = false; }

PoolLock::PoolLock(const char *label, int line) {
  OSCriticalSection(CS_POOL, label, line);
  // Set after entering and cleared before leaving, so the mark is never set without the lock. It
  // is a flag, not a count, and does not support nesting.
  t_holds_pool = true;
}

PoolLock::~PoolLock() {
  t_holds_pool = false;
  OSEndCriticalSection(CS_POOL, kLabel, __LINE__);
}

uint32_t PoolNow() {
  int64_t now = g_test_clock.load(std::memory_order_relaxed);
  if (now == 0) now = static_cast<int64_t>(std::time(nullptr));
  return static_cast<uint32_t>(now);
}

}  // namespace pool

using namespace pool;

// Takes zeroed memory from the first pool of the root that belongs to the group or is free and has
// a large enough block, else from a new pool. The root and group variables are also outputs: a
// root of 0 and a group of kNewGroup are replaced by the values chosen, so later calls with the
// same variables stay together.
void *TnxKovaCallocMemory(MemoryRoot *root_variable, PoolGroup *group_variable, size_t count, size_t size,
                          const char *label, int line) {
  static constexpr char kFunction[] = "TnxKovaCallocMemory";
  // A request for nothing gives null without taking the lock and without ending the process.
  if (count == 0 || size == 0) return nullptr;

  PoolLock lock(label, line);
  BusyScope busy(kFunction, label, line);
  // Without a group variable the memory goes to the shared group, which TnxKovaClearPool does not
  // clear.
  PoolGroup group = group_variable ? *group_variable : kSharedGroup;

  if (!root_variable) {
    DebugOutput("%s: no root pointer %s#%d\n", kFunction, Text(label), line);
    FailAllocation(size, count, 0, group, label, line);
  }
  MemoryRoot root = *root_variable;
  if (root == 0) {
    // Roots are numbered from 1, as 0 stands for "not chosen yet". Searching and marking happen
    // under the same lock, so two threads cannot be given the same root.
    for (MemoryRoot r = 1; r < kMemoryRootCount; ++r) {
      if (!g_table.in_use[r].load(std::memory_order_relaxed)) {
        root = r;
        break;
      }
    }
    if (root == 0) {
      DebugOutput("%s: no roots available %s#%d\n", kFunction, Text(label), line);
      FailAllocation(size, count, 0, group, label, line);
    }
    *root_variable = root;
  } else if (!ValidRoot(root)) {
    DebugOutput("%s: root %d out of range %s#%d\n", kFunction, root, Text(label), line);
    *root_variable = 0;
    FailAllocation(size, count, root, group, label, line);
  }
  g_table.in_use[root].store(true, std::memory_order_relaxed);

  size_t total = 0;
  // Must come before the rounding and the cast to 32 bits, which rely on a total no larger than
  // kLargestRequest.
  if (__builtin_mul_overflow(count, size, &total) || total > kLargestRequest) {
    DebugOutput("%s: request %zu/%zu too large %s#%d\n", kFunction, size, count, Text(label), line);
    FailAllocation(size, count, root, group, label, line);
  }
  // Rounds up to a whole number of units, so headers placed behind the data stay aligned: one byte
  // takes one unit.
  uint32_t n = static_cast<uint32_t>((total + kUnit - 1) & ~size_t{kUnit - 1});
  uint32_t now = PoolNow();
  if (MemoryTraceOn()) {
    DebugOutput("%s: root %d group %016lX %d/%d(=%d) %s#%d\n", kFunction, root, Hex(group), static_cast<int>(size),
                static_cast<int>(count), static_cast<int>(n), Text(label), line);
  }

  MemoryPool *chosen = nullptr;
  for (MemoryPool *p = g_table.head[root]; p; p = p->next) {
    MemoryBlock *base = BaseOf(p);
    // The largest free block equals the capacity only when the frees have merged everything back
    // into one block. Such a pool loses its group here and can serve any other.
    if (base->size == p->capacity) p->group = kNewGroup;  // all its blocks are free again
    if (MemoryTraceOn()) {
      DebugOutput("%s: pool %016lX/%5d group %016lX largest %5d\n", kFunction, Hex(p), static_cast<int>(p->capacity),
                  Hex(p->group), static_cast<int>(base->size));
    }
    // With kNewGroup as the request's group only free pools pass, so a new group never starts in a
    // pool that others use.
    if (p->group != group && p->group != kNewGroup) continue;
    // No free block can exceed the pool, so a larger recorded size means the PoolBase is damaged.
    if (base->size > p->capacity) {
      TnxKovaPoolCallocExit(label, line, "%s: improper size (%d > %d) root %d group %016lX %s#%d\n", kFunction,
                            static_cast<int>(base->size), static_cast<int>(p->capacity), root, Hex(p->group), kLabel,
                            __LINE__);
    }
    if (base->size >= n) {
      chosen = p;
      break;
    }
  }

  bool created = false;
  if (!chosen) {
    created = true;
    chosen = CreatePool(root, n, label, line, now);
    if (!chosen) {
      DebugOutput("%s: error calloc failed %s#%d\n", kFunction, Text(label), line);
      FailAllocation(size, count, root, group, label, line);
    }
    if (DebugCategory(DEBUG_MEMORY | DEBUG_MEMORYSUMMARY)) {
      DebugOutput("%s: %d/%d(=%d) new pool %5d(=%d) group %016lX %s#%d\n", kFunction, static_cast<int>(size),
                  static_cast<int>(count), static_cast<int>(n), static_cast<int>(chosen->capacity),
                  static_cast<int>(chosen->capacity + kPoolOverhead), Hex(group), Text(label), line);
    }
  }

  // True for a pool just created and for a free one being reused; both take on the request's group
  // here.
  if (chosen->group == kNewGroup) {
    if (group == kNewGroup) {
      chosen->group = NewGroupId();
      chosen->name = kUsedPoolName;
    } else {
      chosen->group = group;
      chosen->name = GroupPoolName(root, group);
    }
    chosen->label = label;
    chosen->line = line;
    chosen->time = now;
  }
  // Written only when it changes: displays of live requests read a request's group
  // variable from other threads while the request allocates in that group.
  if (group_variable && *group_variable != chosen->group) *group_variable = chosen->group;

  void *data = FirstFit(root, chosen, n, label, line, now);
  // The pool was chosen because a block of at least n was recorded, so finding none means the
  // record and the list disagree.
  if (!data) FailAllocation(size, count, root, group, label, line);

  if (DebugCategory(DEBUG_MEMORY | DEBUG_MEMORYSUMMARY | DEBUG_MEMORYTRACE)) {
    // With only the summary category on, a request is shown when its element size exceeds that of
    // the previous request logged for this root. After sizes 100 and 50, a request of 80 is shown.
    if (DebugCategory(DEBUG_MEMORY | DEBUG_MEMORYTRACE) ||
        (DebugCategory(DEBUG_MEMORYSUMMARY) && size > g_table.summary_size[root])) {
      DebugOutput("%s: used %016lX %d/%d group %016lX %s#%d\n", kFunction, Hex(data), static_cast<int>(size),
                  static_cast<int>(count), Hex(chosen->group), Text(label), line);
    }
    g_table.summary_size[root] = size;
  }
  if (created && MemoryTraceOn()) TnxKovaDumpPools(root);
  return data;
}

// Takes no lock: the caller must already hold CS_POOL, as TnxKovaFreeMemory and
// TnxKovaFreeAndClearMemory do. The block is merged with free neighbours on both sides, so two
// free blocks never lie next to each other.
void TnxKovaFreeMemoryEx(void *pointer, const char *label, int line) {
  static constexpr char kFunction[] = "TnxKovaFreeMemoryEx";
  BusyScope busy(kFunction, label, line);
  if (!pointer) {
    DebugOutput("%s: %016lX %s#%d\n", kFunction, 0ul, Text(label), line);
    DebugBreakPoint(label, line, "...stopping\n");
    return;
  }
  MemoryBlock *block = HeaderOf(pointer);
  // Tested first, because reading the signature of a poisoned header would itself be an invalid
  // access.
  if (IsPoisoned(block, kUnit)) {
    TnxKovaPoolCallocExit(label, line, "%s: bad %016lX signature (%016lX:'%4.4s') %s#%d\n", kFunction, Hex(pointer),
                          0ul, "", kLabel, __LINE__);
  }
  if (block->signature == kFreeSignature) {
    TnxKovaDumpPools(1);
    TnxKovaPoolCallocExit(label, line, "%s: already free %016lX(%016lX) %s#%d\n", kFunction, Hex(pointer),
                          Hex(block), kLabel, __LINE__);
  }
  if (block->signature != kUsedSignature) {
    SignatureText text(block->signature);
    TnxKovaPoolCallocExit(label, line, "%s: bad %016lX signature (%016lX:'%4.4s') %s#%d\n", kFunction, Hex(pointer),
                          static_cast<unsigned long>(block->signature), text.text, kLabel, __LINE__);
  }
  if (DebugCategory(DEBUG_MEMORY | DEBUG_MEMORYSUMMARY | DEBUG_MEMORYTRACE)) {
    DebugOutput("%s: %016lX %s#%d\n", kFunction, Hex(pointer), Text(label), line);
  }

  uint32_t now = PoolNow();
  block->signature = kFreeSignature;
  block->label = label;
  block->line = line;
  block->time = now;
  std::memset(DataOf(block), 0, block->size);

  // Merge forward with the block behind, when it is free.
  MemoryBlock *repoint = nullptr;
  bool merged_forward = false;
  // The block was in use until now, so its next is still the physical neighbour.
  MemoryBlock *behind = NextOf(block);
  if (behind && behind->signature == kFreeSignature) {
    // The neighbour's header becomes data as well, hence the additional unit.
    block->size += behind->size + kUnit;
    // Takes over the neighbour's place in the free list, so from here the block's next is the next
    // free block.
    SetNext(block, NextOf(behind));
    // The block after the merged one still points back to a header about to be erased. Its address
    // must be worked out before the memset clears the size, and it is corrected once the pool is
    // known.
    repoint = reinterpret_cast<MemoryBlock *>(DataOf(behind) + behind->size);
    std::memset(behind, 0, kUnit);
    merged_forward = true;
  }

  // Merge backward into the block in front, when it is free.
  MemoryBlock *front = PreviousOf(block);
  MemoryBlock *representing = block;
  bool merged_backward = false;
  // For the first block of a pool the one in front is the PoolBase, whose different signature
  // keeps it from being merged into.
  if (front && front->signature == kFreeSignature) {
    front->label = label;
    front->line = line;
    front->time = now;
    front->size += block->size + kUnit;
    if (merged_forward) {
      // The front block's free link led to the neighbour just absorbed, so it has to skip to that
      // one's successor. Without a forward merge its link is already right.
      SetNext(front, NextOf(block));
    } else {
      repoint = reinterpret_cast<MemoryBlock *>(DataOf(block) + block->size);
    }
    std::memset(block, 0, kUnit);
    representing = front;
    merged_backward = true;
    if (MemoryTraceOn()) DebugOutput("%s: merged into %016lX\n", kFunction, Hex(front));
  }

  // Walk back to the PoolBase, linking the block into the free list on the way.
  MemoryBlock *base = nullptr;
  // After a backward merge the front block is already in the free list, and only the PoolBase
  // remains to be found.
  bool linked = merged_backward;
  for (MemoryBlock *walk = front; walk; walk = PreviousOf(walk)) {
    // The nearest free block in front, or the PoolBase if there is none, is the predecessor that
    // keeps the list in address order.
    if (!linked && (walk->signature == kFreeSignature || walk->signature == kBaseSignature)) {
      // Replaces the link to the physical neighbour. It must be read from the predecessor before
      // the next line overwrites it. After a forward merge the link is already set.
      if (!merged_forward) SetNext(block, NextOf(walk));
      SetNext(walk, block);
      linked = true;
    }
    if (walk->signature == kBaseSignature) {
      base = walk;
      break;
    }
  }
  if (!base || PoolOfBase(base)->signature != kPoolSignature) {
    TnxKovaPoolCallocExit(label, line, "%s: no pool for %016lX %s#%d\n", kFunction, Hex(pointer), kLabel, __LINE__);
  }
  MemoryPool *p = PoolOfBase(base);
  // A merged block that reaches the end of the pool has no header behind it to correct.
  if (repoint && Bytes(repoint) < PoolEnd(p)) SetPrevious(repoint, representing);
  // Raising is enough, as a free never shrinks a free block. When the last used block goes, n +
  // one unit + the rest add up to the capacity again, which is what TnxKovaCallocMemory looks for.
  if (representing->size > base->size) base->size = representing->size;
  Poison(DataOf(representing), representing->size);
}

void TnxKovaFreeMemory(void *pointer, const char *label, int line) {
  PoolLock lock(label, line);
  TnxKovaFreeMemoryEx(pointer, label, line);
}

void TnxKovaFreeAndClearMemory(void **pointer, const char *label, int line) {
  if (!pointer) return;
  // The variable is read and cleared under the lock, so of two threads freeing through the same
  // variable only one frees; the other finds null.
  PoolLock lock(label, line);
  if (!*pointer) return;
  TnxKovaFreeMemoryEx(*pointer, label, line);
  *pointer = nullptr;
}

// Returns 1 for a block in use and 0 otherwise, without ending the process over a bad signature.
// The header in front of the pointer is read, so that memory must be accessible.
int TnxKovaCheckMemory(const void *pointer, const char *label, int line) {
  static constexpr char kFunction[] = "TnxKovaCheckMemory";
  PoolLock lock(label, line);
  BusyScope busy(kFunction, label, line);
  if (!pointer) return 0;
  MemoryBlock *block = HeaderOf(pointer);
  uint32_t signature = IsPoisoned(block, kUnit) ? 0 : block->signature;
  if (signature == kUsedSignature) return 1;
  if (MemoryTraceOn()) {
    SignatureText text(signature);
    DebugOutput("%s: bad %016lX signature %016lX:'%4.4s' %s#%d\n", kFunction, Hex(pointer),
                static_cast<unsigned long>(signature), text.text, Text(label), line);
  }
  return 0;
}

// Frees everything the group owns in this root at once, without visiting single blocks; all
// pointers into its pools become invalid. The pools stay in the list, ready for any group.
void TnxKovaClearPool(MemoryRoot root, PoolGroup group, const char *label, int line) {
  static constexpr char kFunction[] = "TnxKovaClearPool";
  PoolLock lock(label, line);
  BusyScope busy(kFunction, label, line);
  if (!ValidRoot(root)) {
    DebugOutput("%s: invalid root %d %s#%d\n", kFunction, root, Text(label), line);
    return;
  }
  if (group == kSharedGroup || group == kNewGroup) return;
  uint32_t now = PoolNow();
  for (MemoryPool *p = g_table.head[root]; p; p = p->next) {
    if (p->group != group) continue;
    if (DebugCategory(DEBUG_MEMORY | DEBUG_MEMORYTRACE)) {
      DebugOutput("%s: pool %016lX group %016lX '%s' %s#%d\n", kFunction, Hex(p), Hex(group),
                  p->name ? p->name : "Unknown", Text(label), line);
    }
    p->group = kNewGroup;
    p->label = label;
    p->line = line;
    // Starts the idle time that TnxKovaReleaseMemoryPool measures.
    p->time = now;
    p->name = kFreePoolName;
    ResetPoolBlocks(p, label, line, now);
  }
}

// Takes neither the lock nor the busy flag, unlike TnxKovaNamePool, so the caller must provide the
// exclusion.
void NamePool(MemoryRoot root, PoolGroup group, const char *text, const char *label, int line) {
  if (!ValidRoot(root)) {
    DebugOutput("%s: invalid root %d %s#%d\n", "NamePool", root, Text(label), line);
    return;
  }
  NameGroup(root, group, text, label, line);
}

void TnxKovaNamePool(MemoryRoot root, PoolGroup group, const char *text, const char *label, int line) {
  static constexpr char kFunction[] = "TnxKovaNamePool";
  PoolLock lock(label, line);
  BusyScope busy(kFunction, label, line);
  if (!ValidRoot(root)) {
    DebugOutput("%s: invalid root %d %s#%d\n", kFunction, root, Text(label), line);
    return;
  }
  NameGroup(root, group, text, label, line);
}

// Gives pools without a group back to the C heap once they have been idle for more than the given
// seconds. A pool emptied block by block still carries its group until an allocation in its root
// passes over it, and is kept until then.
void TnxKovaReleaseMemoryPool(long seconds, const char *label, int line) {
  static constexpr char kFunction[] = "TnxKovaReleaseMemoryPool";
  PoolLock lock(label, line);
  BusyScope busy(kFunction, label, line);
  for (MemoryRoot root = 1; root < kMemoryRootCount; ++root) {
    int64_t now = PoolNow();
    // Points at the link that leads to the current pool, so removing the first pool needs no
    // special case.
    MemoryPool **link = &g_table.head[root];
    while (MemoryPool *p = *link) {
      // Computed in 64 bits, so the sum cannot wrap at the 32-bit limit of the stored time. With
      // time 1000 and 60 seconds, the pool is kept at 1060 and released at 1061.
      if (p->group == kNewGroup && p->time != 0 && static_cast<int64_t>(p->time) + seconds < now) {
        *link = p->next;
        g_table.count[root].fetch_sub(1, std::memory_order_relaxed);
        if (DebugCategory(DEBUG_MEMORYSUMMARY)) {
          char when[80] = "";
          time_t t = static_cast<time_t>(now);
          struct tm parts;
          if (localtime_r(&t, &parts)) strftime(when, sizeof when, "%B %d, %Y %I:%M:%S %p", &parts);
          DebugOutput("%s: %016lX %s#%d %s\n", kFunction, Hex(p), Text(label), line, when);
        }
        ReleasePoolMemory(p);
        continue;
      }
      link = &p->next;
    }
  }
}

// Releases all pools of the root whatever their group and makes the root number available again.
// Pointers and group ids from this root must not be used afterwards.
void TnxKovaFreePools(MemoryRoot root, const char *label, int line) {
  static constexpr char kFunction[] = "TnxKovaFreePools";
  PoolLock lock(label, line);
  BusyScope busy(kFunction, label, line);
  if (!ValidRoot(root)) {
    DebugOutput("%s: invalid root %d %s#%d\n", kFunction, root, Text(label), line);
    return;
  }
  DebugOutput("%s: %s#%d\n", kFunction, Text(label), line);
  MemoryPool *p = g_table.head[root];
  while (p) {
    // Read before the release, which frees the memory holding the link.
    MemoryPool *next = p->next;
    if (MemoryTraceOn()) {
      MemoryBlock *base = BaseOf(p);
      DebugOutput("%s: %016lX/%5d group %016lX largest %5d free %016lX\n", kFunction, Hex(p),
                  static_cast<int>(p->capacity), Hex(p->group), static_cast<int>(base->size), Hex(NextOf(base)));
    }
    ReleasePoolMemory(p);
    p = next;
  }
  g_table.head[root] = nullptr;
  g_table.count[root].store(0, std::memory_order_relaxed);
  g_table.summary_size[root] = 0;
  g_table.in_use[root].store(false, std::memory_order_relaxed);
}

const char *GetGroupPoolName(MemoryRoot root, PoolGroup group) {
  // Entering the lock again from the same thread is avoided. No busy flag is set either, so this
  // also works from inside a locked operation.
  if (ThisThreadHoldsPool()) return GroupPoolName(root, group);
  PoolLock lock(kLabel, __LINE__);
  return GroupPoolName(root, group);
}

int TnxKovaPoolCount(MemoryRoot root) {
  return ValidRoot(root) ? g_table.count[root].load(std::memory_order_relaxed) : 0;
}

void TnxKovaResetPoolMark() { pool::ResetPoolMark(); }

int TnxKovaIsRootInUse(MemoryRoot root) {
  return ValidRoot(root) && g_table.in_use[root].load(std::memory_order_relaxed) ? 1 : 0;
}

void TnxKovaSetPoolClock(time_t now) { g_test_clock.store(static_cast<int64_t>(now), std::memory_order_relaxed); }

// Reports and ends the process. The functions marked noreturn above rely on OSExitProcess not
// returning.
void TnxKovaPoolCallocExit(const char *label, int line, const char *format, ...) {
  // The message is built on the stack, so reporting needs nothing from the pools, whose lists may
  // be damaged.
  char text[4096];
  int used = std::snprintf(text, sizeof text, "TnxKovaPoolCallocExit %s#%d\n", Text(label), line);
  if (used < 0) used = 0;
  // snprintf returns the length the text would have needed, so a very long label could make used
  // exceed the buffer; the message is then left out.
  if (static_cast<size_t>(used) < sizeof text) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text + used, sizeof text - used, format, arguments);
    va_end(arguments);
  }
  // Passed as an argument, not as the format, since the finished text may contain percent signs.
  DebugOutput("%s", text);
  WriteConsoleBug(text);
  DebugBreakPoint(label, line, "...stopping\n");
  OSExitProcess();
}
