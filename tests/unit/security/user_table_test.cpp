// The instance's users: reading the users file into the table, changing a stored hash
// under the file's lock, the access-rights answer and the session tests.
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include "../foundation/debug_capture.h"
#include "security_fixture.h"
#include "tnxkova/extension.h"

namespace {

using kovatest::AclBytes;
using kovatest::HashOf;
using kovatest::MakeRecord;
using kovatest::ReadFile;
using kovatest::SecurityInstance;
using kovatest::TestRequest;
using kovatest::WriteFile;

// The fixture gives each test its own directory, with the users file and the event log in it.
// TearDown takes the log path back because the string and the directory go away with the fixture.
class UserTable : public kovatest::HermeticTest {
 protected:
  void SetUp() override { DebugSetEventLogPath(eventLog_.c_str()); }
  void TearDown() override { DebugSetEventLogPath(nullptr); }

  uint32_t Count() { return UserTableRef(ws_.get()).Count(); }
  void WriteUsers(const std::string &bytes) { ASSERT_TRUE(WriteFile(path_, bytes, 0600)); }
  // Writes an administrator and an operator and loads them. A failed ASSERT in this helper or in
  // WriteUsers leaves only the helper, so the calling test still runs on.
  void ReadGood() {
    WriteUsers(AclBytes({MakeRecord("administrator", "administrator", HashOf("administrator", "pw").c_str()),
                         MakeRecord("oper", "operator", HashOf("oper", "pw").c_str())}));
    TnxKovaReadACL(ws_.get());
    ASSERT_EQ(Count(), 2u);
  }
  std::string Events() { return ReadFile(eventLog_); }

