// The descriptor-level file calls of the client: the exclusive create, the write open
// that empties a file without following a link, and the read open of regular files only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "foundation/os_file_io.h"
#include "test_env.h"

namespace {

class OsFileIo : public kovatest::HermeticTest {};

TEST_F(OsFileIo, ExclusiveCreateReservesAName) {
  const std::string path = dir_ / "name.tmp";
  const int fd = OSCreateExclusiveFile(path.c_str());
  ASSERT_GE(fd, 0);
  // Closing the descriptor leaves the file in place, and its presence is what makes the second
  // create fail with EEXIST.
  OSCloseFile(fd);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(OSCreateExclusiveFile(path.c_str()), -1);
  EXPECT_EQ(errno, EEXIST);
  // The link points to a name that does not exist. A create that followed it would make that file,
  // which the check on "elsewhere" would show.
  ASSERT_EQ(symlink((dir_ / "elsewhere").c_str(), (dir_ / "link").c_str()), 0);
  EXPECT_EQ(OSCreateExclusiveFile((dir_ / "link").c_str()), -1);
  EXPECT_FALSE(kovatest::FileExists(dir_ / "elsewhere"));
  // A missing parent directory is reported as ENOENT and not created.
  EXPECT_EQ(OSCreateExclusiveFile((dir_ / "missing/x").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(OsFileIo, WriteOpenEmptiesAndFollowsNoLink) {
  const std::string path = dir_ / "data";
  ASSERT_TRUE(kovatest::WriteFile(path, "old content"));
  const int fd = OSOpenFileForWrite(path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(OSWriteFile(fd, "new", 3));
  OSCloseFile(fd);
  // The file must be emptied on open: writing 3 bytes over "old content" without that would leave
  // "new content".
  EXPECT_EQ(kovatest::ReadFile(path), "new");
  ASSERT_EQ(symlink(path.c_str(), (dir_ / "link").c_str()), 0);
  EXPECT_EQ(OSOpenFileForWrite((dir_ / "link").c_str()), -1);
  // The write open does not create a file that is absent.
  EXPECT_EQ(OSOpenFileForWrite((dir_ / "absent").c_str()), -1);
  // The refused open through the link must not have emptied the target on its way.
  EXPECT_EQ(kovatest::ReadFile(path), "new");
}

TEST_F(OsFileIo, ReadOpenTakesRegularFilesOnly) {
  const std::string path = dir_ / "body";
  ASSERT_TRUE(kovatest::WriteFile(path, "12345"));
  int64_t length = -1;
  const int fd = OSOpenRegularFile(path.c_str(), &length);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(length, 5);
  char buffer[8];
  // The buffer has room for 8 bytes, but the read returns the 5 that the file holds.
  EXPECT_EQ(OSReadFile(fd, buffer, sizeof buffer), 5);
  OSCloseFile(fd);
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // A plain read open of a FIFO blocks until a writer comes, and there is none here, so the call
  // has to refuse it without waiting.
  EXPECT_EQ(OSOpenRegularFile((dir_ / "fifo").c_str(), &length), -1);
  EXPECT_EQ(OSOpenRegularFile(dir_.path().c_str(), &length), -1);
  // A failed open sets the length to 0, so the 5 from the earlier success does not remain.
  EXPECT_EQ(length, 0);
}

}  // namespace
