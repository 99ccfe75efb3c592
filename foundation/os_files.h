// File status, copying, the current directory, and the directory builders.
#pragma once

#include <sys/stat.h>

// 0 when the path exists; status receives its size and times.
int OSStat(const char *path, struct stat *status);

// Copies existing to target, making the target's missing directories and replacing a file
// already there; the copy keeps the source's mode bits and modification time. The new
// content appears whole or not at all (written beside the target, then renamed over it).
// True on success.
int OSCopyFile(const char *existing, const char *target);

// The process's current directory (the buffer, empty on failure); true when changed.
char *OSGetCurrentDirectory(char *buffer, int size);
int OSSetCurrentDirectory(const char *path);

// Makes every missing directory of the path's directory part (0700), so a last component
// counts only when the path ends with '/'. 0 when all exist or were made, else -1 for the
// first that could not be made. Neither changes the current directory nor allocates, so
// debug support may call the unsafe forms with CS_DEBUG held (log 0).
int TnxKovaUnsafeBuildDirectoryEx(const char *path, int log);
int TnxKovaUnsafeBuildDirectory(const char *path);
// The same inside CS_FILES.
int TnxKovaBuildDirectory(const char *path);
