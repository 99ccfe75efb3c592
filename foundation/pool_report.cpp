// Listings of the pools: the dump into the debug output, and the pool page and pool
// objects of the debug pages. Each copies what it shows under CS_POOL into ordinary
// heap storage and prints after leaving the lock, because the print callback and the
// debug output may allocate from the pools and the lock is not re-entrant. A thread
// that already holds CS_POOL (the allocator, the free, the fatal path) walks directly.
#include "foundation/pool_report.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <strings.h>
#include <vector>

#include "foundation/debug.h"
#include "foundation/pool.h"
#include "foundation/pool_layout.h"
#include "foundation/text_escape.h"

using namespace pool;

namespace {

// Turns the live pool lists into copies that can be printed, and hands out the bytes of single
// used blocks. The dump, the page and the object listing share one path: Snapshot walks the root
// table, CopyRoot copies each pool's header figures, and CopyBlocks adds as many blocks as the
// listing asks for. After that they work on the copies alone. TnxKovaCopyBlockInUse takes no
// snapshot; it searches the live pools and copies while CS_POOL is held. A failed heap allocation
// ends a listing without output and makes the block copy return false.
constexpr char kLabel[] = "pool";

// The three pointers are addresses to print. Once the lock is left the block may be freed or
// merged, so they must not be followed; the label is copied as text for use after that.
struct BlockCopy {
  const void *header;
  const void *previous;
  const void *next;
  uint32_t signature;
  uint32_t size;
  std::string label;
  // Tells a null label, shown as "unknown", from an empty one, since both are stored as an empty
  // string.
  bool has_label;
  int line;
  uint32_t time;
};

struct PoolCopy {
  const void *address;
  const void *base;
  const void *first_free;
  PoolGroup group;
  uint32_t capacity;
  uint32_t largest;
  std::string name;
  std::string label;
  bool has_label;
  int line;
  uint32_t time;
  std::vector<BlockCopy> blocks;
};

struct RootCopy {
  MemoryRoot root;
  std::vector<PoolCopy> pools;
  uint64_t total = 0;
  // Sum of the pools' largest figures: pools with 4096 and 1024 give 5120, whatever smaller free
  // blocks they also hold.
  uint64_t free = 0;
};

// How much a listing needs: kNone for the script objects, kFree for the dump, kAll for the page.
enum class Blocks { kNone, kFree, kAll };

inline unsigned long Hex(const void *p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }
inline unsigned long Hex(PoolGroup group) { return static_cast<unsigned long>(group); }

// Copies the word's bytes in memory order, so the little-endian signature reads as its four
// letters. The added zero makes it a C string even when the header holds some other word.
struct SignatureText {
  explicit SignatureText(uint32_t word) {
    std::memcpy(text, &word, 4);
    text[4] = 0;
  }
  char text[5];
};

const char *LabelText(bool has_label, const std::string &label) { return has_label ? label.c_str() : "unknown"; }

// Pool names carry request URLs, so every name and label on the pages is escaped.
std::string HtmlLabel(bool has_label, const std::string &label) { return EscapeHtmlText(LabelText(has_label, label)); }

// Local time in the display form of the debug pages.
std::string DisplayTime(uint32_t seconds) {
  if (seconds == 0) return "[unknown]";
  time_t t = static_cast<time_t>(seconds);
  struct tm parts;
  char text[80] = "";
  // strftime returns 0 when the text does not fit and then leaves the buffer unspecified, so the
  // buffer is not used in that case.
  if (!localtime_r(&t, &parts) || strftime(text, sizeof text, "%B %d, %Y %I:%M:%S %p", &parts) == 0) {
    return "[unknown]";
  }
  return text;
}

// Called with CS_POOL held. Walks the pool's data area block by block in address
// order, stopping at a header whose size would run past the end of the pool.
void CopyBlocks(MemoryPool *p, Blocks which, std::vector<BlockCopy> &out) {
  char *end = PoolEnd(p);
  // A header must fit completely before its size is read. With capacity 65536 and one block of
  // that size, data starts at pool + 112 and the step lands on pool + 65648, the end, where no
  // header fits and the walk stops.
  for (MemoryBlock *b = FirstBlock(p); Bytes(b) + kUnit <= end;) {
    if (DataOf(b) + b->size > end) break;
    if (which == Blocks::kAll || b->signature == kFreeSignature) {
      out.push_back(BlockCopy{b, PreviousOf(b), NextOf(b), b->signature, b->size, b->label ? b->label : "",
                              b->label != nullptr, b->line, b->time});
    }
    // Even a block of size 0 moves the walk on by the 32 header bytes, so the loop always ends.
    b = reinterpret_cast<MemoryBlock *>(DataOf(b) + b->size);
  }
}

// Needs CS_POOL held, a root within the table and a fresh out, because the totals are added to
// what is there.
void CopyRoot(MemoryRoot root, Blocks which, RootCopy &out) {
  out.root = root;
  for (MemoryPool *p = Table().head[root]; p; p = p->next) {
    MemoryBlock *base = BaseOf(p);
    // The PoolBase is read through the block layout: its size word is the largest figure and its
    // next link leads to the first free block. The static_asserts in the layout header keep these
    // offsets equal.
    PoolCopy copy{p,        base, NextOf(base),          p->group,          p->capacity, base->size,
                  p->name ? p->name : "Unknown", p->label ? p->label : "", p->label != nullptr, p->line,
                  p->time,  {}};
    if (which != Blocks::kNone) CopyBlocks(p, which, copy.blocks);
    out.total += p->capacity;
    out.free += base->size;
    out.pools.push_back(std::move(copy));
  }
}

// The roots that have pools (or only the given one), copied under CS_POOL.
std::vector<RootCopy> Snapshot(MemoryRoot only, Blocks which) {
  // An only of 0 selects all roots, which works because 0 is not a valid root. Copying can throw
  // when the heap is exhausted; callers catch that, and unwinding releases the lock.
  std::vector<RootCopy> roots;
  std::optional<PoolLock> lock;
  // The optional stays empty when the thread already holds CS_POOL, so returning does not release
  // the caller's lock.
  if (!ThisThreadHoldsPool()) lock.emplace(kLabel, __LINE__);
  for (MemoryRoot root = 1; root < kMemoryRootCount; ++root) {
    if (only != 0 && root != only) continue;
    // Roots without pools get no entry, so a position in the result is not a root number.
    if (!Table().head[root]) continue;
    roots.emplace_back();
    CopyRoot(root, which, roots.back());
  }
  return roots;
}

struct PageQuery {
  bool root_selected = false;
  int root = 0;
  bool pool_selected = false;
  uintptr_t pool = 0;
};

// Items are separated by '&'; a value ends at '&', CR or LF. "Root=" counts from 0.
// "Pool=" is only compared with the pools' addresses, never followed.
PageQuery ParseQuery(const char *query) {
  PageQuery result;
  if (!query) return result;
  const char *item = query;
  while (*item) {
    size_t length = std::strcspn(item, "&\r\n");
    std::string text(item, length);
    // "Root=" matches in any letter case, "Pool=" only as written. "Root=2" selects root 3, while
    // "Root=abc" fails to parse and leaves all roots selected.
    if (text.size() >= 5 && strncasecmp(text.c_str(), "Root=", 5) == 0) {
      int value = 0;
      if (std::sscanf(text.c_str() + 5, "%d", &value) == 1) {
        result.root_selected = true;
        result.root = value + 1;
      }
    } else if (text.compare(0, 5, "Pool=") == 0) {
      void *address = nullptr;
      if (std::sscanf(text.c_str() + 5, "%p", &address) == 1) {
        result.pool_selected = true;
        result.pool = reinterpret_cast<uintptr_t>(address);
      }
    }
    item += length;
    // Steps over the separator but not over the terminating zero; doubled separators give an empty
    // item that matches nothing.
    if (*item) ++item;
  }
  return result;
}

}  // namespace