  SecurityInstance ws_{dir_.path()};
  std::string path_ = dir_ / "TNXKOVD.ACL";
  std::string eventLog_ = dir_ / "events.log";
};

// Reading creates the file when there is none. It has to be readable by its owner alone from the
// start, since password hashes will be stored in it, and no bytes are written yet.
TEST_F(UserTable, MissingFileIsCreatedEmptyAndOwnerOnly) {
  TnxKovaReadACL(ws_.get());
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(Count(), 0u);
}

// A failed read must not leave the old users valid, so each case first loads two good records and
// then expects none. A file that ends after the 25 header bytes holds no record and is treated
// like a new one.
TEST_F(UserTable, EveryFailedReadDropsThePreviousTable) {
  const std::string good = AclBytes({MakeRecord("a", "user"), MakeRecord("b", "user")});
  std::string badSignature = good;
  badSignature[0] = 't';
  std::string badSize = good;
  // The size word follows the 25 header bytes with its low byte first. A record has 266 bytes, 256
  // + 10, so 11 in the low byte makes it 267.
  badSize[25] = 11;  // 267
  struct Case {
    const char *what;
    std::string bytes;
    const char *logged;
  } cases[] = {
      {"25 bytes", good.substr(0, 25), "TnxKovaReadACL: creating file\n"},
      {"a changed signature byte", badSignature, "TnxKovaReadACL: error in signature\n"},
      {"a first size word of 267", badSize, "TnxKovaReadACL: error invalid record size\n"},
  };
  for (const Case &c : cases) {
    // A capture for each case keeps a message from an earlier case from satisfying the check.
    kovatest::DebugCapture debug(DEBUG_SECURITY);
    KOVA_REQUIRE_DEBUG(debug);
    WriteUsers(good);
    TnxKovaReadACL(ws_.get());
    ASSERT_EQ(Count(), 2u) << c.what;
    WriteUsers(c.bytes);
    TnxKovaReadACL(ws_.get());
    EXPECT_EQ(Count(), 0u) << c.what;
    EXPECT_TRUE(debug.Contains(c.logged)) << c.what << debug.Text();
  }
}

// A wrong record hash is reported but does not reject the record: both users are loaded and b
// keeps its password hash and group. The debug text may name the user but must not contain any
// user's password hash.
TEST_F(UserTable, BadRecordHashIsLoggedTheRecordUsedAndNoHashShown) {
  const std::string hash = HashOf("b", "secret");
  AclRecord bad = MakeRecord("b", "operator", hash.c_str());
  // The digit is replaced by one that surely differs, whatever the hash happens to hold at this
  // place.
  bad.RecordHash[3] = bad.RecordHash[3] == '1' ? '2' : '1';
  WriteUsers(AclBytes({MakeRecord("a", "user", HashOf("a", "x").c_str()), bad}));
  kovatest::DebugCapture debug(DEBUG_SECURITY);
  KOVA_REQUIRE_DEBUG(debug);
  TnxKovaReadACL(ws_.get());
  EXPECT_EQ(Count(), 2u);
  const std::string text = debug.Text();
  EXPECT_NE(text.find("TnxKovaReadACL: error invalid hash\n"), std::string::npos) << text;
  EXPECT_NE(text.find("TnxKovaReadAcl, verify b\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(hash), std::string::npos) << text;
  EXPECT_EQ(text.find(HashOf("a", "x")), std::string::npos) << text;
  // 32 hex digits and the terminator.
  char got[33];
  char group[64];
  ASSERT_TRUE(LookUpUser(ws_.get(), "b", got, group));
  EXPECT_EQ(std::string(got), hash);
  EXPECT_EQ(std::string(group), "operator");
}

// Names are compared with case, so "Oper" finds nothing. A hit also copies the record's group into
// the session, and a miss leaves the group of the last hit in place.
TEST_F(UserTable, GetPasswordHashIsExactAndCopiesTheGroup) {
  ReadGood();
  TestRequest request(ws_.get(), "oper", "");
  const char *hash = TnxKovaGetPasswordHash(request.get(), "oper");
  ASSERT_NE(hash, nullptr);
  EXPECT_EQ(std::string(hash), HashOf("oper", "pw"));
  EXPECT_EQ(std::string(request.session.Group), "operator");
  EXPECT_EQ(TnxKovaGetPasswordHash(request.get(), "Oper"), nullptr);
  EXPECT_EQ(TnxKovaGetPasswordHash(request.get(), "Administrator"), nullptr);
  EXPECT_EQ(std::string(request.session.Group), "operator");
  // NULL is "anonymous", which has no record here.
  EXPECT_EQ(TnxKovaGetPasswordHash(request.get(), nullptr), nullptr);
  WriteUsers(AclBytes({MakeRecord("anonymous", "anonymous", "")}));
  TnxKovaReadACL(ws_.get());
  const char *anonymous = TnxKovaGetPasswordHash(request.get(), nullptr);
  ASSERT_NE(anonymous, nullptr);
  // An empty hash is a found user without a password and differs from NULL, which means that there
  // is no such user. Callers have to keep the two apart.
  EXPECT_STREQ(anonymous, "");
  EXPECT_EQ(std::string(request.session.Group), "anonymous");
  // The anonymous record exists by now, so the NULL answer comes from the missing session.
  TestRequest sessionless(ws_.get(), nullptr, nullptr);
  EXPECT_EQ(TnxKovaGetPasswordHash(sessionless.get(), nullptr), nullptr);
}

// A change patches the one record in the file and leaves the other bytes alone. The new hash is
// given in small letters and kept in capitals, and the event names the user and the client's
// address.
TEST_F(UserTable, SetPasswordHashPatchesTheFileAndTheTable) {
  ReadGood();
  TestRequest admin(ws_.get(), "administrator", "administrator", "10.1.2.3");
  const std::string before = ReadFile(path_);
  const std::string lower = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(TnxKovaSetPasswordHash(admin.get(), "oper", lower.c_str()), 1);
  const std::string after = ReadFile(path_);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] != before[i]) {
      // The second record starts at byte 25 + 266 = 291. Only its part from offset 200 on may
      // differ, which is bytes 491 to 556, so the header, the first record and the names must stay
      // the same.
      EXPECT_TRUE(i >= 25 + 266 + 200 && i < 25 + 2 * 266) << i;
    }
  }
  char hash[33];
  ASSERT_TRUE(LookUpUser(ws_.get(), "oper", hash, nullptr));
  EXPECT_EQ(std::string(hash), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_NE(Events().find("SECURITY INFORMATION"), std::string::npos);
  EXPECT_NE(Events().find("Password Change Succeeded: for user 'oper'\nfrom 10.1.2.3\n"), std::string::npos)
      << Events();
  kovatest::DebugCapture debug(DEBUG_SECURITY);
  KOVA_REQUIRE_DEBUG(debug);
  // Reading the file again proves that the record's own hash was renewed together with the
  // password hash; otherwise this read would report it as invalid.
  TnxKovaReadACL(ws_.get());
  EXPECT_FALSE(debug.Contains("error invalid hash")) << debug.Text();
}

// The table still holds two users when the file already has three. Writing the table back would
// lose the third, so the change has to start from what is on disk, and the table takes over the
// new record as well.
TEST_F(UserTable, ARecordAppendedOnDiskSurvivesAPatch) {
  ReadGood();
  // The first 25 bytes are the header, which the file has already, so only the record is appended.
  WriteUsers(ReadFile(path_) + AclBytes({MakeRecord("late", "user")}).substr(25));
  TestRequest admin(ws_.get(), "administrator", "administrator");
  ASSERT_EQ(TnxKovaSetPasswordHash(admin.get(), "oper", HashOf("oper", "new").c_str()), 1);
  EXPECT_EQ(Count(), 3u);
  EXPECT_TRUE(LookUpUser(ws_.get(), "late", nullptr, nullptr));
  // The strings returned by ReadFile live until the end of the whole statement, so the span stays
  // valid while it is parsed.
  EXPECT_EQ(ParseAclFile(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(ReadFile(path_).data()),
                                                   ReadFile(path_).size()))
                .Records.size(),
            3u);
}

