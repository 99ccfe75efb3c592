// Mounts as drives: the roots of fixture mount tables, their cycle, their types, and the
// volume test that keeps a walk on one device.
#include "foundation/os_volumes.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/pool.h"
#include "test_env.h"

namespace {

// Runs the mount-table functions on tables written as text, with device numbers supplied by the
// test, and then runs their OS counterparts on the machine's own mounts. A find-first call fills
// the fixture's root, group and enumeration, and each find-next call steps through that same
// enumeration. The walk is a cycle with no end mark, so a test either asks for a fixed number of
// roots or stops when it meets the first one again. TearDown closes the enumeration before it
// frees the pools.
class Volumes : public kovatest::HermeticTest {
 protected:
  MemoryRoot root_ = 0;
  PoolGroup group_ = kSharedGroup;
  VolumeEnumeration enumeration_{};
  void TearDown() override {
    OSFindCloseVolume(&enumeration_);
    if (root_) TnxKovaFreePools(root_, "volumes_test", __LINE__);
  }

  // Mount points that are directories on the devices given here.
  static MountDeviceOf Devices(std::map<std::string, uint64_t> devices) {
    // The map is captured by value, so the returned function stays usable after the argument is
    // gone.
    return [devices](const char *mount_point, uint64_t *device) {
      auto it = devices.find(mount_point);
      // A mount point left out of the map stands for one that is no directory, which is how the
      // tests make a table row drop out.
      if (it == devices.end()) return false;
      *device = it->second;
      return true;
    };
  }

  std::vector<std::string> Cycle(const char *first, int count) {
    std::vector<std::string> roots;
    // With no first root the list stays empty, so the comparison fails cleanly instead of building
    // a string from null.
    if (!first) return roots;
    roots.push_back(first);
    for (int i = 1; i < count; ++i) {
      char *next = OSFindNextVolume(&enumeration_);
      // std::string must not be built from a null pointer, so an early end of the walk shows up as
      // text in the failure message.
      roots.push_back(next ? next : "(null)");
    }
    return roots;
  }
};

TEST_F(Volumes, RootsCycleOnePerDevice) {
  const char *table =
      "/dev/sda1 /m1 ext4 rw,relatime 0 0\n"
      "/dev/sdb1 /m2 xfs rw 0 0\n"
      "server:/export /m3 nfs4 rw 0 0\n"
      "/dev/sda1 /m1-again ext4 rw 0 0\n"
      "/dev/sdc1 /not-a-directory ext4 rw 0 0\n";
  // Of the five rows, /m1-again repeats device 1 and /not-a-directory has no device, which leaves
  // three roots. Asking for six entries shows the wrap from /m3/ back to /m1/.
  char *first = TnxKovaFindFirstVolumeIn(table, &root_, &group_, &enumeration_,
                                         Devices({{"/m1", 1}, {"/m2", 2}, {"/m3", 3}, {"/m1-again", 1}}));
  using List = std::vector<std::string>;
  EXPECT_EQ(Cycle(first, 6), (List{"/m1/", "/m2/", "/m3/", "/m1/", "/m2/", "/m3/"}));
}

TEST_F(Volumes, OneRootRepeats) {
  char *first = TnxKovaFindFirstVolumeIn("/dev/root / ext4 rw 0 0\n", &root_, &group_, &enumeration_,
                                         Devices({{"/", 7}}));
  using List = std::vector<std::string>;
  // The root directory already ends in a slash, so it must not become "//".
  EXPECT_EQ(Cycle(first, 3), (List{"/", "/", "/"}));
}

TEST_F(Volumes, FileMountPointsAreNoRoots) {
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "hosts", "127.0.0.1 localhost\n"));
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "mnt/keep", ""));
  std::string table = "/dev/sda1 " + (dir_ / "hosts") + " ext4 rw 0 0\n" + "/dev/sda1 " + (dir_ / "mnt") +
                      " ext4 rw 0 0\n" + "/dev/sda1 " + (dir_ / "missing") + " ext4 rw 0 0\n";
  // No device function is passed here, so the default one meets real paths: hosts is a plain file
  // and missing does not exist, which leaves mnt as the only root.
  char *first = TnxKovaFindFirstVolumeIn(table.c_str(), &root_, &group_, &enumeration_);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first), dir_ / "mnt/");
  EXPECT_EQ(std::string(OSFindNextVolume(&enumeration_)), dir_ / "mnt/");
}

