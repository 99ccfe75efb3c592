// The shared configuration file: what a pass writes from what it read, the identity
// taken at start-up, withdrawals, user numbers, and reads of broken files that must
// stay inside the data.
#include <sys/stat.h>

#include <string>

#include "registry_fixture.h"

namespace {

using kovatest::TextAt;
using kovatest::U32At;
using kovatest::WriteFile;
using kovatest::ReadFile;
using kovatest::FileExists;

// Each test plants bytes in TNXKOVD.CFG, drives the instance through a pass and checks the
// rewritten file at fixed offsets. The image is a header of 144 bytes followed by records of
// normally 348 bytes, and the size field at the start of each block leads to the next. A pass
// reads the file, keeps the other instances' records that still count, and puts its own record
// last. Taking identity from the file is a separate step that comes before the first pass, under
// CS_SERVER like the pass itself.
constexpr uint32_t kOwnInstance = 0x1234;

class ConfigFile : public kovatest::HermeticTest {
 protected:
  kovatest::TestInstance me_{dir_.path(), "agentA", 49400, kOwnInstance};
  std::string path_ = dir_ / "TNXKOVD.CFG";

  // The size argument goes only into the Size field. The encoded header stays 144 bytes long, so a
  // test can claim a length that the data does not have.
  std::string Header(const char *computer, uint32_t last_user = 7, uint32_t size = 144) {
    KOVDHeader h;
    h.Size = size;
    snprintf(h.ComputerName, sizeof h.ComputerName, "%s", computer);
    snprintf(h.DeviceId, sizeof h.DeviceId, "DEVICE-%s", computer);
    h.LastUser = last_user;
    h.InstallationId = 0xABCD;
    std::vector<uint8_t> out;
    EncodeKOVDHeader(h, out);
    return kovatest::Text(out);
  }
  static std::string Record(const char *name, uint32_t instance, uint32_t port) {
    KOVARecord r;
    snprintf(r.Name, sizeof r.Name, "%s", name);
    r.InstanceNumber = instance;
    r.Port = port;
    r.MajorVersion = 5;
    std::vector<uint8_t> out;
    EncodeKOVARecord(r, out);
    return kovatest::Text(out);
  }
  // An empty file is enough, because only its presence counts: a pass keeps another instance's
  // record only while that instance's extension file exists. Tests that expect a foreign record to
  // survive must call this first.
  void GiveExtensionFile(uint32_t instance) { ASSERT_TRUE(WriteFile(me_.ExtensionFile(instance), "")); }
  // The names of the records of the file, in order.
  std::vector<std::string> Names(const std::string &file) {
    std::vector<std::string> names;
    ConfigurationView view = ParseConfiguration(kovatest::Bytes(file));
    for (const ConfigurationRecordView &r : view.Records) names.push_back(r.Name);
    return names;
  }
};

// Checks the 348-byte layout field by field, with at as the offset of the record's size. The
// caller must have set RecordText to "rec-text" before the pass. The zero checks cover bytes 10 to
// 263 and 304 to 347, so leftover memory written behind a text would show.
void ExpectOwnRecordAt(const std::string &file, size_t at, uint32_t port) {
  EXPECT_EQ(U32At(file, at + 0), 348u);
  EXPECT_EQ(TextAt(file, at + 4, 260), "agentA");
  EXPECT_EQ(U32At(file, at + 264), kOwnInstance);
  EXPECT_EQ(U32At(file, at + 268), port);
  EXPECT_NE(U32At(file, at + 272), 0u);
  EXPECT_EQ(U32At(file, at + 276), 0x76001758u);
  EXPECT_EQ(U32At(file, at + 280), 5u);
  EXPECT_EQ(U32At(file, at + 284), 94u);
  EXPECT_EQ(U32At(file, at + 288), 0u);
  EXPECT_EQ(U32At(file, at + 292), 1u);
  EXPECT_EQ(TextAt(file, at + 296, 17), "rec-text");
  // Behind the texts every byte is zero: the rest of Name, RecordText and reserved.
  EXPECT_EQ(file.substr(at + 4 + 6, 254), std::string(254, '\0'));
  EXPECT_EQ(file.substr(at + 296 + 8, 44), std::string(44, '\0'));
}

TEST_F(ConfigFile, MissingOrEmptyFileGetsHeaderAndOwnRecord) {
  snprintf(me_->Parameters->RecordText, 17, "rec-text");
  me_->LastUser = 42;
  me_->InstallationId = 0x5151;
  // The first round finds no file, the second one of zero bytes, and both must give the same 492
  // bytes. LastUser is still 42 in the second round, so a pass alone does not use up a number.
  for (bool empty : {false, true}) {
    if (empty) {
      ASSERT_TRUE(WriteFile(path_, ""));
    }
    me_.Pass();
    std::string file = ReadFile(path_);
    ASSERT_EQ(file.size(), 144u + 348u) << empty;
    EXPECT_EQ(U32At(file, 0), 144u);
    EXPECT_EQ(TextAt(file, 4, 64), "TESTHOST");
    EXPECT_EQ(file.substr(4 + 8, 56), std::string(56, '\0'));
    EXPECT_EQ(TextAt(file, 68, 64), "TESTHOST");
    EXPECT_EQ(U32At(file, 132), 42u);
    EXPECT_NE(U32At(file, 136), 0u);
    EXPECT_EQ(U32At(file, 140), 0x5151u);
    ExpectOwnRecordAt(file, 144, 49400);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(ConfigFile, ForeignComputerKeepsRecordsButGivesNoIdentity) {
  GiveExtensionFile(0x77);
  // The extension file keeps agentB in the list, so the foreign computer name can affect only the
  // identity. The header's 0xABCD must not replace 0x1111, and the rewritten header carries this
  // computer's name.
  ASSERT_TRUE(WriteFile(path_, Header("OTHERBOX") + Record("agentB", 0x77, 49401)));
  me_->InstallationId = 0x1111;
  // Take-over comes before the pass, because the pass rewrites the header that the identity is
  // read from. Both run under one hold of the lock.
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  TnxKovaTakeOverConfiguration(me_.get());
  TnxKovaRunConfigurationPass(me_.get());
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  EXPECT_EQ(me_->InstallationId, 0x1111u);
  EXPECT_EQ(me_->ConfigurationId, kOwnInstance);
  std::string file = ReadFile(path_);
  EXPECT_EQ(TextAt(file, 4, 64), "TESTHOST");
  EXPECT_EQ(U32At(file, 140), 0x1111u);
  EXPECT_EQ(Names(file), (std::vector<std::string>{"agentB", "agentA"}));
}

TEST_F(ConfigFile, OwnComputerGivesIdentityAndInstanceNumber) {
  // Computer and instance names are compared without regard to case: "testhost" stands for
  // TESTHOST, and both spellings of agentA are this instance. The instance number therefore moves
  // from 0x1234 to 0x43.
  ASSERT_TRUE(WriteFile(path_, Header("testhost", 99) + Record("AGENTA", 0x42, 49400) + Record("agenta", 0x43, 1)));
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  TnxKovaTakeOverConfiguration(me_.get());
  TnxKovaRunConfigurationPass(me_.get());
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  EXPECT_EQ(me_->InstallationId, 0xABCDu);
  EXPECT_EQ(me_->LastUser, 99u);
  EXPECT_STREQ(me_->DeviceId, "DEVICE-testhost");
  EXPECT_EQ(me_->ConfigurationId, 0x43u);  // the last record of the name wins
}

TEST_F(ConfigFile, OtherRecordsAreKeptDroppedOrMovedOffOurPort) {
  GiveExtensionFile(0x10);
  GiveExtensionFile(0x11);
  // The five records cover each outcome. agentB is kept but loses port 49400 to us, "gone" has no
  // extension file and is dropped, and agentC stays unchanged. Both old agentA records give way to
  // one new record at the end, which leaves 144 + 3 * 348 = 1188 bytes.
  ASSERT_TRUE(WriteFile(path_, Header("TESTHOST") + Record("agentA", kOwnInstance, 1) + Record("agentB", 0x10, 49400) +
                                   Record("gone", 0x99, 49402) + Record("agentC", 0x11, 49403) +
                                   Record("agentA", kOwnInstance, 2)));
  me_.Pass();
  std::string file = ReadFile(path_);
  EXPECT_EQ(Names(file), (std::vector<std::string>{"agentB", "agentC", "agentA"}));
  EXPECT_EQ(U32At(file, 144 + 268), 0u);            // agentB held our port
  EXPECT_EQ(U32At(file, 144 + 348 + 268), 49403u);  // agentC keeps its own
  EXPECT_EQ(file.size(), 144u + 3 * 348u);
}

struct BrokenCase {
  const char *what;
  std::string image;
  size_t records_kept;  // other records that survive
};

TEST_F(ConfigFile, BrokenFilesAreReadInsideTheirData) {
  GiveExtensionFile(0x10);
  std::string good = Record("agentB", 0x10, 49401);
  std::string unterminated = good;
  // Fills all 260 bytes of Name, offsets 4 to 263, so that no NUL ends the text before
  // InstanceNumber.
  std::fill(unterminated.begin() + 4, unterminated.begin() + 264, 'N');
  auto with_size = [](std::string record, uint32_t size) {
    kova::StoreU32(reinterpret_cast<uint8_t *>(record.data()), size);
    return record;
  };
  // Reading stops at the first block whose size cannot be right, and whatever stands before it is
  // kept. A good record behind one of size 0 or 271 is therefore lost, while one ahead of a bad
  // record survives. The smallest valid record is 272 bytes, which ends just behind Port (268 +
  // 4). The size 349 claims one byte more than the data holds. A header of 150 is valid, and its
  // six extra bytes are skipped.
  const BrokenCase cases[] = {
      {"short file", std::string(100, 'x'), 0},
      {"header of 143", Header("TESTHOST", 7, 143) + good, 0},
      {"header past the data", Header("TESTHOST", 7, 5000) + good, 0},
      {"header of 0", Header("TESTHOST", 7, 0) + good, 0},
      {"header cut short", Header("TESTHOST").substr(0, 140), 0},
      {"record of 0", Header("TESTHOST") + with_size(good, 0) + good, 0},
      {"record below 272", Header("TESTHOST") + with_size(good, 271) + good, 0},
      {"record past the data", Header("TESTHOST") + good + with_size(good, 349), 1},
      {"record cut short", Header("TESTHOST") + good + good.substr(0, 200), 1},
      {"short record of 272", Header("TESTHOST") + with_size(good, 272).substr(0, 272), 1},
      {"name without NUL", Header("TESTHOST") + unterminated, 1},
      {"longer header", Header("TESTHOST", 7, 150) + std::string(6, 'h') + good, 1},
  };
  for (const BrokenCase &c : cases) {
    ASSERT_TRUE(WriteFile(path_, c.image));
    me_.Pass();
    std::string file = ReadFile(path_);
    std::vector<std::string> names = Names(file);
    ASSERT_EQ(names.size(), c.records_kept + 1) << c.what;
    EXPECT_EQ(names.back(), "agentA") << c.what;
  }
  // A 272-byte record is written back as 272 bytes, Port cleared only inside it.
  ASSERT_TRUE(WriteFile(path_, Header("TESTHOST") + with_size(Record("agentB", 0x10, 49400), 272).substr(0, 272)));
  me_.Pass();
  std::string file = ReadFile(path_);
  ASSERT_EQ(file.size(), 144u + 272u + 348u);
  EXPECT_EQ(U32At(file, 144 + 268), 0u);
  EXPECT_EQ(U32At(file, 144 + 272), 348u);
}

TEST_F(ConfigFile, WithdrawingTheOnlyRecordLeavesTheHeader) {
  me_.Pass();
  ASSERT_TRUE(WriteFile(me_.ExtensionFile(kOwnInstance), ""));
  // The name matches in any case. Withdrawing also removes the extension file and sets
  // WS_NO_OWN_RECORD, which keeps later passes from adding the record again.
  TnxKovaDeleteConfigurationRecord(me_.get(), "AGENTA");
  std::string file = ReadFile(path_);
  EXPECT_EQ(file.size(), 144u);
  EXPECT_FALSE(FileExists(me_.ExtensionFile(kOwnInstance)));
  EXPECT_NE(me_->Flags.load() & WS_NO_OWN_RECORD, 0u);
  EXPECT_EQ(me_->ConfigurationFile, -1);
  // The pass ended: the next one runs, and writes no own record any more.
  TnxKovaUpdateConfiguration(me_.get(), 0);
  EXPECT_EQ(ReadFile(path_).size(), 144u);
}

TEST_F(ConfigFile, MaintenanceHostsFirstPassWithdrawsItsExtensionFile) {
  // In maintenance mode the pass deletes the instance's extension file but still writes its own
  // record.
  me_->Parameters->Flags = StartupMaintenance;
  ASSERT_TRUE(WriteFile(me_.ExtensionFile(kOwnInstance), ""));
  me_.Pass();
  EXPECT_FALSE(FileExists(me_.ExtensionFile(kOwnInstance)));
  std::string file = ReadFile(path_);
  EXPECT_EQ(Names(file), std::vector<std::string>{"agentA"});
}

TEST_F(ConfigFile, UserNumbersFollowTheLargerCounter) {
  // The counter holds the next number to hand out, so 3 comes back first and 5 is left after two
  // calls.
  me_->LastUser = 3;
  EXPECT_EQ(TnxKovaAllocateUserNumber(me_.get()), 3u);
  EXPECT_EQ(TnxKovaAllocateUserNumber(me_.get()), 4u);
  // Another process handed out numbers up to 100 meanwhile.
  std::string file = ReadFile(path_);
  // Offset 132 is LastUser in the header. With 5 in memory and 100 in the file, the larger one is
  // handed out and 101 is stored.
  kova::StoreU32(reinterpret_cast<uint8_t *>(file.data()) + 132, 100);
  ASSERT_TRUE(WriteFile(path_, file));
  EXPECT_EQ(TnxKovaAllocateUserNumber(me_.get()), 100u);
  EXPECT_EQ(U32At(ReadFile(path_), 132), 101u);
  // Inside a pass only the counter in memory moves; the pass writes it.
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  // Reading opens the pass and writing ends it, so the file shows the new counter only after the
  // write.
  TnxKovaReadConfiguration(me_.get());
  EXPECT_EQ(TnxKovaAllocateUserNumber(me_.get()), 101u);
  TnxKovaWriteConfiguration(me_.get());
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  EXPECT_EQ(U32At(ReadFile(path_), 132), 102u);
}

TEST_F(ConfigFile, WriteOutsideAPassDoesNothing) {
  // Without a read before it there is no pass to finish, and the write must not create the file.
  TnxKovaWriteConfiguration(me_.get());
  EXPECT_FALSE(FileExists(path_));
}

}  // namespace
