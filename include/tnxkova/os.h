/* Operating-system helpers exported to extensions: threads and sleep, directory
   search and path helpers. */
#ifndef TNXKOVA_OS_H
#define TNXKOVA_OS_H

#include <stddef.h>
#include <stdint.h>

#include "tnxkova/export.h"

KOVA_EXTERN_C_BEGIN

/* ---- Threads and time ---- */

/* ---- Directory search and paths ---- */

KOVA_EXTERN_C_END

#endif
