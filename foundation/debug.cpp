// Debug support in its closed state: nothing is written until debug support opens.
#include "foundation/debug.h"

#include <atomic>

namespace {
std::atomic<uint32_t> g_category_mask{0};
}

int DebugOutput(const char *, ...) { return 0; }
int DebugOutputUnlocked(const char *, ...) { return 0; }
uint32_t DebugCategory(uint32_t bits) { return bits & g_category_mask.load(std::memory_order_relaxed); }
int DebugSupportOpen(const char *, const char *, int) { return 0; }
void DebugSupportClose(void) {}
void DebugBreakPoint(const char *, int, const char *, ...) {}
void DebugForceBreakPoint(void) {}
void DebugHexDump(const char *, const void *, int) {}
int DebugEventLog(int, int, const char *, ...) { return 0; }
void WriteConsoleBug(const char *) {}
