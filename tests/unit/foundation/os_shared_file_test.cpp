// The open-with-wait of shared files: locks by sharing mode, failures that end the
// wait at once, truncation only under the lock, replaced files, and the mode of new
// files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/os_shared_file.h"
#include "test_env.h"

namespace {

using kovatest::ReadFile;
using kovatest::WriteFile;

class SharedFile : public kovatest::HermeticTest {
 protected:
  std::string path_ = dir_ / "TNXKOVD.CFG";
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

TEST_F(SharedFile, ExclusiveOpenOfAHeldFileFails) {
  ASSERT_TRUE(WriteFile(path_, "held"));
  Fd holder{TnxKovaOpenSharedFileWithWait(path_.c_str(), O_RDWR, SH_DENYRW, 0600, 0)};
  ASSERT_GE(holder.fd, 0);
  for (int seconds : {0, 1}) {
    Fd second{TnxKovaOpenSharedFileWithWait(path_.c_str(), O_RDWR, SH_DENYRW, 0600, seconds)};
    EXPECT_EQ(second.fd, -1) << seconds;
    EXPECT_EQ(errno, EWOULDBLOCK);
  }
  // Deny-write admits readers that share it, and refuses an exclusive one.
  close(holder.fd);
  holder.fd = TnxKovaOpenSharedFileWithWait(path_.c_str(), O_RDONLY, SH_DENYWR, 0600, 0);
  ASSERT_GE(holder.fd, 0);
  Fd reader{TnxKovaOpenSharedFileWithWait(path_.c_str(), O_RDONLY, SH_DENYWR, 0600, 0)};
  EXPECT_GE(reader.fd, 0);
  Fd writer{TnxKovaOpenSharedFileWithWait(path_.c_str(), O_RDWR, SH_DENYRW, 0600, 0)};
  EXPECT_EQ(writer.fd, -1);
  Fd anyone{TnxKovaOpenSharedFileWithWait(path_.c_str(), O_RDONLY, SH_DENYNO, 0600, 0)};
  EXPECT_GE(anyone.fd, 0);
}

TEST_F(SharedFile, HopelessOpensFailAtOnce) {
  // These would otherwise wait out the seconds: the error is returned on the first try.
  Fd missing{TnxKovaOpenSharedFileWithWait(path_.c_str(), O_RDWR, SH_DENYRW, 0600, 30)};
  EXPECT_EQ(missing.fd, -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_TRUE(WriteFile(path_, "x"));
  Fd exclusive{TnxKovaOpenSharedFileWithWait(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, SH_DENYRW, 0600, 30)};
  EXPECT_EQ(exclusive.fd, -1);
  EXPECT_EQ(errno, EEXIST);
}

TEST_F(SharedFile, TruncatingOpenerNeverCutsTheHoldersBytes) {
  ASSERT_TRUE(WriteFile(path_, "the holder's bytes"));
  Fd holder{TnxKovaOpenSharedFileWithWait(path_.c_str(), O_RDWR, SH_DENYRW, 0600, 0)};
  ASSERT_GE(holder.fd, 0);
  Fd cutter{TnxKovaOpenSharedFileWithWait(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, SH_DENYRW, 0600, 1)};
  EXPECT_EQ(cutter.fd, -1);
  EXPECT_EQ(ReadFile(path_), "the holder's bytes");
  close(holder.fd);
  holder.fd = -1;
  // Once the lock is free, the same open truncates.
  Fd now{TnxKovaOpenSharedFileWithWait(path_.c_str(), O_RDWR | O_TRUNC, SH_DENYRW, 0600, 0)};
  ASSERT_GE(now.fd, 0);
  EXPECT_EQ(ReadFile(path_), "");
}

TEST_F(SharedFile, FileReplacedDuringTheWaitIsOpenedAsTheNewFile) {
  ASSERT_TRUE(WriteFile(path_, "old"));
  Fd holder{TnxKovaOpenSharedFileWithWait(path_.c_str(), O_RDWR, SH_DENYRW, 0600, 0)};
  ASSERT_GE(holder.fd, 0);
  int waiter = -1;
  std::thread opener([&] { waiter = TnxKovaOpenSharedFileWithWait(path_.c_str(), O_RDWR, SH_DENYRW, 0600, 10); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The holder writes a new file beside the old one and renames it over the path
  // while it still holds the old one.
  std::string fresh = dir_ / "fresh";
  ASSERT_TRUE(WriteFile(fresh, "new"));
  ASSERT_EQ(rename(fresh.c_str(), path_.c_str()), 0);
  close(holder.fd);
  holder.fd = -1;
  opener.join();
  Fd got{waiter};
  ASSERT_GE(got.fd, 0);
  char buffer[8] = {};
  ASSERT_EQ(read(got.fd, buffer, sizeof buffer), 3);
  EXPECT_STREQ(buffer, "new");
}

TEST_F(SharedFile, NewFilesAreOwnerOnly) {
  mode_t old = umask(022);
  Fd created{TnxKovaOpenSharedFileWithWait(path_.c_str(), O_RDWR | O_CREAT, SH_DENYRW, 0666, 0)};
  umask(old);
  ASSERT_GE(created.fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(created.fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(fcntl(created.fd, F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
