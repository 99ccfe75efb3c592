// Mounts as typed drives. The roots are the directory mount points of the mount table,
// one per device (its first mount), each with a trailing '/'; drive types come from the
// file-system type of the mount.
#include "foundation/os_volumes.h"

#include <limits.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <algorithm>
#include <vector>

#include "foundation/debug.h"
#include "foundation/pool.h"

namespace {

// The kernel's view of the mounts in this process's own mount namespace, so a container sees its
// own table.
constexpr const char kMountTable[] = "/proc/self/mounts";

struct Mount {
  std::string source;
  std::string directory;
  std::string type;
};

// Every entry of a mount table, in order; table is the text, or null for the machine's.
bool ReadMounts(const char *table, std::vector<Mount> *mounts) {
  // A text table is opened as a memory stream, so both sources go through the same parser. Casting
  // away const is harmless, as the stream is opened for reading only.
  FILE *file = table ? fmemopen(const_cast<char *>(table), strlen(table), "r") : setmntent(kMountTable, "re");
  if (!file) return false;
  struct mntent entry;
  char text[4096];
  // The entry's strings point into text, which the next call overwrites, so they are copied into
  // the vector at once.
  while (getmntent_r(file, &entry, text, sizeof text))
    mounts->push_back({entry.mnt_fsname, entry.mnt_dir, entry.mnt_type});
  if (table) {
    fclose(file);
  } else {
    endmntent(file);
  }
  return true;
}

// Fails for a mount point that is not a directory, since a single file can be mounted too, and for
// one that cannot be reached.
bool StatDevice(const char *mount_point, uint64_t *device) {
  struct stat st;
  if (stat(mount_point, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *device = st.st_dev;
  return true;
}

// Packs the roots into one block of consecutive texts. Mounts on / and /home from two devices give
// "/", "/home/" and an empty text: 2 + 7 + 1 = 10 bytes, with Next at 2. The block belongs to the
// enumeration until OSFindCloseVolume frees it.
char *FirstVolume(const std::vector<Mount> &mounts, MemoryRoot *root, PoolGroup *group,
                  VolumeEnumeration *enumeration, const MountDeviceOf &device_of) {
  std::string roots;
  // A few dozen at most; a std hash table here would be exported with the library.
  std::vector<uint64_t> devices;
  for (const Mount &mount : mounts) {
    uint64_t device = 0;
    bool directory = device_of ? device_of(mount.directory.c_str(), &device)
                               : StatDevice(mount.directory.c_str(), &device);
    // The table is read in order, so a later bind mount of a device already listed is skipped.
    if (!directory || std::find(devices.begin(), devices.end(), device) != devices.end()) continue;
    devices.push_back(device);
    roots += mount.directory;
    if (roots.back() != '/') roots += '/';
    roots += '\0';
  }
  if (roots.empty()) {
    if (DebugCategory(DEBUG_FILESEARCH))
      DebugOutput("OSFindFirstVolume: length is 0 ; GetLastError = %d\n", errno);
    return nullptr;
  }
  // Sized to fit: the roots and the empty text that ends them.
  char *buffer = static_cast<char *>(TnxKovaCallocMemory(root, group, roots.size() + 1, 1, "win32", __LINE__));
  if (!buffer) return nullptr;
  memcpy(buffer, roots.data(), roots.size());
  enumeration->Buffer = buffer;
  // Skips the first root and its terminator, since the caller receives that root from this call.
  enumeration->Next = strlen(buffer) + 1;
  return buffer;
}

// Makes "/home/" and "/home" compare equal. The size check keeps "/" from becoming empty.
std::string Trimmed(const char *root) {
  std::string path(root);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool OneOf(const std::string &type, std::initializer_list<const char *> names) {
  for (const char *name : names)
    if (type == name) return true;
  return false;
}

bool ReadsOne(const std::string &path) {
  FILE *file = fopen(path.c_str(), "re");
  if (!file) return false;
  int c = fgetc(file);
  fclose(file);
  return c == '1';
}

// sysfs marks removable disks on the disk, not on its partitions: a partition asks its
// parent.
bool IsRemovable(const std::string &source) {
  // Sources that are not device nodes, such as a zfs dataset name, count as not removable.
  if (source.compare(0, 5, "/dev/") != 0) return false;
  char device[PATH_MAX];
  // Resolves links such as those under /dev/disk to the kernel's device name, which is what
  // /sys/class/block lists.
  if (!realpath(source.c_str(), device)) return false;
  const char *name = strrchr(device, '/');
  std::string block = std::string("/sys/class/block/") + (name ? name + 1 : device);
  char sys[PATH_MAX];
  // The class entry is itself a link. Its real path puts a partition inside its disk's directory:
  // for .../sda/sda1, which has no removable file, the answer comes from .../sda/removable.
  if (!realpath(block.c_str(), sys)) return false;
  std::string here(sys);
  if (access((here + "/removable").c_str(), R_OK) == 0) return ReadsOne(here + "/removable");
  return ReadsOne(here.substr(0, here.rfind('/')) + "/removable");
}

int TypeOf(const Mount &mount) {
  const std::string &type = mount.type;
  if (OneOf(type, {"ext2", "ext3", "ext4", "xfs", "btrfs", "jfs", "reiserfs", "f2fs", "vfat", "msdos", "exfat",
                   "ntfs", "ntfs3", "fuseblk", "hfsplus", "zfs"}))
    return IsRemovable(mount.source) ? DRIVE_REMOVABLE : DRIVE_FIXED;
  // An overlay is the usual root of a container and counts as a fixed disk only there. Elsewhere
  // it falls through to DRIVE_NO_ROOT_DIR, as proc or sysfs do.
  if (type == "overlay" && mount.directory == "/") return DRIVE_FIXED;
  if (OneOf(type, {"nfs", "nfs4", "cifs", "smb3", "smbfs", "sshfs", "fuse.sshfs"})) return DRIVE_REMOTE;
  if (OneOf(type, {"iso9660", "udf"})) return DRIVE_CDROM;
  if (OneOf(type, {"tmpfs", "ramfs"})) return DRIVE_RAMDISK;
  return DRIVE_NO_ROOT_DIR;
}

// Only an exact mount point matches. With /home mounted, "/home/" finds it, but "/home/user" gives
// DRIVE_NO_ROOT_DIR.
int TypeOfRoot(const std::vector<Mount> &mounts, const char *root) {
  if (!root || !*root) return DRIVE_NO_ROOT_DIR;
  std::string wanted = Trimmed(root);
  // The last mount on a directory is the one that shows.
  const Mount *found = nullptr;
  for (const Mount &mount : mounts)
    if (Trimmed(mount.directory.c_str()) == wanted) found = &mount;
  return found ? TypeOf(*found) : DRIVE_NO_ROOT_DIR;
}

}  // namespace

char *TnxKovaFindFirstVolumeIn(const char *table, MemoryRoot *root, PoolGroup *group,
                               VolumeEnumeration *enumeration, const MountDeviceOf &device_of) {
  if (!enumeration) return nullptr;
  // Reset before anything can fail, so after a null result the enumeration can still be passed to
  // OSFindNextVolume or OSFindCloseVolume.
  enumeration->Buffer = nullptr;
  enumeration->Next = 0;
  std::vector<Mount> mounts;
  if (!ReadMounts(table, &mounts)) {
    if (DebugCategory(DEBUG_FILESEARCH))
      DebugOutput("OSFindFirstVolume: length is 0 ; GetLastError = %d\n", errno);
    return nullptr;
  }
  return FirstVolume(mounts, root, group, enumeration, device_of);
}

char *OSFindFirstVolume(MemoryRoot *root, PoolGroup *group, VolumeEnumeration *enumeration) {
  return TnxKovaFindFirstVolumeIn(nullptr, root, group, enumeration);
}

// Goes round in a circle and does not end with null. After "/" and "/home/", Next is 9, where the
// empty text stands, so the following call returns the first root again. A caller stops when that
// first pointer comes back.
char *OSFindNextVolume(VolumeEnumeration *enumeration) {
  if (!enumeration || !enumeration->Buffer) return nullptr;
  char *next = enumeration->Buffer + enumeration->Next;
  if (!*next) next = enumeration->Buffer;
  enumeration->Next = static_cast<size_t>(next - enumeration->Buffer) + strlen(next) + 1;
  return next;
}

// Roots handed out earlier point into this buffer and die with it. Clearing the fields makes a
// second close do nothing.
void OSFindCloseVolume(VolumeEnumeration *enumeration) {
  if (!enumeration) return;
  if (enumeration->Buffer) TnxKovaFreeMemory(enumeration->Buffer, "win32", __LINE__);
  enumeration->Buffer = nullptr;
  enumeration->Next = 0;
}

int TnxKovaDriveTypeIn(const char *table, const char *root) {
  std::vector<Mount> mounts;
  // A null table is refused here, because ReadMounts would take it as a request for the machine's
  // own table.
  if (!table || !ReadMounts(table, &mounts)) return DRIVE_NO_ROOT_DIR;
  return TypeOfRoot(mounts, root);
}

int OSGetDriveType(const char *root) {
  std::vector<Mount> mounts;
  // An unreadable mount table gives DRIVE_UNKNOWN, which keeps it apart from a root that is not
  // mounted.
  if (!ReadMounts(nullptr, &mounts)) return DRIVE_UNKNOWN;
  return TypeOfRoot(mounts, root);
}

// Compares the devices behind both paths, following symbolic links. 0 also covers a null or
// unreachable path, so it does not prove that the volumes differ.
int OSSameVolume(const char *path, const char *root) {
  struct stat a, b;
  if (!path || !root || stat(path, &a) != 0 || stat(root, &b) != 0) return 0;
  return a.st_dev == b.st_dev ? 1 : 0;
}