// A new hash must have exactly 32 hex digits, the user must exist and the session must be an
// administrator's. Each refusal is still logged as a security error.
TEST_F(UserTable, RefusedChangesLeaveFileAndTableAndSayFailed) {
  ReadGood();
  const std::string before = ReadFile(path_);
  const std::string good = HashOf("oper", "new");
  TestRequest admin(ws_.get(), "administrator", "administrator");
  TestRequest oper(ws_.get(), "oper", "operator");
  TestRequest capital(ws_.get(), "x", "Administrator");
  TestRequest nobody(ws_.get(), nullptr, nullptr);
  struct Case {
    const char *what;
    HttpRequest *request;
    std::string user;
    std::string hash;
  } cases[] = {
      {"31 digits", admin.get(), "oper", good.substr(0, 31)},
      {"33 digits", admin.get(), "oper", good + "A"},
      {"a non-hex digit", admin.get(), "oper", good.substr(0, 31) + "G"},
      {"an unknown user", admin.get(), "nobody", good},
      {"an operator's session", oper.get(), "oper", good},
      {"no session", nobody.get(), "oper", good},
  };
  // The cases share the one copy of the file in before, so the accepted change can only follow
  // after the loop.
  for (const Case &c : cases) {
    // The log is removed before each case, so the messages found belong to this call.
    unlink(eventLog_.c_str());
    EXPECT_EQ(TnxKovaSetPasswordHash(c.request, c.user.c_str(), c.hash.c_str()), 0) << c.what;
    EXPECT_EQ(ReadFile(path_), before) << c.what;
    EXPECT_NE(Events().find("SECURITY ERROR"), std::string::npos) << c.what;
    EXPECT_NE(Events().find("Password Change Failed: for user '"), std::string::npos) << c.what;
  }
  // "Administrator" is compared without case here.
  EXPECT_EQ(TnxKovaSetPasswordHash(capital.get(), "oper", good.c_str()), 1);
  // Control characters in the user name do not start lines of their own.
  unlink(eventLog_.c_str());
  EXPECT_EQ(TnxKovaSetPasswordHash(oper.get(), "evil\nSECURITY INFORMATION", good.c_str()), 0);
  EXPECT_NE(Events().find("for user 'evil?SECURITY INFORMATION'"), std::string::npos) << Events();
}

