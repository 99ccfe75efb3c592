// The users file on its own: the bounded reader, the hashes, and the two changes under
// the file's lock (patching one name's hashes in place, appending a record).
#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include "security_fixture.h"

namespace {

using kovatest::AclBytes;
using kovatest::HashOf;
using kovatest::MakeRecord;
using kovatest::ReadFile;
using kovatest::WriteFile;

// Exercises the users file at three levels: the encoding of one record, the parsing of whole files
// held in memory, and changes made to a real file through a locked handle. Offsets follow one
// layout, a 25-byte signature and then records of 266 bytes, so record n starts at 25 + 266 * n.
// The change tests write a file, patch or append through a fresh handle, and read the file back to
// compare bytes or parse it again. Span only borrows the string's bytes, so the string must
// outlive the use of the span.
std::span<const uint8_t> Span(const std::string &bytes) {
  return {reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()};
}

// Stores value with its low byte first, as the size words are: 267 becomes 0B 01 00 00. bytes is a
// copy, so the caller's string stays as it was.
std::string WithWord(std::string bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

TEST(AclFormat, RecordLayoutAndHashes) {
  AclRecord r = MakeRecord("alice", "operator", HashOf("alice", "secret").c_str());
  std::vector<uint8_t> out;
  EncodeAclRecord(r, out);
  ASSERT_EQ(out.size(), 266u);
  // The record starts with its own size, low byte first: 0x010A is 266.
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0x01);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&out[8])), "alice");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&out[72])), "operator");
  EXPECT_EQ(out[136], 0);
  char expected[33];
  MD5HexDigest("alice:secret", expected);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&out[200])), expected);
  // The record hash covers name, group, the empty field at 136 and the password hash, joined by
  // colons. The empty field leaves the two colons side by side.
  std::string text = std::string("alice:operator::") + expected;
  MD5HexDigest(text.c_str(), expected);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&out[233])), expected);

  // 253 characters together still hash; 254 store 32 '0's.
  EXPECT_NE(HashOf(std::string(100, 'n').c_str(), std::string(153, 'p').c_str()), std::string(32, '0'));
  EXPECT_EQ(HashOf(std::string(100, 'n').c_str(), std::string(154, 'p').c_str()), std::string(32, '0'));
  // True for the two values that carry no computed hash: the empty text and the 32 '0's stored for
  // an overlong pair.
  EXPECT_TRUE(IsKnownPasswordHash(""));
  EXPECT_TRUE(IsKnownPasswordHash(std::string(32, '0').c_str()));
  EXPECT_FALSE(IsKnownPasswordHash(HashOf("a", "b").c_str()));
  EXPECT_TRUE(IsPasswordHashText("0123456789abcdefABCDEF0123456789"));
  EXPECT_FALSE(IsPasswordHashText(std::string(31, 'A').c_str()));
  EXPECT_FALSE(IsPasswordHashText(std::string(33, 'A').c_str()));
  EXPECT_FALSE(IsPasswordHashText((std::string(31, 'A') + "G").c_str()));
}

TEST(AclParse, TableOfFiles) {
  const std::string two = AclBytes({MakeRecord("a", "user"), MakeRecord("b", "administrator")});
  std::string badSignature = two;
  badSignature[24] = 'x';
  std::string early = AclBytes({MakeRecord("a", "user"), MakeRecord("b", "user"), MakeRecord("c", "user")});
  // 25 + 266 is the start of the second record. Zeroing its size word hides the third record as
  // well, so one of three is left.
  early = WithWord(early, 25 + 266, 0);
  struct Case {
    const char *what;
    std::string bytes;
    int result;
    size_t records;
  } cases[] = {
      {"nothing", "", ACL_READ_EMPTY, 0},
      {"signature only", std::string(kAclSignature, 25), ACL_READ_EMPTY, 0},
      {"two records", two, ACL_READ_OK, 2},
      {"a signature byte changed", badSignature, ACL_READ_BAD_SIGNATURE, 0},
      {"a first size word of 267", WithWord(two, 25, 267), ACL_READ_BAD_RECORD_SIZE, 0},
      {"a later size word of 267 is not checked", WithWord(two, 25 + 266, 267), ACL_READ_OK, 2},
      {"a later size word of 0 ends the table", early, ACL_READ_OK, 1},
      {"a 100-byte tail is no record", two + std::string(100, 'x'), ACL_READ_OK, 2},
      {"a tail shorter than a record after the signature", std::string(kAclSignature, 25) + "abc", ACL_READ_OK, 0},
  };
  for (const Case &c : cases) {
    AclFileView view = ParseAclFile(Span(c.bytes));
    EXPECT_EQ(view.Result, c.result) << c.what;
    EXPECT_EQ(view.Records.size(), c.records) << c.what;
  }
}

TEST(AclParse, BadRecordHashIsReportedAndTheRecordKept) {
  AclRecord bad = MakeRecord("b", "user");
  // Picks a character that surely differs; writing a fixed 'A' would change nothing in a hash that
  // already starts with 'A'.
  bad.RecordHash[0] = bad.RecordHash[0] == 'A' ? 'B' : 'A';
  AclFileView view = ParseAclFile(Span(AclBytes({MakeRecord("a", "user"), bad})));
  ASSERT_EQ(view.Records.size(), 2u);
  EXPECT_EQ(view.BadHashes, std::vector<size_t>{1});
}