void TnxKovaDumpPools(MemoryRoot root) {
  static constexpr char kFunction[] = "TnxKovaDumpPools";
  // Must come before Snapshot, where 0 would mean every root.
  if (!ValidRoot(root)) {
    DebugOutput("%s: invalid root %d\n", kFunction, root);
    return;
  }
  std::vector<RootCopy> roots;
  try {
    roots = Snapshot(root, Blocks::kFree);
  } catch (...) {
    return;  // no heap left to copy into: nothing to show
  }
  DebugOutput("%s: root %d\n", kFunction, root);
  int number = 0;
  uint64_t total = 0;
  uint64_t free = 0;
  for (const RootCopy &r : roots) {
    for (const PoolCopy &p : r.pools) {
      DebugOutput("%s: %016lX/%5d %s(%016lX) %s#%d base %016lX/%5d %016lX\n", kFunction, Hex(p.address),
                  static_cast<int>(p.capacity), p.name.c_str(), Hex(p.group), LabelText(p.has_label, p.label), p.line,
                  Hex(p.base), static_cast<int>(p.largest), Hex(p.first_free));
      for (const BlockCopy &b : p.blocks) {
        SignatureText signature(b.signature);
        DebugOutput("%s: %016lX [%016lX %016lX/%5d'%4.4s'] %016lX\n", kFunction, Hex(b.previous), Hex(b.header),
                    Hex(static_cast<const char *>(b.header) + kUnit), static_cast<int>(b.size), signature.text,
                    Hex(b.next));
      }
    }
    number += static_cast<int>(r.pools.size());
    total += r.total;
    free += r.free;
  }
  DebugOutput("%s: number %d total %d free %d\n", kFunction, number, static_cast<int>(total), static_cast<int>(free));
}

