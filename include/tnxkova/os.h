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

/* Attribute bits of a find record. */
#define OS_ATTRIBUTE_READONLY 0x01u
#define OS_ATTRIBUTE_HIDDEN 0x02u
#define OS_ATTRIBUTE_SYSTEM 0x04u
#define OS_ATTRIBUTE_DIRECTORY 0x10u
#define OS_ATTRIBUTE_ARCHIVE 0x20u

/* One directory entry (280 bytes). Times are seconds since 1970; sizes of 4 GiB and more
   read 0xFFFFFFFF. Attributes: a directory 0x10, a regular file 0x20, 0x01 when the owner
   cannot write, 0x02 for a name with a leading '.', 0x04 for links, devices, FIFOs and
   sockets (so a link to a directory is no directory). */
typedef struct OSFindData {
  uint32_t Attributes;
  uint32_t CreationTime;
  uint32_t AccessTime;
  uint32_t WriteTime;
  uint32_t Size;
  char Name[260];
} OSFindData;

#ifdef __cplusplus
static_assert(sizeof(OSFindData) == 280, "find record size");
static_assert(offsetof(OSFindData, CreationTime) == 4, "find record layout");
static_assert(offsetof(OSFindData, AccessTime) == 8, "find record layout");
static_assert(offsetof(OSFindData, WriteTime) == 12, "find record layout");
static_assert(offsetof(OSFindData, Size) == 16, "find record layout");
static_assert(offsetof(OSFindData, Name) == 20, "find record layout");
#else
_Static_assert(sizeof(OSFindData) == 280, "find record size");
_Static_assert(offsetof(OSFindData, Size) == 16, "find record layout");
_Static_assert(offsetof(OSFindData, Name) == 20, "find record layout");
#endif

/* Starts a search: pattern is a path whose last part may hold '*' (any run) and '?' (one
   character other than '.'); "*.*" is every name; letters match without case; "." and
   ".." are listed. Fills data with the first match and returns the search handle, or -1
   when nothing matches. */
KOVA_API intptr_t OSFindFirstFile(const char *pattern, OSFindData *data);
/* 0 when another match was stored in data, -1 when there is none. */
KOVA_API int OSFindNextFile(intptr_t handle, OSFindData *data);
/* Ends a search; 0 on success, -1 for an invalid handle. */
KOVA_API int OSFindClose(intptr_t handle);

/* Joins up to four optional texts into buffer. With capacity, it receives the size needed
   (total length + 1) and parts are appended while the running total stays below it; true
   when every part was appended. Without capacity every part is appended and the result is
   false; a null buffer gives false. */
KOVA_API int OSMakePath(char *buffer, int *capacity, const char *part1, const char *part2, const char *part3,
                        const char *part4);
/* Splits path into drive ("C:" or "//server/share"), directory (through the last
   separator), name and extension (from the last '.'). Each part is optional; a capacity
   pointer supplies the buffer's size and receives the size the part needs (0 for a part
   the path does not have). True when every wanted part that the path has was stored. */
KOVA_API int OSSplitPath(const char *path, char *drive, int *drive_capacity, char *directory,
                         int *directory_capacity, char *name, int *name_capacity, char *extension,
                         int *extension_capacity);

KOVA_EXTERN_C_END

#endif