// A change waits a limited time for the file lock and then gives up. The table must keep the old
// hash, or it would accept a password that the file does not know.
TEST_F(UserTable, AFileLockedPastTheWaitFailsAndKeepsTheTable) {
  ReadGood();
  // flock locks belong to the open file description, so this second open of the file blocks the
  // change even within the same process.
  int held = open(path_.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  TestRequest admin(ws_.get(), "administrator", "administrator");
  EXPECT_EQ(TnxKovaSetPasswordHash(admin.get(), "oper", HashOf("oper", "new").c_str()), 0);
  // Closing the only descriptor of this description also releases the lock.
  close(held);
  char hash[33];
  ASSERT_TRUE(LookUpUser(ws_.get(), "oper", hash, nullptr));
  EXPECT_EQ(std::string(hash), HashOf("oper", "pw"));
  EXPECT_NE(Events().find("Password Change Failed"), std::string::npos);
  EXPECT_NE(Events().find("SECURITY ERROR"), std::string::npos);
}

// Bit 0 of the answer grants reading, bit 1 writing, and the top bit is set in each answer. A
// group may do what asks for its level or less: operator passes a read level of 2 but not a write
// level of 4, which gives 0x80000001. Levels 0 and 5 grant nothing even to an administrator, and
// unknown groups get no access.
TEST(AccessRights, GroupLevelsAgainstProperties) {
  kovatest::TempDir dir;
  SecurityInstance ws(dir.path());
  struct Case {
    const char *group;
    DWORD read;
    DWORD write;
    DWORD answer;
  } cases[] = {
      {"administrator", 2, 4, 0x80000003}, {"operator", 2, 4, 0x80000001}, {"Administrator", 2, 4, 0x80000003},
      {"login in progress...", 1, 1, 0x80000003}, {"anonymous", 1, 2, 0x80000001}, {"user", 2, 3, 0x80000001},
      {"", 1, 1, 0x80000000}, {"root", 1, 1, 0x80000000}, {"administrators", 1, 1, 0x80000000},
      {"administrator", 0, 0, 0x80000000}, {"administrator", 5, 5, 0x80000000},
  };
  for (const Case &c : cases) {
    TestRequest request(ws.get(), "someone", c.group);
    KOVAProperty property{};
    property.Size = sizeof property;
    property.ReadAccess = c.read;
    property.WriteAccess = c.write;
    // The 7 is a value that no row expects, so it shows below that a call without request or
    // property leaves the answer untouched.
    DWORD answer = 7;
    TnxKovaGetAccessRights(request.get(), &property, &answer);
    EXPECT_EQ(answer, c.answer) << c.group << " " << c.read << "/" << c.write;
    answer = 7;
    TnxKovaGetAccessRights(request.get(), nullptr, &answer);
    TnxKovaGetAccessRights(nullptr, &property, &answer);
    EXPECT_EQ(answer, 7u);
    // A null answer pointer has to be tolerated; there is nothing to compare, the call only has to
    // return.
    TnxKovaGetAccessRights(request.get(), &property, nullptr);
  }
}

// These tests compare with case, unlike the access rights and the password change, so
// "Administrator" is not an administrator here. A request without a session counts as anonymous
// but has no names to replace, so no login can be started on it.
TEST(SessionTests, AnonymousAdministratorAndLoginInProgress) {
  kovatest::TempDir dir;
  SecurityInstance ws(dir.path());
  struct Case {
    const char *user;
    const char *group;
    bool anonymous;
    bool administrator;
    bool loginSet;
  } cases[] = {
      {nullptr, nullptr, true, false, false},
      {"anonymous", "anonymous", true, false, true},
      {"administrator", "administrator", false, true, false},
      {"Administrator", "Administrator", false, false, false},
      {"Anonymous", "anonymous", false, false, false},
  };
  for (const Case &c : cases) {
    TestRequest request(ws.get(), c.user, c.group);
    const char *what = c.user != nullptr ? c.user : "no session";
    EXPECT_EQ(IsAnonymousUser(request.get()), c.anonymous) << what;
    EXPECT_EQ(IsAdministrator(request.get()), c.administrator) << what;
    // This call comes last because it overwrites the session's user and group, on which the two
    // tests above depend.
    EXPECT_EQ(SetLoginInProgress(request.get()), c.loginSet) << what;
    if (c.loginSet) {
      EXPECT_STREQ(request.session.UserName, "login in progress...");
      EXPECT_STREQ(request.session.Group, "login in progress...");
      // Once a login has begun the session no longer counts as anonymous.
      EXPECT_FALSE(IsAnonymousUser(request.get()));
    }
  }
}

}  // namespace