void TnxKovaWritePoolPage(EXTENSION_CONTROL_BLOCK *ecb, const char *query, TagPrint print) {
  if (!print) return;
  PageQuery selection = ParseQuery(query);
  // "Root=-1" becomes root 0, which Snapshot would take as all roots, so a selected root is
  // checked here first.
  if (selection.root_selected && !ValidRoot(selection.root)) return;
  std::vector<RootCopy> roots;
  try {
    roots = Snapshot(selection.root_selected ? selection.root : 0, Blocks::kAll);
  } catch (...) {
    return;
  }
  for (const RootCopy &r : roots) {
    print(ecb, "Memory Root %d\r\n", r.root);
    int index = 0;
    for (const PoolCopy &p : r.pools) {
      // Counted before the filter, so a pool selected alone still shows its position in the root's
      // list.
      int this_index = index++;
      if (selection.pool_selected && reinterpret_cast<uintptr_t>(p.address) != selection.pool) continue;
      print(ecb,
            "\r\n  Pool[%2d] is %016lX group %016lX\r\n  Name <b>%s</b> Size <b>%5d</b> bytes\r\n  Source "
            "<b>%s#%d</b> accessed the pool on <b>%s</b>\r\n  Largest free block in pool is <b>%5d</b> bytes\r\n",
            this_index, Hex(p.address), Hex(p.group), EscapeHtmlText(p.name).c_str(), static_cast<int>(p.capacity),
            HtmlLabel(p.has_label, p.label).c_str(), p.line, DisplayTime(p.time).c_str(), static_cast<int>(p.largest));
      for (const BlockCopy &b : p.blocks) {
        SignatureText signature(b.signature);
        const char *data = static_cast<const char *>(b.header) + kUnit;
        std::string when = DisplayTime(b.time);
        // Only used blocks get a dump link; other signatures are shown in bold.
        // TnxKovaCopyBlockInUse likewise refuses blocks that are not used.
        if (strncasecmp(signature.text, "used", 4) == 0) {
          print(ecb,
                "      %4.4s <a href='dbgdump.htm?Address=%016lX&Size=%d'   title='Block = %016lX Data = %016lX'>%5d</a> "
                "bytes <b>%12s#%-5d</b> %s\r\n",
                signature.text, Hex(data), static_cast<int>(b.size), Hex(b.header), Hex(data),
                static_cast<int>(b.size), HtmlLabel(b.has_label, b.label).c_str(), b.line, when.c_str());
        } else {
          print(ecb,
                "      <b>%4.4s</b> <b title='Block = %016lX Data = %016lX'>%5d</b> bytes <b>%12s#%-5d</b> %s\r\n",
                signature.text, Hex(b.header), Hex(data), static_cast<int>(b.size),
                HtmlLabel(b.has_label, b.label).c_str(), b.line, when.c_str());
        }
      }
    }
    if (!selection.root_selected) {
      print(ecb, "\r\n  Total Memory in all pools = %d\r\n  Total Free Memory in all pools = %d\r\n\n",
            static_cast<int>(r.total), static_cast<int>(r.free));
    }
  }
}

