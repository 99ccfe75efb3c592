// The memory pool manager: all dynamic memory of the system, by root and group, with
// the caller's label and line on every call. Memory is always zero-filled.
#pragma once

#include <cstddef>
#include <ctime>

#include "foundation/pool_types.h"

void *TnxKovaCallocMemory(MemoryRoot *root, PoolGroup *group, size_t count, size_t size, const char *label,
                          int line);
void TnxKovaFreeMemory(void *pointer, const char *label, int line);
void TnxKovaFreeMemoryEx(void *pointer, const char *label, int line);
void TnxKovaFreeAndClearMemory(void **pointer, const char *label, int line);
int TnxKovaCheckMemory(const void *pointer, const char *label, int line);
void TnxKovaClearPool(MemoryRoot root, PoolGroup group, const char *label, int line);
void TnxKovaNamePool(MemoryRoot root, PoolGroup group, const char *text, const char *label, int line);
// The unlocked worker of TnxKovaNamePool, for callers that already hold CS_POOL.
void NamePool(MemoryRoot root, PoolGroup group, const char *text, const char *label, int line);
void TnxKovaReleaseMemoryPool(long seconds, const char *label, int line);
void TnxKovaFreePools(MemoryRoot root, const char *label, int line);
void TnxKovaDumpPools(MemoryRoot root);
[[noreturn]] void TnxKovaPoolCallocExit(const char *label, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
const char *GetGroupPoolName(MemoryRoot root, PoolGroup group);
// Pools in the root's list (0 for a root outside 1..49); read without CS_POOL, for the
// listener's refusal of new connections when a root holds too many pools.
int TnxKovaPoolCount(MemoryRoot root);
// True from the root's hand-out (or first use by number) until TnxKovaFreePools.
int TnxKovaIsRootInUse(MemoryRoot root);
// Clears the calling thread's mark that it holds CS_POOL, for a thread that is used
// again for other work.
void TnxKovaResetPoolMark();

// Test seam: the clock the pools are stamped and aged with; 0 returns to the real clock.
void TnxKovaSetPoolClock(time_t now);

// Typed convenience for C++ callers: count elements of T from root/group.
template <typename T>
inline T *TnxKovaCallocArray(MemoryRoot *root, PoolGroup *group, size_t count, const char *label, int line) {
  return static_cast<T *>(TnxKovaCallocMemory(root, group, count, sizeof(T), label, line));
}
