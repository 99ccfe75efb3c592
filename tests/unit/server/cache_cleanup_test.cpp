// Deleting and checking files by pattern, the user-cache clean-up by age, the purge of
// every cache directory and the removal of old debug files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "debug_file_fixture.h"
#include "registry_fixture.h"
#include "server/cache_cleanup.h"
#include "server/cache_delete.h"

namespace {

using kovatest::FileExists;
using kovatest::WriteFile;

// Sets a file's times to seconds ago.
void Age(const std::string &path, time_t seconds) {
  // Access and modification time get the same value. AT_SYMLINK_NOFOLLOW sets the times of a link
  // itself, so ageing a link leaves its target's times as they were, and a target has to be aged
  // by a call of its own.
  const timespec times[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// lstat examines the entry itself: a link counts as present whatever its target is, and a removed
// link counts as gone although its target remains.
bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Lays out one entry of each kind that the delete mask tells apart: plain, read-only, dot-file,
// fifo, sub-directory, dot-directory and a link to a directory outside. Every deletion must leave
// the file behind the link alone.
class DeleteFiles : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFile(dir_ / "d/plain", "x"));
    ASSERT_TRUE(WriteFile(dir_ / "d/readonly", "x", 0400));
    ASSERT_TRUE(WriteFile(dir_ / "d/.hidden", "x"));
    ASSERT_EQ(mkfifo((dir_ / "d/fifo").c_str(), 0600), 0);
    ASSERT_TRUE(WriteFile(dir_ / "d/sub/inner", "x"));
    ASSERT_TRUE(WriteFile(dir_ / "d/sub/.kept", "x"));
    ASSERT_TRUE(WriteFile(dir_ / "d/empty/x", "x"));
    ASSERT_TRUE(WriteFile(dir_ / "d/.dotdir/x", "x"));
    ASSERT_TRUE(WriteFile(outside_ / "precious", "x"));
    ASSERT_EQ(symlink(outside_.path().c_str(), (dir_ / "d/link").c_str()), 0);
  }
  kovatest::TempDir outside_;
};

TEST_F(DeleteFiles, EachMaskBitLetsItsKindGo) {
  // Each row gives a mask, what must go and what must stay. Read from the rows, 0x1 adds read-only
  // files, 0x2 dot-files, 0x4 the fifo and 0x10 sub-directories; 0x17 is all four together. Even
  // then .dotdir/x stays, because 0x2 covers dot-files but not the contents of dot-directories.
  // With mask 0 the plain file and the link still go.
  const struct {
    int mask;
    std::vector<const char *> gone;
    std::vector<const char *> kept;
  } cases[] = {
      {0, {"plain", "link"}, {"readonly", ".hidden", "fifo", "sub/inner", "empty/x", ".dotdir/x"}},
      {0x1, {"plain", "readonly"}, {".hidden", "fifo", "sub"}},
      {0x2, {"plain", ".hidden"}, {"readonly", "fifo", "sub"}},
      {0x4, {"plain", "fifo"}, {"readonly", ".hidden", "sub"}},
      // Sub-directories are emptied by the same rule; one that keeps a file stays.
      {0x10, {"plain", "sub/inner", "empty"}, {"readonly", ".hidden", "fifo", "sub/.kept", ".dotdir/x"}},
      {0x17, {"plain", "readonly", ".hidden", "fifo", "sub", "empty"}, {".dotdir/x"}},
  };
  for (const auto &c : cases) {
    // SetUp is run again by hand for each row, and its mkfifo and symlink fail on names that
    // exist, so the tree is removed first. rm takes the link in d as a link and does not enter its
    // target; the outside directory is emptied by the second argument.
    ASSERT_EQ(std::system(("rm -rf " + (dir_ / "d") + " " + (outside_ / "*")).c_str()), 0);
    SetUp();
    // The pattern *.* has to match names without a dot as well, since every row expects "plain" to
    // go.
    TnxKovaDeleteFiles(nullptr, 0, (dir_ / "d/*.*").c_str(), c.mask);
    for (const char *name : c.gone) EXPECT_FALSE(Exists(dir_ / "d/" + name)) << c.mask << " " << name;
    for (const char *name : c.kept) EXPECT_TRUE(Exists(dir_ / "d/" + name)) << c.mask << " " << name;
    EXPECT_TRUE(FileExists(outside_ / "precious"));
  }
}

TEST_F(DeleteFiles, ThePatternChoosesTheNames) {
  ASSERT_TRUE(WriteFile(dir_ / "d/a.bug", "x"));
  // Mask 0x10 emptied sub-directories under *.* above; here sub/inner stays because its name does
  // not match *.bug, so the mask widens the kinds but never the names.
  TnxKovaDeleteFiles(nullptr, 0, (dir_ / "d/*.bug").c_str(), 0x10);
  EXPECT_FALSE(Exists(dir_ / "d/a.bug"));
  EXPECT_TRUE(Exists(dir_ / "d/plain"));
  EXPECT_TRUE(Exists(dir_ / "d/sub/inner"));
}

