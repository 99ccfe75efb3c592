/* Debug support for extensions: categorised output into the server's debug file. */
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
KOVA_API int DebugSupportOpen(const char *console_name, const char *debug_file, int mode);
KOVA_API void DebugSupportClose(void);
KOVA_API void DebugBreakPoint(const char *label, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
KOVA_API void DebugForceBreakPoint(void);
KOVA_API void DebugHexDump(const char *title, const void *data, int size);

KOVA_EXTERN_C_END

#endif
