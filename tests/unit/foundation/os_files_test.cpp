// Copying files and building directories.
#include "foundation/os_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/os_locks.h"
#include "test_env.h"

namespace {

using kovatest::ReadFile;
using kovatest::WriteFile;

class Copy : public kovatest::HermeticTest {
 protected:
  // dir_ belongs to the base class, which is constructed first, so it can be used in this
  // initialiser.
  std::string source_ = dir_ / "source.bin";
  void SetUp() override {
    std::string content(200000, '\0');
    // Multiplying by 7 runs through all 256 byte values before repeating, zero included, so a copy
    // that treated the data as text would stop short.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(WriteFile(source_, content, 0640));
    ASSERT_EQ(chmod(source_.c_str(), 0640), 0);
    // The first entry is the access time and the second the modification time. Both lie far in the
    // past, so a copy that was merely stamped with the current time is told apart.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    // The times are set last, because writing the content would set the modification time again.
    ASSERT_EQ(utimensat(AT_FDCWD, source_.c_str(), times, 0), 0);
  }

  void ExpectCopy(const std::string &target) {
    EXPECT_EQ(ReadFile(target), ReadFile(source_));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1200000000);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }

  // The count includes "." and "..", so a directory with a single file gives 3. A directory that
  // cannot be opened gives 0.
  int Entries(const std::string &directory) {
    DIR *d = opendir(directory.c_str());
    int n = 0;
    while (d && readdir(d)) ++n;
    if (d) closedir(d);
    return n;
  }
};

TEST_F(Copy, IntoAMissingDirectory) {
  std::string target = dir_ / "new/deeper/copy.bin";
  ASSERT_EQ(OSCopyFile(source_.c_str(), target.c_str()), 1);
  ExpectCopy(target);
  EXPECT_EQ(Entries(dir_ / "new/deeper"), 3) << "no temporary file is left beside the copy";
}

TEST_F(Copy, OverAnExistingFile) {
  std::string target = dir_ / "copy.bin";
  // The old target has mode 0600, so the 0640 that ExpectCopy wants must come from the source and
  // not from the file being replaced.
  ASSERT_TRUE(WriteFile(target, "old and longer content than nothing", 0600));
  ASSERT_EQ(OSCopyFile(source_.c_str(), target.c_str()), 1);
  ExpectCopy(target);
}

TEST_F(Copy, FailuresLeaveTheTargetAlone) {
  std::string target = dir_ / "copy.bin";
  ASSERT_TRUE(WriteFile(target, "keep me"));
  EXPECT_EQ(OSCopyFile((dir_ / "missing").c_str(), target.c_str()), 0);
  EXPECT_EQ(ReadFile(target), "keep me");
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(OSCopyFile((dir_ / "fifo").c_str(), target.c_str()), 0) << "a FIFO is no file to copy";
  EXPECT_EQ(ReadFile(target), "keep me");
  // The five are ".", "..", source.bin, copy.bin and fifo; a temporary file left by a failed copy
  // would make six.
  EXPECT_EQ(Entries(dir_.path()), 5);
}

class BuildDirectory : public kovatest::HermeticTest {};

