// The process-wide state of debug support, shared by its source files. Flags are
// atomic words because the unlocked output of the lock code reads them without
// CS_DEBUG; the printer name is only touched under CS_DEBUG.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/debug.h"

constexpr const char *kDebugLabel = "debug";
constexpr int kPrinterNameSize = 261;

enum InterleaveState {
  INTERLEAVE_NONE = 0,
  INTERLEAVE_WAITING = 1,   // the console waits for input
  INTERLEAVE_WRITTEN = 2,   // something was written meanwhile
};

struct DebugState {
  std::atomic<uint32_t> category_mask{0};
  std::atomic<int> byte_limit{0};
  std::atomic<bool> file_output{false};
  std::atomic<bool> console{false};
  std::atomic<bool> printer{false};
  std::atomic<bool> step{false};
  std::atomic<int> interleave{INTERLEAVE_NONE};
  std::atomic<uint32_t> event_mask{0xFFFFFFFFu};
  std::atomic<FILE *> console_input{nullptr};
  std::atomic<FILE *> console_output{nullptr};
  char printer_name[kPrinterNameSize] = "LPT1:";
};

DebugState &Debug();

// The console's output stream (standard output unless a test set another).
FILE *ConsoleOutput();
// The formatted text of format and a copy of args.
std::string FormatDebugText(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
// The index in DebugCategoryTable of the first category whose name agrees with the
// first n characters of text (without case), or -1.
int MatchDebugCategory(const char *text, int n);
const char *DebugEnabledText(uint32_t bit);