TEST_F(DeleteFiles, VerifyAnswersZeroForANewerFileOnly) {
  // The limit is 60 seconds ago, so files aged by an hour are older than it. The fifo, the link
  // and .dotdir/x keep their fresh times, and the first answer of 1 below shows that none of them
  // counts as a newer file.
  for (const char *name : {"d/plain", "d/readonly", "d/.hidden", "d/sub/inner", "d/sub/.kept", "d/empty/x"})
    Age(dir_ / name, 3600);
  const time_t limit = time(nullptr) - 60;
  // With nothing newer, the answer depends on what the path names: *.* over the tree gives 1,
  // while the single file d/plain gives back the last argument, 7.
  EXPECT_EQ(TnxKovaVerifyFiles(nullptr, 0, (dir_ / "d/*.*").c_str(), limit, 7), 1);
  EXPECT_EQ(TnxKovaVerifyFiles(nullptr, 0, (dir_ / "d/plain").c_str(), limit, 7), 7);
  // Newer files in dot-directories and behind links do not count.
  ASSERT_TRUE(WriteFile(outside_ / "new", "x"));
  EXPECT_EQ(TnxKovaVerifyFiles(nullptr, 0, (dir_ / "d/*.*").c_str(), limit, 7), 1);
  // This file lies two directories below d and is created after the limit, so one fresh file deep
  // in the tree is enough to turn the answer from 1 to 0.
  ASSERT_TRUE(WriteFile(dir_ / "d/empty/deep/new", "x"));
  EXPECT_EQ(TnxKovaVerifyFiles(nullptr, 0, (dir_ / "d/*.*").c_str(), limit, 7), 0);
}

// Builds one cache directory for each rule of the clean-up: unused, still in use, wrong name
// length, dot-file, read-only file and link. The instance's base is the test directory, so its
// cache is the one filled here.
class UserCaches : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFile(dir_ / "cache/USER0001/PORT2301/agent/page.htm", "x"));
    ASSERT_TRUE(WriteFile(dir_ / "cache/USER0002/PORT2301/agent/page.htm", "x"));
    // This file is left out of the ageing list below, so it is the single fresh file that keeps
    // USER0002.
    ASSERT_TRUE(WriteFile(dir_ / "cache/USER0002/PORT2301/agent/deep/new.htm", "x"));
    // USER is followed by three characters here and by five in the next one. Both files are aged,
    // so only the length of the name can save them.
    ASSERT_TRUE(WriteFile(dir_ / "cache/USER003/old.htm", "x"));
    ASSERT_TRUE(WriteFile(dir_ / "cache/USER00004/old.htm", "x"));
    ASSERT_TRUE(WriteFile(dir_ / "cache/USER0005/.dot", "x"));
    ASSERT_TRUE(WriteFile(dir_ / "cache/USER0006/ro.htm", "x", 0400));
    ASSERT_TRUE(WriteFile(outside_ / "precious", "x"));
    ASSERT_EQ(mkdir((dir_ / "cache/USER0007").c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside_.path().c_str(), (dir_ / "cache/USER0007/link").c_str()), 0);
    // Ageing comes after all files are made. The directories themselves keep fresh times, yet
    // USER0001 is expected to go, so it is the files' ages that decide.
    for (const char *name : {"cache/USER0001/PORT2301/agent/page.htm", "cache/USER0002/PORT2301/agent/page.htm",
                             "cache/USER003/old.htm", "cache/USER00004/old.htm", "cache/USER0005/.dot",
                             "cache/USER0006/ro.htm", "cache/USER0007/link"})
      Age(dir_ / name, 2 * 86400);
    // The link's target is aged too: a clean-up that followed the link would find it old enough to
    // delete.
    Age(outside_ / "precious", 2 * 86400);
  }
  kovatest::TempDir outside_;
  kovatest::TestInstance me_{dir_.path(), "agentA", 2301, 0x80};
};

TEST_F(UserCaches, OnlyUnusedUserCachesGo) {
  // The limit is one day and the aged files are two days old, 172800 seconds against 86400, so the
  // exact moment of the run does not matter.
  CleanUserCacheByAge(me_.get(), 86400);
  const struct {
    const char *path;
    bool kept;
  } cases[] = {
      {"cache/USER0001", false},                             // every file older
      {"cache/USER0002/PORT2301/agent/page.htm", true},      // one newer file keeps it whole
      {"cache/USER003/old.htm", true},                       // not USER and four characters
      {"cache/USER00004/old.htm", true},
      {"cache/USER0005/.dot", true},                         // a dot-file stays, and its directory
      {"cache/USER0006/ro.htm", true},                       // so does a read-only file
      {"cache/USER0007", false},                             // a link goes, its target stays
  };
  for (const auto &c : cases) EXPECT_EQ(Exists(dir_ / c.path), c.kept) << c.path;
  EXPECT_TRUE(FileExists(outside_ / "precious"));
  EXPECT_TRUE(FileExists(dir_ / "cache"));
}

