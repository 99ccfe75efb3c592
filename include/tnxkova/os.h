/* Operating-system helpers exported to extensions: threads and sleep, directory
   search and path helpers. */
#ifndef TNXKOVA_OS_H
#define TNXKOVA_OS_H

#include <stddef.h>
#include <stdint.h>

#include "tnxkova/export.h"

KOVA_EXTERN_C_BEGIN

/* ---- Threads and time ---- */

/* A thread's entry: called with the argument given to OSStartThread, unchanged. A
   thread ends by returning or by OSEndThread, which unwinds its stack (so an entry
   written in C++ must not be noexcept). */
typedef void (*OSThreadEntry)(void *argument);

/* Starts a detached thread named name (its first 15 characters are the system's thread
   name) that calls entry(argument). stack_size is rounded up to whole pages and to at
   least 1 MiB, reserved lazily; 0 gives the default. Returns a non-zero handle, or -1
   when no thread could be started. */
KOVA_API intptr_t OSStartThread(const char *name, OSThreadEntry entry, unsigned int stack_size, void *argument);
/* Ends the calling thread; name is that thread's own name, for the trace. */
KOVA_API void OSEndThread(const char *name) __attribute__((noreturn));
/* Suspends the calling thread; 0 gives up the rest of its time slice. */
KOVA_API void OSSleep(unsigned long milliseconds);

/* ---- Directory search and paths ---- */

KOVA_EXTERN_C_END

#endif
