/* Debug support for extensions: categorised output into the server's ring debug file
   (and standard output while the interactive console is on), break points and a hex
   dump. Nothing is written while debug support is closed. */
#ifndef TNXKOVA_DEBUG_H
#define TNXKOVA_DEBUG_H

#include <stdint.h>

#include "tnxkova/export.h"

KOVA_EXTERN_C_BEGIN

/* Characters written to the debug file, -1 when it could not be written, 0 when
   debug support is closed. Callers test their category with DebugCategory first. */
KOVA_API int DebugOutput(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* bits AND the category mask: non-zero means enabled. */
KOVA_API uint32_t DebugCategory(uint32_t bits);
/* Opens debug support with debug_file as the ring debug file (an existing file of that
   name is removed; none: standard output only). The console is turned on unless
   console_name is none or empty and mode is -1; when it is turned on now, the
   interactive console runs before the call returns. Returns the length of the
   "Debug Started" line (or the console's result). */
KOVA_API int DebugSupportOpen(const char *console_name, const char *debug_file, int mode);
/* Turns output off; the console flag and the category mask stay. */
KOVA_API void DebugSupportClose(void);
/* Stops only while the console is on and a step was asked for (DebugForceBreakPoint or
   the console's "s"): writes "Label: <file name>#<line>", the message, and runs the
   console. */
KOVA_API void DebugBreakPoint(const char *label, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
KOVA_API void DebugForceBreakPoint(void);
/* Sixteen bytes a line, hex and text; data none dumps size bytes of 0xFF. */
KOVA_API void DebugHexDump(const char *title, const void *data, int size);

KOVA_EXTERN_C_END

#endif
