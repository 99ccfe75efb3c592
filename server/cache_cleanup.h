// Deleting and checking files by pattern, the age clean-up of the per-user caches and
// the purge of every cache directory, and the removal of old debug files.
#pragma once

#include <ctime>

#include "foundation/pool_types.h"

struct WorkingSet;

// Mask bits of TnxKovaDeleteFiles: which entries besides plain files go.
enum DeleteFilesMask {
  DELETE_READONLY = 0x1,
  DELETE_HIDDEN = 0x2,
  DELETE_SYSTEM = 0x4,
  DELETE_SUBDIRECTORIES = 0x10,
};

// Deletes what the last part of pattern matches in its directory. Plain files always
// go; read-only files (no owner write bit) only with DELETE_READONLY, hidden ones
// (a leading '.') with DELETE_HIDDEN, system ones (neither file, directory nor link)
// with DELETE_SYSTEM. With DELETE_SUBDIRECTORIES every sub-directory whose name does
// not begin with '.' is emptied the same way and removed when nothing stayed in it. A
// link is removed itself, never followed. The process's own debug file always stays.
// Returns 0.
int TnxKovaDeleteFiles(WorkingSet *ws, PoolGroup group, const char *pattern, int mask);
// 0 as soon as a regular file written after time matches the pattern, in its
// directory or below (sub-directories whose names begin with '.' are not searched);
// otherwise value, or 1 once a sub-directory was searched.
int TnxKovaVerifyFiles(WorkingSet *ws, PoolGroup group, const char *pattern, time_t time, int value);

// With relative a plain relative path below directory (every component a real
// directory, never a link), deletes it as TnxKovaDeleteFiles with mask would delete
// its contents and removes it when empty; a last component that is a link is removed
// itself. Nothing happens for any other relative path.
void TnxKovaDeleteTreeBelow(const char *directory, const char *relative, int mask);

// Removes every USER???? directory of the instance's cache in which no file was
// written within the last seconds. With 0, removes every "cache*" directory of the
// instance's base (the instance's cache directory is made again at once).
void CleanUserCacheByAge(WorkingSet *ws, time_t seconds);
// Removes the debug files of the configuration base written more than eight hours ago.
void DeleteOldDebugFiles(WorkingSet *ws);