TEST(AclParse, TextsWithoutTheirNulStopAtTheFieldEnd) {
  std::string bytes = AclBytes({MakeRecord("a", "user")});
  // Overwrites everything after the record's first 8 bytes, so no field keeps a NUL. The name must
  // then stop after its 64 bytes (8 to 71) and the hash after its 33 (200 to 232), without running
  // into the next field.
  for (size_t i = 25 + 8; i < 25 + 266; ++i) bytes[i] = 'Q';
  AclFileView view = ParseAclFile(Span(bytes));
  ASSERT_EQ(view.Records.size(), 1u);
  EXPECT_EQ(strlen(view.Records[0].UserName), 64u);
  EXPECT_EQ(strlen(view.Records[0].PasswordHash), 33u);
}

class AclChanges : public kovatest::HermeticTest {
 protected:
  std::string path_ = dir_ / "TNXKOVD.ACL";

  // The handle lives only for this call, so a later call can take the lock again. EXPECT is used
  // because ASSERT cannot return from a function that has a result.
  AclChange Patch(const char *name, const char *hash, bool anyCase) {
    AclFileHandle file;
    std::string reason;
    EXPECT_TRUE(file.Open(path_, reason)) << reason;
    return PatchAclPasswordHash(file, name, hash, anyCase);
  }
  AclChange Append(const char *name, const char *group, const char *hash) {
    AclFileHandle file;
    std::string reason;
    EXPECT_TRUE(file.Open(path_, reason)) << reason;
    return AppendAclRecord(file, name, group, hash);
  }
};

TEST_F(AclChanges, PatchChangesOnlyTheTwoHashFieldsOfTheFirstExactName) {
  const std::string before =
      AclBytes({MakeRecord("a", "user"), MakeRecord("Bob", "user"), MakeRecord("Bob", "operator")}) +
      std::string(40, 't');
  ASSERT_TRUE(WriteFile(path_, before, 0600));
  const std::string hash = HashOf("Bob", "new");
  AclChange change = Patch("Bob", hash.c_str(), false);
  ASSERT_EQ(change.Result, ACL_CHANGE_OK);
  const std::string after = ReadFile(path_);
  ASSERT_EQ(after.size(), before.size());
  // The change hands back the whole file as it now stands, not just the patched record.
  EXPECT_EQ(std::string(change.Bytes.begin(), change.Bytes.end()), after);
  size_t changed = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] == before[i]) continue;
    ++changed;
    // The first Bob is record 1 and starts at 291, so only bytes 491 to 556 may differ.
    EXPECT_TRUE(i >= 25 + 266 + 200 && i < 25 + 266 + 266) << i;
  }
  // One hash field has 33 bytes, so more than 50 changes prove that both were rewritten.
  EXPECT_GT(changed, 50u);
  AclFileView view = ParseAclFile(Span(after));
  // The record hash covers the password hash, so it has to be recomputed with it.
  EXPECT_TRUE(view.BadHashes.empty());
  EXPECT_EQ(std::string(view.Records[1].PasswordHash), hash);
  EXPECT_EQ(std::string(view.Records[2].PasswordHash), "");

  // Without case, every record of the name.
  ASSERT_EQ(Patch("bob", hash.c_str(), true).Result, ACL_CHANGE_OK);
  view = ParseAclFile(Span(ReadFile(path_)));
  EXPECT_EQ(std::string(view.Records[2].PasswordHash), hash);
  EXPECT_TRUE(view.BadHashes.empty());
  EXPECT_EQ(Patch("bob", hash.c_str(), false).Result, ACL_CHANGE_NO_RECORD);
}

TEST_F(AclChanges, PatchRefusesABadFile) {
  // With 324 bytes the file is long enough for a signature and a record, so its content and not
  // its length is refused.
  ASSERT_TRUE(WriteFile(path_, std::string("Tarnex-WBEM-AclFile, 1.2") + std::string(300, '\0'), 0600));
  EXPECT_EQ(Patch("a", HashOf("a", "b").c_str(), false).Result, ACL_CHANGE_FILE_ERROR);
}

TEST_F(AclChanges, AppendCreatesTheFileAndKeepsWhatFollowsTheTable) {
  AclChange change = Append("alice", "administrator", HashOf("alice", "pw").c_str());
  ASSERT_EQ(change.Result, ACL_CHANGE_OK);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(path_), AclBytes({MakeRecord("alice", "administrator", HashOf("alice", "pw").c_str())}));
  // Names are compared without case here, so ALICE counts as the existing alice.
  EXPECT_EQ(Append("ALICE", "user", "").Result, ACL_CHANGE_EXISTS);

  // A terminator and a tail stay behind the new record.
  std::string zero(266, '\0');
  const std::string tail = "tail bytes";
  ASSERT_TRUE(WriteFile(path_, AclBytes({MakeRecord("a", "user")}) + zero + tail, 0600));
  // The new record goes in at 291, where the zero size word ends the table, and pushes the
  // terminator and the tail back by 266 bytes. Written at the end of the file, it would lie behind
  // the terminator and not be read.
  ASSERT_EQ(Append("b", "operator", "").Result, ACL_CHANGE_OK);
  const std::string after = ReadFile(path_);
  EXPECT_EQ(after, AclBytes({MakeRecord("a", "user"), MakeRecord("b", "operator")}) + zero + tail);
}

TEST_F(AclChanges, AHolderPastTheWaitKeepsOthersOut) {
  ASSERT_TRUE(WriteFile(path_, AclBytes({MakeRecord("a", "user")}), 0600));
  int held = open(path_.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  // flock belongs to the open file description, so this descriptor blocks the handle's own open
  // even within one process.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  AclFileHandle file;
  std::string reason;
  EXPECT_FALSE(file.Open(path_, reason, 1));
  EXPECT_FALSE(reason.empty());
  // Closing the only descriptor drops the lock, and the same handle can then be opened after its
  // failed try.
  close(held);
  EXPECT_TRUE(file.Open(path_, reason, 1));
}

}  // namespace
