// Descriptor-level file calls of the HTTP client and its cookie store: the exclusive
// owner-only create that reserves a name, opens that never follow a link or block on a
// FIFO, whole reads and writes, and the one-step replace.
#pragma once

#include <cstddef>
#include <cstdint>

// Creates path for writing, failing when any file (or link) of that name exists; mode
// 0600. The descriptor, or -1 with errno set (EEXIST: the name is taken).
int OSCreateExclusiveFile(const char *path);
// Opens an existing file for writing, emptied, without following a link. -1 with errno.
int OSOpenFileForWrite(const char *path);
// Opens path read-only without blocking and without following a last-component link;
// only a regular file counts: anything else is closed again and gives -1. *length
// receives the file's size at the open.
int OSOpenRegularFile(const char *path, int64_t *length);
// One read of at most size bytes (EINTR retried): the count, 0 at the end, -1 on error.
long OSReadFile(int fd, void *buffer, size_t size);
// Writes all of data; true on success (errno set otherwise).
bool OSWriteFile(int fd, const void *data, size_t size);
// Closes fd when it is 0 or above.
void OSCloseFile(int fd);
// Removes a file; true when it is gone.
bool OSRemoveFile(const char *path);
// Replaces target by source in one step; true on success.
bool OSReplaceFile(const char *source, const char *target);
