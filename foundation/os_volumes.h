// Mounts seen as typed drives: the roots of the mount table, their drive types, and
// whether a path lies on a given volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "foundation/pool_types.h"

// Drive types as the platform numbers them.
enum DriveType {
  DRIVE_UNKNOWN = 0,
  DRIVE_NO_ROOT_DIR = 1,
  DRIVE_REMOVABLE = 2,
  DRIVE_FIXED = 3,
  DRIVE_REMOTE = 4,
  DRIVE_CDROM = 5,
  DRIVE_RAMDISK = 6,
};

// The roots as consecutive NUL-terminated texts ended by an empty text (a pool buffer),
// and the offset of the root to return next.
struct VolumeEnumeration {
  char *Buffer;
  size_t Next;
};

// Fills the enumeration from /proc/self/mounts and returns the first root ("/" style, with
// a trailing '/'), or null when there is none.
char *OSFindFirstVolume(MemoryRoot *root, PoolGroup *group, VolumeEnumeration *enumeration);
// The next root; after the last it starts again with the first. Null without a buffer.
char *OSFindNextVolume(VolumeEnumeration *enumeration);
void OSFindCloseVolume(VolumeEnumeration *enumeration);
// The drive type of a root (a mount point, with or without its trailing '/').
int OSGetDriveType(const char *root);
// True when path is on the same device as root (st_dev), so a walk from root stays out
// of nested mounts.
int OSSameVolume(const char *path, const char *root);

// The same from a mount table given as text (the format of /proc/self/mounts), so tables
// can be checked without the machine's mounts. device_of gives a mount point's device
// and is false when the mount point is no directory; without it, stat decides.
using MountDeviceOf = std::function<bool(const char *mount_point, uint64_t *device)>;
char *TnxKovaFindFirstVolumeIn(const char *table, MemoryRoot *root, PoolGroup *group,
                               VolumeEnumeration *enumeration, const MountDeviceOf &device_of = {});
int TnxKovaDriveTypeIn(const char *table, const char *root);