TEST_F(UserCaches, AgeZeroPurgesEveryCacheDirectoryAndMakesTheCacheAgain) {
  // A directory whose name merely begins with "cache" is purged as well; the plain file
  // "cachefile" shows that the name alone is not enough.
  ASSERT_TRUE(WriteFile(dir_ / "cache_old/x", "x"));
  ASSERT_TRUE(WriteFile(dir_ / "cachefile", "a plain file is no cache directory"));
  ASSERT_TRUE(WriteFile(dir_ / "TNXKOVD.ACL", "users"));
  // Nothing that the purge keeps, so the cache directory itself goes too.
  ASSERT_EQ(unlink((dir_ / "cache/USER0005/.dot").c_str()), 0);
  ASSERT_EQ(unlink((dir_ / "cache/USER0006/ro.htm").c_str()), 0);
  // Age 0 drops the test for unused caches: USER0002 goes although new.htm is only seconds old.
  CleanUserCacheByAge(me_.get(), 0);
  EXPECT_FALSE(Exists(dir_ / "cache_old"));
  EXPECT_FALSE(Exists(dir_ / "cache/USER0002"));
  EXPECT_TRUE(Exists(dir_ / "cachefile"));
  EXPECT_TRUE(Exists(dir_ / "TNXKOVD.ACL"));
  EXPECT_TRUE(FileExists(outside_ / "precious"));
  struct stat st;
  ASSERT_EQ(stat((dir_ / "cache").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The directory made again must be open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UserCaches, DeletingAnExtensionsCacheKeepsTheSameFiles) {
  ASSERT_TRUE(WriteFile(dir_ / "cache/USER0001/agent/page.htm", "x"));
  ASSERT_TRUE(WriteFile(dir_ / "cache/USER0001/agent/.dot", "x"));
  ASSERT_TRUE(WriteFile(dir_ / "cache/USER0002/agent/ro.htm", "x", 0400));
  // USER0005 still has its .dot, but that lies outside "agent", so the agent directory can be
  // emptied and removed whole.
  ASSERT_TRUE(WriteFile(dir_ / "cache/USER0005/agent/sub/x.htm", "x"));
  DeleteUserCache(me_.get(), "agent");
  EXPECT_FALSE(Exists(dir_ / "cache/USER0001/agent/page.htm"));
  EXPECT_TRUE(Exists(dir_ / "cache/USER0001/agent/.dot"));
  EXPECT_TRUE(Exists(dir_ / "cache/USER0002/agent/ro.htm"));
  EXPECT_FALSE(Exists(dir_ / "cache/USER0005/agent"));
}

class OldDebugFiles : public kovatest::DebugFileTest {};

TEST_F(OldDebugFiles, OnlyDebugFilesOlderThanEightHoursGo) {
  const std::string cache = base_ + "/cache/";
  ASSERT_TRUE(WriteFile(cache + "OLD00000.bug", "x"));
  ASSERT_TRUE(WriteFile(cache + "NEW00000.bug", "x"));
  ASSERT_TRUE(WriteFile(cache + "OLD00000.txt", "x"));
  // The limit is eight hours, 28800 seconds: 28801 is just past it and 28799 just short. The .txt
  // file is as old as the first one, so only its extension keeps it.
  Age(cache + "OLD00000.bug", 28801);
  Age(cache + "NEW00000.bug", 28799);
  Age(cache + "OLD00000.txt", 28801);
  const StartupParameters p = Parameters("<i>");
  TnxKovaOpenDebugFile(&p, "test", __LINE__);
  const std::string own = OwnPath();
  ASSERT_NE(own, "");
  // Nine hours puts the open debug file past the limit, so being in use, not being recent, is what
  // should keep it.
  Age(own, 9 * 3600);
  kovatest::TestInstance me{base_, "agentA", 2301, 0x80};
  // The lines looked for below are the deletion's own trace in the open debug file, so the
  // category is switched on before the call.
  DebugSetCategoryMask(DEBUG_CONFIGURATION);
  DeleteOldDebugFiles(me.get());
  EXPECT_FALSE(Exists(cache + "OLD00000.bug"));
  EXPECT_TRUE(Exists(cache + "NEW00000.bug"));
  EXPECT_TRUE(Exists(cache + "OLD00000.txt"));
  EXPECT_TRUE(Exists(own));
  const std::string log = kovatest::ReadFile(own);
  EXPECT_NE(log.find("DeleteOldDebugFiles[-1w]: " + cache + "*.bug\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DeleteOldDebugFiles[-1w]: ----A NEW00000.bug newer\n"), std::string::npos) << log;

  // The purge of every cache keeps the open debug file too.
  CleanUserCacheByAge(me.get(), 0);
  EXPECT_TRUE(Exists(own));
}

}  // namespace