TEST_F(Volumes, EmptyTablesAndClosedEnumerations) {
  EXPECT_EQ(TnxKovaFindFirstVolumeIn("proc /proc proc rw 0 0\n", &root_, &group_, &enumeration_, Devices({})),
            nullptr);
  // After a find that gave no root, the enumeration must still be fit for a next call and for the
  // close in TearDown.
  EXPECT_EQ(OSFindNextVolume(&enumeration_), nullptr);
  VolumeEnumeration none{};
  EXPECT_EQ(OSFindNextVolume(&none), nullptr);
  OSFindCloseVolume(&none);
}

TEST(DriveTypes, EachFileSystemGetsItsType) {
  const char *table =
      "/dev/sda1 /disk ext4 rw 0 0\n"
      "/dev/nvme0n1p2 /data btrfs rw 0 0\n"
      "overlay / overlay rw 0 0\n"
      "overlay /var/lib/other overlay rw 0 0\n"
      "server:/x /nfs nfs rw 0 0\n"
      "//server/share /smb cifs rw 0 0\n"
      "user@host:/ /ssh fuse.sshfs rw 0 0\n"
      "/dev/sr0 /cdrom iso9660 ro 0 0\n"
      "/dev/sr1 /dvd udf ro 0 0\n"
      "tmpfs /tmp tmpfs rw 0 0\n"
      "none /ram ramfs rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "sysfs /sys sysfs rw 0 0\n"
      "tmpfs /stacked tmpfs rw 0 0\n"
      "/dev/sdb1 /stacked ext4 rw 0 0\n";
  // The less obvious rows: a trailing slash in the question is ignored, an overlay counts as fixed
  // only at "/", and of the two mounts on /stacked the later one decides, so ext4 wins over tmpfs.
  const std::pair<const char *, int> cases[] = {
      {"/disk", DRIVE_FIXED},   {"/disk/", DRIVE_FIXED},      {"/data", DRIVE_FIXED},     {"/", DRIVE_FIXED},
      {"/var/lib/other", DRIVE_NO_ROOT_DIR}, {"/nfs", DRIVE_REMOTE}, {"/smb", DRIVE_REMOTE},
      {"/ssh", DRIVE_REMOTE},   {"/cdrom", DRIVE_CDROM},      {"/dvd", DRIVE_CDROM},      {"/tmp", DRIVE_RAMDISK},
      {"/ram", DRIVE_RAMDISK},  {"/proc", DRIVE_NO_ROOT_DIR}, {"/sys", DRIVE_NO_ROOT_DIR},
      {"/nowhere", DRIVE_NO_ROOT_DIR}, {"/stacked", DRIVE_FIXED},
  };
  for (const auto &[root, type] : cases) EXPECT_EQ(TnxKovaDriveTypeIn(table, root), type) << root;
}

TEST(MachineVolumes, RootsEndInASlashAndStayOnTheirDevice) {
  MemoryRoot root = 0;
  PoolGroup group = kSharedGroup;
  VolumeEnumeration enumeration{};
  char *first = OSFindFirstVolume(&root, &group, &enumeration);
  ASSERT_NE(first, nullptr);
  for (char *r = first;;) {
    std::string text(r);
    EXPECT_EQ(text.back(), '/') << text;
    EXPECT_EQ(OSSameVolume(r, r), 1) << text;
    r = OSFindNextVolume(&enumeration);
    // This compares pointers, not text. The loop ends only because the cycle hands out the very
    // same string again, so a walk that returned fresh copies would never stop.
    if (r == first) break;
  }
  OSFindCloseVolume(&enumeration);
  TnxKovaFreePools(root, "volumes_test", __LINE__);

  kovatest::TempDir dir;
  EXPECT_EQ(OSSameVolume((dir / ".").c_str(), dir.path().c_str()), 1);
  EXPECT_EQ(OSSameVolume("/proc/self", "/"), 0) << "/proc is a mount of its own";
  // A path that does not exist is on no volume, so the answer is 0 and not an error value.
  EXPECT_EQ(OSSameVolume((dir / "missing").c_str(), "/"), 0);
  EXPECT_EQ(OSGetDriveType("/proc"), DRIVE_NO_ROOT_DIR);
}

}  // namespace
