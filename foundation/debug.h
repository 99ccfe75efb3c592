// Debug support: categorised diagnostics into the ring debug file (and standard output
// under the console), break points, the event log and "console.bug".
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "tnxkova/debug.h"

// Category bits, in the order of the category table.
enum DebugCategoryBit : uint32_t {
  DEBUG_MEMORY = 0x1,
  DEBUG_HTTP = 0x2,
  DEBUG_ISAPI = 0x4,
  DEBUG_THREADS = 0x8,
  DEBUG_SOCKET = 0x10,
  DEBUG_HTTPSUMMARY = 0x20,
  DEBUG_CLIENT = 0x40,
  DEBUG_STARTUP = 0x80,
  DEBUG_INFORMATION = 0x100,
  DEBUG_BASIC = 0x200,
  DEBUG_PORT = 0x400,
  DEBUG_MEMORYSUMMARY = 0x800,
  DEBUG_CONFIGURATION = 0x1000,
  DEBUG_ISAPICALLS = 0x2000,
  DEBUG_DISCOVERY = 0x4000,
  DEBUG_MEMORYTRACE = 0x8000,
  DEBUG_SECURITY = 0x10000,
  DEBUG_CLIENTCOOKIE = 0x20000,
  DEBUG_APPLET = 0x40000,
  DEBUG_EXTENSIONCALL = 0x80000,
  DEBUG_TIMING = 0x100000,
  DEBUG_SHUTDOWN = 0x200000,
  DEBUG_HOMEPAGE = 0x400000,
  DEBUG_FILESEARCH = 0x800000,
  DEBUG_SEARCHSUMMARY = 0x1000000,
  DEBUG_TRACE = 0x2000000,
  DEBUG_FORM = 0x4000000,
  DEBUG_FORMSUMMARY = 0x8000000,
  DEBUG_CIMOMSUPPORT = 0x10000000,
  DEBUG_SSL_SERVER = 0x20000000,
  DEBUG_SSL_CLIENT = 0x40000000,
  DEBUG_SSO_STE = 0x80000000u,
};

// Event-log kinds.
enum EventLogKind {
  EVENT_SECURITY_ERROR = 16,
  EVENT_SECURITY_INFORMATION = 32,
  EVENT_HELPFILE_ERROR = 64,
  EVENT_HELPFILE_INFORMATION = 128,
};

// One row of the category table: the categories in bit order, ended by a row with
// no name.
struct DebugCategoryEntry {
  const char *name;
  uint32_t bit;
};
extern const DebugCategoryEntry DebugCategoryTable[33];

// Output sinks of DebugWriteSink.
enum DebugSink {
  DEBUG_SINK_CONSOLE = 0,
  DEBUG_SINK_FILE = 1,
  DEBUG_SINK_PRINTER = 2,
};

// As DebugOutput, without CS_DEBUG and without the printer (lock traces, and code that
// already holds CS_DEBUG).
int DebugOutputUnlocked(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Writes to one sink; characters written or -1. Formats from a copy of args.
int DebugWriteSink(int sink, const char *format, va_list args) __attribute__((format(printf, 2, 0)));

// debug.ini actions.
void DebugToggleCategory(const char *line);
void DebugShowCategories(void);
void DebugEnablePrinter(void);

// The category form of the debug pages. The print callback is the page engine's
// printf-like TagPrint; the context is the request's control block.
typedef int (*DebugPrintCallback)(void *context, const char *format, ...);
void DebugWriteCategoryForm(void *context, DebugPrintCallback print);
template <typename Context>
void DebugWriteCategoryForm(Context *context, int (*print)(Context *, const char *, ...));
// The form text that DebugWriteCategoryForm prints.
void DebugFormatCategoryForm(char *buffer, size_t capacity);
constexpr size_t kDebugCategoryFormSize = 4096;
void DebugReadCategoryForm(const char *posted);

// The interactive console on standard input (or the stream of DebugSetConsoleStreams).
// Returns the command character that ended it, 0 when input ended.
int DebugConsole(void);
// One line into buffer under CS_DEBUG; false when nothing could be read.
bool DebugReadLine(char *buffer, int size);
// Streams of the console: input (null: standard input) and output (null: standard
// output). For tests and hosts that drive the console from elsewhere.
void DebugSetConsoleStreams(FILE *input, FILE *output);

// Hex-dump byte limit (0: no limit).
int DebugHexDumpLimit(void);
void DebugSetHexDumpLimit(int limit);
void DebugSetCategoryMask(uint32_t mask);
// Copies the debug file path into buffer (empty when there is none).
void DebugGetFilePath(char *buffer, size_t capacity);
// Closes debug support and sets every flag back to its state at load.
void DebugResetState(void);

// The event log. The path is "%s/TNXKOVD.LOG" in the log directory (set by start-up);
// an empty path writes nothing. The mask is all ones at load; the logging options
// clear and set its bits.
int DebugEventLog(int kind, int severity, const char *format, ...) __attribute__((format(printf, 3, 4)));
int WriteEventLogEntry(int kind, int severity, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
void DebugSetEventLogPath(const char *path);
void DebugGetEventLogPath(char *buffer, size_t capacity);
bool DebugRemoveEventLog(void);
uint32_t DebugEventLogMask(void);
void DebugSetEventLogMask(uint32_t mask);
const char *DebugEventKindText(int kind);

// Appends text to "console.bug" in the configuration base (the path is fixed on the
// first call).
void WriteConsoleBug(const char *text);

// Console window and printer: nothing to do on Linux; the printer reports success.
void OSOpenConsoleWindow(const char *title);
void OSCloseConsoleWindow(void);
bool OSOpenPrinter(void);

template <typename Context>
void DebugWriteCategoryForm(Context *context, int (*print)(Context *, const char *, ...)) {
  char text[kDebugCategoryFormSize];
  DebugFormatCategoryForm(text, sizeof text);
  print(context, "%s", text);
}
