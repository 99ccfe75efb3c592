// Debug support: categorised diagnostics into the ring debug file (and standard output
// under the console), break points, the event log and "console.bug".
#pragma once

#include <cstdarg>
#include <cstdint>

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

// As DebugOutput, without CS_DEBUG and without the printer (lock traces, and code that
// already holds CS_DEBUG).
int DebugOutputUnlocked(const char *format, ...) __attribute__((format(printf, 1, 2)));
int DebugEventLog(int kind, int severity, const char *format, ...) __attribute__((format(printf, 3, 4)));
void WriteConsoleBug(const char *text);
