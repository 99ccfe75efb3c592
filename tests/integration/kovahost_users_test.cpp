// kovahost's users commands: records added and passwords set in the users file, read
// back by the server's own reader, and every refusal leaving the file as it was.
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../unit/security/security_fixture.h"
#include "loopback.h"

namespace {

using kovatest::ReadFile;
using kovatest::RunProgram;

// Runs the host program once for each users command, with the password as its input, and checks
// the exit code together with the bytes of the users file. Successful changes are also loaded
// through TnxKovaReadACL and looked up by name, so what the command writes must be what the server
// reads. The tests build their starting file with --add-user itself, and the refusal tests compare
// the whole file with a copy taken before.
class KovahostUsers : public kovatest::HermeticTest {
 protected:
  // Takes the options by value because the program path and --base go in front of them; the
  // command under test follows.
  kovatest::ProgramResult Run(std::vector<std::string> options, const std::string &input) {
    options.insert(options.begin(), {KOVAHOST_PATH, "--base", dir_.path()});
    return RunProgram(options, input);
  }
  // The base class is constructed before this member, so dir_ is ready when the path is formed.
  std::string path_ = dir_ / "TNXKOVD.ACL";
};

TEST_F(KovahostUsers, AddedUsersReadBackThroughTheServersReader) {
  auto added = Run({"--add-user", "alice", "--group", "administrator"}, "s3cret\n");
  ASSERT_EQ(added.exit_code, 0) << added.err;
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This password has no line end, while alice's has one. Both hashes below are taken without it,
  // so the line end is optional and not part of the password.
  ASSERT_EQ(Run({"--add-user", "bob", "--group", "user"}, "other").exit_code, 0);

  kovatest::SecurityInstance ws(dir_.path());
  TnxKovaReadACL(ws.get());
  char hash[33];
  char group[64];
  ASSERT_TRUE(LookUpUser(ws.get(), "alice", hash, group));
  char expected[33];
  // The stored hash is the MD5 of name, colon and password: 32 hex digits, plus the terminating
  // zero that makes the buffers 33 long.
  MD5HexDigest("alice:s3cret", expected);
  EXPECT_STREQ(hash, expected);
  EXPECT_STREQ(group, "administrator");
  ASSERT_TRUE(LookUpUser(ws.get(), "bob", hash, group));
  MD5HexDigest("bob:other", expected);
  EXPECT_STREQ(hash, expected);
  EXPECT_EQ(UserTableRef(ws.get()).Count(), 2u);

  // A name already present is refused even with another group and password.
  auto again = Run({"--add-user", "alice", "--group", "user"}, "x\n");
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;
}

TEST_F(KovahostUsers, SetPasswordChangesOnlyThatRecordsHashes) {
  ASSERT_EQ(Run({"--add-user", "alice", "--group", "operator"}, "one\n").exit_code, 0);
  ASSERT_EQ(Run({"--add-user", "bob", "--group", "user"}, "two\n").exit_code, 0);
  const std::string before = ReadFile(path_);
  auto set = Run({"--set-password", "bob"}, "three\n");
  ASSERT_EQ(set.exit_code, 0) << set.err;
  const std::string after = ReadFile(path_);
  // Equal sizes show that the record was changed in place, and they keep the index into before
  // valid in the loop.
  ASSERT_EQ(after.size(), before.size());
  size_t changed = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == before[i]) continue;
    ++changed;
    // The window runs from 25 + 266 + 200 = 491 up to, but not including, 25 + 2 * 266 = 557. A
    // changed byte at 490 or 557 fails.
    EXPECT_TRUE(i >= 25 + 266 + 200 && i < 25 + 2 * 266) << i;
  }
  // Without this check, a command that wrote nothing would pass the loop.
  EXPECT_GT(changed, 0u);
  kovatest::SecurityInstance ws(dir_.path());
  TnxKovaReadACL(ws.get());
  char hash[33];
  char expected[33];
  ASSERT_TRUE(LookUpUser(ws.get(), "bob", hash, nullptr));
  MD5HexDigest("bob:three", expected);
  EXPECT_STREQ(hash, expected);
  // Setting a password does not create a missing user; carol is refused and the file stays the
  // same.
  EXPECT_EQ(Run({"--set-password", "carol"}, "x\n").exit_code, 2);
  EXPECT_EQ(ReadFile(path_), after);
}

TEST_F(KovahostUsers, RefusedValuesExitTwoAndLeaveTheFile) {
  ASSERT_EQ(Run({"--add-user", "alice", "--group", "user"}, "pw\n").exit_code, 0);
  const std::string before = ReadFile(path_);
  // The what text names the row in a failure message. In the row that is too long together, bob, a
  // colon and 251 letters come to 255 characters.
  struct Case {
    const char *what;
    std::vector<std::string> options;
    std::string input;
  } cases[] = {
      {"an empty password", {"--add-user", "bob", "--group", "user"}, "\n"},
      {"empty input", {"--add-user", "bob", "--group", "user"}, ""},
      {"a bad group", {"--add-user", "bob", "--group", "root"}, "pw\n"},
      {"no group", {"--add-user", "bob"}, "pw\n"},
      {"an empty name", {"--add-user", "", "--group", "user"}, "pw\n"},
      {"a name of 64 characters", {"--add-user", std::string(64, 'n'), "--group", "user"}, "pw\n"},
      {"a control character", {"--add-user", "bo\tb", "--group", "user"}, "pw\n"},
      {"anonymous", {"--add-user", "anonymous", "--group", "anonymous"}, "pw\n"},
      {"login in progress...", {"--add-user", "login in progress...", "--group", "user"}, "pw\n"},
      {"too long together", {"--add-user", "bob", "--group", "user"}, std::string(251, 'p') + "\n"},
      {"an empty password to set", {"--set-password", "alice"}, "\n"},
  };
  for (const Case &c : cases) {
    auto result = Run(c.options, c.input);
    EXPECT_EQ(result.exit_code, 2) << c.what << ": " << result.err;
    // Comparing after each row, not once at the end, ties a changed file to the command that
    // changed it.
    EXPECT_EQ(ReadFile(path_), before) << c.what;
  }
  // Without --base nothing is touched either.
  auto nobase = RunProgram({KOVAHOST_PATH, "--add-user", "bob", "--group", "user"}, "pw\n");
  // RunProgram is called directly here because Run would add --base.
  EXPECT_EQ(nobase.exit_code, 2) << nobase.err;
}

TEST_F(KovahostUsers, AFileHeldPastTheWaitExitsOne) {
  ASSERT_EQ(Run({"--add-user", "alice", "--group", "user"}, "pw\n").exit_code, 0);
  const std::string before = ReadFile(path_);
  int held = open(path_.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  // The lock belongs to this descriptor and lasts until the close below, so the command runs
  // entirely while the file is held.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  auto result = Run({"--add-user", "bob", "--group", "user"}, "pw\n");
  close(held);
  // A file that cannot be locked gives 1, unlike the 2 for refused values.
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_FALSE(result.err.empty());
  EXPECT_EQ(ReadFile(path_), before);
  // A signature of another kind is no users file.
  ASSERT_TRUE(kovatest::WriteFile(path_, std::string(300, 'x'), 0600));
  // The lock is already released, so this failure comes from the file's content.
  EXPECT_EQ(Run({"--add-user", "bob", "--group", "user"}, "pw\n").exit_code, 1);
}

}  // namespace