// Writes script statements that build one object per pool and per root, then the two counts. Names
// go through EscapeScriptString because they stand inside a quoted script string.
void TnxKovaWritePoolObjects(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print) {
  if (!print) return;
  std::vector<RootCopy> roots;
  try {
    roots = Snapshot(0, Blocks::kNone);
  } catch (...) {
    return;
  }
  // Numbers the listed roots without gaps: if only roots 2 and 5 have pools, they become 0 and 1.
  // Pool numbers run on across roots, and each pool carries its root's index.
  int root_index = 0;
  int pool_index = 0;
  for (const RootCopy &r : roots) {
    for (const PoolCopy &p : r.pools) {
      print(ecb, "MemoryPool[%d] = new ObjectMemoryPool(\r\n%d,\r\n\"%016lX\",\r\n\"%016lX\",\r\n%d,\r\n%d,\r\n\"%s\");\r\n",
            pool_index++, root_index, Hex(p.address), Hex(p.group), static_cast<int>(p.capacity),
            static_cast<int>(p.largest), EscapeScriptString(p.name).c_str());
    }
    print(ecb, "MemoryRoot[%d] = new ObjectMemoryRoot(\r\n%d,\r\n%d);\r\n", root_index, static_cast<int>(r.total),
          static_cast<int>(r.free));
    ++root_index;
  }
  print(ecb, "\r\nMemoryRootCount = %d;\r\nMemoryPoolCount = %d;\r\n\r\n", root_index, pool_index);
}

// Succeeds only if the whole range lies inside the data of one used block. The address is just
// compared until a live block is found to contain it, so any value may be passed. On false, a
// non-null out is left empty.
bool TnxKovaCopyBlockInUse(uintptr_t address, size_t size, std::vector<unsigned char> *out) {
  if (out == nullptr) return false;
  out->clear();
  if (size == 0 || address == 0) return false;
  // Held until the bytes are copied, so the block cannot be freed between the check and the read.
  std::optional<PoolLock> lock;
  if (!ThisThreadHoldsPool()) lock.emplace(kLabel, __LINE__);
  for (MemoryRoot root = 1; root < kMemoryRootCount; ++root) {
    for (MemoryPool *p = Table().head[root]; p; p = p->next) {
      char *end = PoolEnd(p);
      const uintptr_t first = reinterpret_cast<uintptr_t>(DataOf(FirstBlock(p)));
      // Addresses in the pool header, the PoolBase or the first block header lie below first,
      // match no pool and end in false.
      if (address < first || address >= reinterpret_cast<uintptr_t>(end)) continue;
      for (MemoryBlock *b = FirstBlock(p); Bytes(b) + kUnit <= end;) {
        char *data = DataOf(b);
        if (data + b->size > end) break;
        const uintptr_t start = reinterpret_cast<uintptr_t>(data);
        const uintptr_t stop = start + b->size;
        if (address < start) return false;  // on a header
        if (address < stop) {
          // With data from 0x1000 to 0x1040, address 0x1030 allows size 16 but not 17. Comparing
          // with the remaining length avoids an overflow in address + size. The signature test
          // also keeps free data, poisoned under AddressSanitizer, from being read.
          if (b->signature != kUsedSignature || size > stop - address) return false;
          try {
            out->assign(reinterpret_cast<const unsigned char *>(address),
                        reinterpret_cast<const unsigned char *>(address) + size);
          } catch (...) {
            out->clear();
            return false;
          }
          return true;
        }
        b = reinterpret_cast<MemoryBlock *>(data + b->size);
      }
      // The address lies in this pool but no block could be matched, and pools do not overlap, so
      // searching further is pointless.
      return false;
    }
  }
  return false;
}