TEST_F(BuildDirectory, MakesEachMissingDirectoryOfTheDirectoryPart) {
  // The working directory is shared by the whole process, so building a path must not move it, not
  // even for other threads' sake for a moment; the comparison at the end checks that it is
  // unchanged.
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  std::string path = dir_ / "a/b/c/file.txt";
  ASSERT_EQ(TnxKovaBuildDirectory(path.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(stat(path.c_str(), &st), 0) << "the last component is no directory";

  // The trailing slash makes y part of the directory part, so it is created too, unlike file.txt
  // above.
  ASSERT_EQ(TnxKovaUnsafeBuildDirectoryEx((dir_ / "x/y/").c_str(), 0), 0);
  EXPECT_EQ(stat((dir_ / "x/y").c_str(), &st), 0);
  EXPECT_EQ(TnxKovaUnsafeBuildDirectory((dir_ / "x/y/").c_str()), 0) << "existing directories are fine";

  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
}

TEST_F(BuildDirectory, StopsAtAComponentThatCannotBeMade) {
  ASSERT_TRUE(WriteFile(dir_ / "file", "x"));
  EXPECT_NE(TnxKovaBuildDirectory((dir_ / "file/sub/name").c_str()), 0);
  // With the slash, "file" itself would have to be a directory; that something of this name exists
  // is not enough.
  EXPECT_NE(TnxKovaBuildDirectory((dir_ / "file/").c_str()), 0);
  // A name of 300 bytes is over the usual limit of 255, so this fails even for a user who may
  // write to the root directory.
  EXPECT_NE(TnxKovaBuildDirectory(("/" + std::string(300, 'a') + "/x").c_str()), 0);
  EXPECT_NE(TnxKovaBuildDirectory(nullptr), 0);
}

TEST_F(BuildDirectory, AnExistingDirectoryIsFoundWhileDirectoriesAreBeingMade) {
  // This has to run before CS_FILES is taken below, because making directories needs that lock and
  // would block on it.
  ASSERT_EQ(TnxKovaBuildDirectory((dir_ / "cache/USER0001/PORT08FD/").c_str()), 0);
  const std::string existing = dir_ / "cache/USER0001/PORT08FD/page.frm";
  const std::string missing = dir_ / "cache/USER0002/page.frm";
  // Another thread is making directories: finding one that exists does not wait for it.
  OSCriticalSection(CS_FILES, "test", __LINE__);
  std::promise<int> found;
  std::thread looker([&] { found.set_value(TnxKovaBuildDirectory(existing.c_str())); });
  std::future<int> answer = found.get_future();
  // The wait has a limit, because a lookup that did need the lock would never finish while this
  // thread holds it. The result is kept and checked after the lock is free.
  const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  std::promise<int> made;
  std::thread maker([&] { made.set_value(TnxKovaBuildDirectory(missing.c_str())); });
  std::future<int> madeAnswer = made.get_future();
  // Making one waits for the lock.
  const bool makerWaited = madeAnswer.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
  // The lock must be left before the joins, since the maker is blocked on it. Nothing up to the
  // joins may return early: destroying a joinable thread ends the process, and the lock would stay
  // held.
  OSEndCriticalSection(CS_FILES, "test", __LINE__);
  looker.join();
  maker.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(answer.get(), 0);
  EXPECT_TRUE(makerWaited);
  EXPECT_EQ(madeAnswer.get(), 0);
  struct stat st;
  EXPECT_EQ(stat((dir_ / "cache/USER0002").c_str(), &st), 0);
}

TEST(CurrentDirectory, GetAndSet) {
  // The starting directory is saved because the change affects the whole process; it is set back
  // before the temporary directory goes out of scope.
  char before[4096];
  OSGetCurrentDirectory(before, sizeof before);
  ASSERT_NE(before[0], '\0');
  kovatest::TempDir dir;
  ASSERT_EQ(OSSetCurrentDirectory(dir.path().c_str()), 1);
  char now[4096];
  char real[4096];
  // The system reports the working directory with links resolved, so the expected path is resolved
  // too in case the temporary directory is reached through a link.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_STREQ(OSGetCurrentDirectory(now, sizeof now), real);
  EXPECT_EQ(OSSetCurrentDirectory((dir / "missing").c_str()), 0);
  ASSERT_EQ(OSSetCurrentDirectory(before), 1);
  char tiny[2];
  // A path that does not fit gives an empty string and not a cut-off path, which could name
  // another directory.
  EXPECT_STREQ(OSGetCurrentDirectory(tiny, sizeof tiny), "");
  struct stat st;
  EXPECT_EQ(OSStat(before, &st), 0);
  EXPECT_EQ(OSStat((dir / "missing").c_str(), &st), -1);
}

}  // namespace
