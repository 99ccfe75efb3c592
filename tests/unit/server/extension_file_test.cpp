// Extension files: the stored format byte for byte, reading back, bounded reads of
// broken files, and saving and reloading between two instances.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "registry_fixture.h"
#include "server/listener.h"

namespace {

// A copy of a stored file with one 32-bit word replaced.
std::string WithU32(const std::string &file, size_t at, uint32_t value) {
  // Works on a copy, so one good file can serve many cases. The four bytes from at must lie inside
  // it.
  std::string s = file;
  kova::StoreU32(reinterpret_cast<uint8_t *>(s.data()) + at, value);
  return s;
}

using kovatest::FileExists;
using kovatest::ReadFile;
using kovatest::WriteFile;

// Writable arrays, because the message and property records hold plain char pointers, to which a
// string literal does not convert.
char kEng[] = "ENG";
char kHello[] = "Hello";
char kProp[] = "Prop";

// One property with one "ENG" message.
struct OneProperty {
  // An all-zero entry ends each array and is included in its count, so one message gives a count
  // of 2.
  KOVAMessage messages[2] = {{1, kEng, kHello}, {0, nullptr, nullptr}};
  // The third value is the message count, and the last two are the read and write access. The
  // entry points at the messages of this same object, so a copied OneProperty would still refer to
  // the original's array.
  KOVAProperty properties[2] = {{1, kProp, 2, messages, 2, 4}, {0, nullptr, 0, nullptr, 0, 0}};
};

// Returns the encoded bytes as a string, so that tests can cut, join and compare them by offset.
std::string Stored(const KOVAIsapiReference &record) {
  std::vector<uint8_t> out;
  EncodeExtensionRecord(record, out);
  return kovatest::Text(out);
}

std::string U32(uint32_t v) {
  std::string s(4, '\0');
  kova::StoreU32(reinterpret_cast<uint8_t *>(s.data()), v);
  return s;
}

TEST(ExtensionFileFormat, OnePropertyWithOneMessage) {
  OneProperty p;
  KOVAIsapiReference record;
  TnxKovaInitIsapiReference(&record);
  snprintf(record.Name, sizeof record.Name, "/agent");
  snprintf(record.HostName, sizeof record.HostName, "testhost");
  snprintf(record.HostInetPort, sizeof record.HostInetPort, "49401");
  // Every fixed field filled, so that reading back and writing again covers each.
  snprintf(record.File, sizeof record.File, "agent.so");
  snprintf(record.Script, sizeof record.Script, "agent.script");
  snprintf(record.UrlBase, sizeof record.UrlBase, "/srv/agent");
  record.Flags = 0x85;
  record.VersionInfo.dwExtensionVersion = 0x50000;
  snprintf(record.VersionInfo.lpszExtensionDesc, sizeof record.VersionInfo.lpszExtensionDesc, "Agent");
  snprintf(record.Redirect, sizeof record.Redirect, "/Proxy/127_0_0_1/49401");
  snprintf(record.DeviceId, sizeof record.DeviceId, "DEVICE");
  snprintf(record.ExtensionId, sizeof record.ExtensionId, "DEVICE:ABCDEF01:0000BEEF");
  snprintf(record.HostInetAddress, sizeof record.HostInetAddress, "127.0.0.1");
  record.PropertiesCount = 2;
  record.Properties = p.properties;
  // Never called. It is there so that the stored zeros and the null pointer after reading back
  // prove that entry points do not travel through the file.
  record.HttpExtensionProc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(0x1234);
  std::string file = Stored(record);
  // The offsets are written out as numbers to pin the layout. The fields adjoin: 1352 + 60 = 1412,
  // + 64 = 1476, + 260 = 1736, + 260 = 1996, + 32 = 2028, and + 8 = 2036, the size of the fixed
  // part.
  EXPECT_EQ(kovatest::TextAt(file, 1352, 60), "/Proxy/127_0_0_1/49401");
  EXPECT_EQ(kovatest::TextAt(file, 1412, 64), "DEVICE");
  EXPECT_EQ(kovatest::TextAt(file, 1476, 260), "DEVICE:ABCDEF01:0000BEEF");
  EXPECT_EQ(kovatest::TextAt(file, 1996, 32), "127.0.0.1");
  EXPECT_EQ(kovatest::U32At(file, 1044), 0x85u);
  EXPECT_EQ(kovatest::U32At(file, 1092), 0x50000u);
  EXPECT_EQ(kovatest::TextAt(file, 1096, 256), "Agent");
  ASSERT_GE(file.size(), 2036u);
  EXPECT_EQ(kovatest::U32At(file, 0), 2036u);
  EXPECT_EQ(kovatest::TextAt(file, 4, 260), "/agent");
  EXPECT_EQ(kovatest::U32At(file, 1056), 2u);
  // The stored slot is 1, a mark that an array follows, and not the pointer's value.
  EXPECT_EQ(kovatest::U32At(file, 1060), 1u);
  EXPECT_EQ(file.substr(1072, 20), std::string(20, '\0'));  // entry points, Next, Handle
  EXPECT_EQ(kovatest::TextAt(file, 1736, 260), "testhost");
  EXPECT_EQ(kovatest::TextAt(file, 2028, 8), "49401");
  // Entries come first and their texts after them. The 24-byte property and its zero end entry are
  // followed by "Prop"; then come the 12-byte message, its end entry and the two texts. The three
  // last NULs are the empty texts of the end entries, two for the message and one for the property
  // name. That makes 90 bytes after the fixed part.
  std::string expected = U32(24) + U32(1) + U32(2) + U32(1) + U32(2) + U32(4) + std::string(24, '\0') +
                         std::string("Prop\0", 5) + U32(12) + U32(1) + U32(1) + std::string(12, '\0') +
                         std::string("ENG\0Hello\0", 10) + std::string(2, '\0') + std::string(1, '\0');
  EXPECT_EQ(file.substr(2036), expected);

  // Read back: the same fields and arrays.
  int seen = 0;
  int walk = ReadExtensionFile(kovatest::Bytes(file), "testhost", [&](KOVAIsapiReference &back) {
    ++seen;
    EXPECT_STREQ(back.Name, "/agent");
    EXPECT_EQ(back.HttpExtensionProc, nullptr);
    EXPECT_EQ(back.PropertiesCount, 2u);
    EXPECT_TRUE(CheckIsapiLists(&back));
    EXPECT_STREQ(back.Properties[0].Name, "Prop");
    EXPECT_EQ(back.Properties[0].ReadAccess, 2u);
    EXPECT_EQ(back.Properties[0].WriteAccess, 4u);
    EXPECT_STREQ(back.Properties[0].Description[0].Language, "ENG");
    EXPECT_STREQ(back.Properties[0].Description[0].Content, "Hello");
    // The end entry comes back too, so code that walks the array can stop at Size 0.
    EXPECT_EQ(back.Properties[1].Size, 0u);
    EXPECT_EQ(back.Description, nullptr);
    // Written again, the record read back gives the same bytes.
    EXPECT_EQ(Stored(back), file);
    return true;
  });
  EXPECT_EQ(walk, EXTENSION_FILE_END);
  // The checks on the record sit inside the callback, and this shows that they ran.
  EXPECT_EQ(seen, 1);
}

TEST(ExtensionFileFormat, BrokenFilesAreReadInsideTheirData) {
  OneProperty p;
  KOVAIsapiReference record;
  TnxKovaInitIsapiReference(&record);
  snprintf(record.Name, sizeof record.Name, "/agent");
  snprintf(record.HostName, sizeof record.HostName, "testhost");
  record.PropertiesCount = 2;
  record.Properties = p.properties;
  // 2036 bytes of fixed part and 90 of arrays and texts. Each case damages one place in it or
  // joins something to it.
  const std::string good = Stored(record);
  auto patched = [&](size_t at, uint32_t value) { return WithU32(good, at, value); };
  struct Case {
    const char *what;
    std::string data;
    // A first record that is too short, claims more than the file holds or names another host
    // gives BAD_FIRST. Damaged arrays, or a bad record after a good one, give CORRUPT. A plain end
    // of data or a Size of 0 gives END.
    int walk;
    // Counts the records handed to the callback. A damaged record is not handed over, but those
    // before it are, so a good record followed by a bad one gives 1.
    int records;
  } cases[] = {
      {"shorter than a record", good.substr(0, 2035), EXTENSION_FILE_BAD_FIRST, 0},
      {"first Size past the file", patched(0, 5000), EXTENSION_FILE_BAD_FIRST, 0},
      {"foreign host", patched(1736, 0x41414141), EXTENSION_FILE_BAD_FIRST, 0},
      {"truncated arrays", good.substr(0, good.size() - 1), EXTENSION_FILE_CORRUPT, 0},
      {"huge count", patched(1056, 0x7FFFFFFF), EXTENSION_FILE_CORRUPT, 0},
      {"count without slot", patched(1060, 0), EXTENSION_FILE_CORRUPT, 0},
      {"slot without count", patched(1052, 1), EXTENSION_FILE_CORRUPT, 0},
      {"message count mismatch", patched(2036 + 8, 0), EXTENSION_FILE_CORRUPT, 0},
      {"huge message count", patched(2036 + 8, 0xFFFFFFFF), EXTENSION_FILE_CORRUPT, 0},
      {"unterminated array", patched(2036 + 24, 24), EXTENSION_FILE_CORRUPT, 0},
      {"unterminated text", good.substr(0, good.size() - 3), EXTENSION_FILE_CORRUPT, 0},
      {"wrong Size later", good + patched(0, 2035).substr(0, 2036), EXTENSION_FILE_CORRUPT, 1},
      {"corrupt second record", good + patched(1056, 9), EXTENSION_FILE_CORRUPT, 1},
      {"Size 0 ends", good + std::string(8, '\0'), EXTENSION_FILE_END, 1},
      {"two records", good + good, EXTENSION_FILE_END, 2},
  };
  for (const Case &c : cases) {
    // A private copy, so that ASan sees any read past the data.
    std::vector<uint8_t> data = kovatest::Bytes(c.data);
    int records = 0;
    int walk = ReadExtensionFile(data, "testhost", [&](KOVAIsapiReference &) {
      ++records;
      return true;
    });
    EXPECT_EQ(walk, c.walk) << c.what;
    EXPECT_EQ(records, c.records) << c.what;
  }
}

int g_version_calls = 0;
BOOL CountVersion(HSE_VERSION_INFO *info) {
  ++g_version_calls;
  info->dwExtensionVersion = 0x50000;
  return 1;
}
// Gives the agent's record a procedure of its own, so that the null procedures seen after a reload
// mean something.
DWORD Serve(EXTENSION_CONTROL_BLOCK *) { return 1; }

int g_bound_port = 0;
// Stands in for the real bind probe without opening a socket: the one port in g_bound_port counts
// as held and every other as free.
int BoundPortOnly(int port, WorkingSet *) { return port == g_bound_port; }

class ExtensionFiles : public kovatest::HermeticTest {
 protected:
  // The probe pointer is shared by the whole process, so the destructor puts the earlier value
  // back.
  void SetUp() override { g_TnxKovaIsPortBound = BoundPortOnly; }
  ~ExtensionFiles() override { g_TnxKovaIsPortBound = saved_; }

  // The agent instance: "/" and "/agent" with a property, on port 49401.
  void RegisterAgent() {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    ASSERT_EQ(TnxKovaRegisterRootExtension(agent_.get()), 0);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    KOVAIsapiExtension e = kovatest::MakeExtension("/agent");
    e.PropertiesCount = 2;
    e.Properties = property_.properties;
    e.HttpExtensionProc = Serve;
    e.GetExtensionVersion = CountVersion;
    ASSERT_EQ(KOVARegisterIsapiExtension(agent_.get(), &e), 0);
  }
  // Loads the agent's file, number 0x51, into the given instance while holding the server lock.
  // The port is the one the probe is asked about; -1 means withdrawal.
  void Reload(kovatest::TestInstance &into, int port) {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    TnxKovaReloadIsapiExtension(into.get(), 0x51, port);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  }

  // Initialised during construction and so before SetUp replaces the probe, which lets both the
  // destructor and the derived fixture return to the real one.
  int (*saved_)(int, WorkingSet *) = g_TnxKovaIsPortBound;
  OneProperty property_;
  // Both instances use the same directory, which is how the main one finds the agent's file. Their
  // numbers, 0x51 and 0x50, keep the two files apart.
  kovatest::TestInstance agent_{dir_.path(), "agentB", 49401, 0x51};
  kovatest::TestInstance main_{dir_.path(), "agentA", 2301, 0x50};
};

TEST_F(ExtensionFiles, AgentWritesBothRecordsAndMainReloadsThemAsProxied) {
  RegisterAgent();
  std::string file = ReadFile(agent_.ExtensionFile(0x51));
  std::vector<std::string> names;
  ReadExtensionFile(kovatest::Bytes(file), "testhost", [&](KOVAIsapiReference &r) {
    names.push_back(r.Name);
    // The redirect is formed from the agent's address, with underscores for the dots, and its
    // port.
    EXPECT_STREQ(r.Redirect, "/Proxy/127_0_0_1/49401");
    return true;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"/", "/agent"}));

  // The port has to count as held, or the reload would delete the file instead of registering its
  // records.
  g_bound_port = 49401;
  Reload(main_, 49401);
  ASSERT_EQ(main_.ExtensionCount(), 2u);
  for (KOVAIsapiReference *r = main_->Extensions; r; r = r->Next) {
    EXPECT_STREQ(r->Redirect, "/Proxy/127_0_0_1/49401") << r->Name;
    EXPECT_STREQ(r->HostInetPort, "49401");
    EXPECT_EQ(r->HttpExtensionProc, nullptr);
  }
  KOVAIsapiReference *agent = main_.Named("/agent");
  ASSERT_NE(agent, nullptr);
  ASSERT_EQ(agent->PropertiesCount, 2u);
  EXPECT_STREQ(agent->Properties[0].Description[0].Content, "Hello");
  EXPECT_EQ(FindIsapiInExtensionFile(main_.get(), 0x51, agent), 1);
  // A plain copy that shares the lists of the original. With the port as the single difference, a
  // result of 0 shows that the port takes part in the comparison.
  KOVAIsapiReference other = *agent;
  snprintf(other.HostInetPort, sizeof other.HostInetPort, "49402");
  EXPECT_EQ(FindIsapiInExtensionFile(main_.get(), 0x51, &other), 0);
  // The proxied records are not the main instance's own: its file stays unwritten.
  EXPECT_FALSE(FileExists(main_.ExtensionFile(0x50)));
}

TEST_F(ExtensionFiles, WithdrawalMarksEveryRecordAndContactsNobody) {
  RegisterAgent();
  g_bound_port = 0;  // a probe would say "free": withdrawal must not ask
  // Had the probe been asked, the port would have counted as free, and the file would be gone with
  // no records registered.
  Reload(main_, -1);
  ASSERT_EQ(main_.ExtensionCount(), 2u);
  for (KOVAIsapiReference *r = main_->Extensions; r; r = r->Next) EXPECT_STREQ(r->HostInetPort, "-1");
  EXPECT_TRUE(FileExists(agent_.ExtensionFile(0x51)));
}

TEST_F(ExtensionFiles, UnboundPortOrForeignHostDeletesTheFile) {
  for (bool foreign : {false, true}) {
    // Registering again writes the file anew for the second round, as the first one ended with it
    // deleted.
    RegisterAgent();
    // Each round has one reason for the deletion: first a free port with the right host, then a
    // held port with a host name that differs from the "testhost" in the file.
    g_bound_port = foreign ? 49401 : 0;
    if (foreign) snprintf(main_->HostName, sizeof main_->HostName, "otherhost");
    Reload(main_, 49401);
    EXPECT_EQ(main_.ExtensionCount(), 0u) << foreign;
    EXPECT_FALSE(FileExists(agent_.ExtensionFile(0x51))) << foreign;
  }
}

TEST_F(ExtensionFiles, BadFirstRecordDeletesTheFileAndACorruptLaterOneKeepsIt) {
  RegisterAgent();
  const std::string path = agent_.ExtensionFile(0x51);
  const std::string good = ReadFile(path);
  // The "/" record carries no arrays, so the "/agent" record starts right after it.
  ASSERT_EQ(kovatest::U32At(good, 0), 2036u);
  // The three counts joined by OR are 0 just when each of them is 0, so one check covers all the
  // arrays.
  ASSERT_EQ(kovatest::U32At(good, EXR_DESCRIPTION_COUNT) | kovatest::U32At(good, EXR_PROPERTIES_COUNT) |
                kovatest::U32At(good, EXR_STATUS_COUNT),
            0u);
  auto patched = [&](size_t at, uint32_t value) { return WithU32(good, at, value); };
  struct Case {
    const char *what;
    std::string data;
    size_t registered;
    bool kept;
  } cases[] = {
      {"shorter than a record", good.substr(0, 2035), 0, false},
      {"first Size past the file", patched(EXR_SIZE, uint32_t(good.size() + 1)), 0, false},
      {"corrupt second record", patched(2036 + EXR_PROPERTIES_COUNT, 0x7FFFFFFF), 1, true},
  };
  g_bound_port = 49401;
  for (const Case &c : cases) {
    // Empties the list, always taking its head, so that the count below comes from this case
    // alone.
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    while (main_->Extensions) RemoveIsapiReference(main_.get(), main_->Extensions, 0);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    ASSERT_TRUE(WriteFile(path, c.data));
    Reload(main_, 49401);
    EXPECT_EQ(main_.ExtensionCount(), c.registered) << c.what;
    EXPECT_EQ(FileExists(path), c.kept) << c.what;
  }
  // The corrupt case is the last in the table, so this looks at its result: "/" was registered
  // before the damage in "/agent" was met.
  EXPECT_NE(main_.Named("/"), nullptr);
}

// A listener on a loopback port the kernel picks, as another instance holds its port.
struct LoopbackListener {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Stays 0 unless binding, listening and reading the address back have all succeeded, so a test
  // can check this one field.
  int port = 0;
  LoopbackListener() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    // The address holds port 0, which lets the kernel choose a free one; getsockname then tells
    // which it was.
    if (bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 && listen(fd, 1) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&at), &length) == 0)
      port = ntohs(at.sin_port);
  }
  void Close() {
    if (fd >= 0) close(fd);
    // Makes a second call harmless, since the destructor closes again after a test has done so.
    fd = -1;
  }
  ~LoopbackListener() { Close(); }
};

// The reload asks the listeners' own bind probe unless a test replaces it.
class ExtensionFilesWithTheProbe : public ExtensionFiles {
 protected:
  // Replaces the parent's set-up without calling it, so the stub is never installed and the
  // pointer stays at the saved probe.
  void SetUp() override { g_TnxKovaIsPortBound = saved_; }
};

TEST_F(ExtensionFilesWithTheProbe, FileOfABoundPortIsKeptAndOfAFreeOneDeleted) {
  EXPECT_EQ(g_TnxKovaIsPortBound, &TnxKovaIsPortBound);
  LoopbackListener held;
  ASSERT_NE(held.port, 0);
  RegisterAgent();
  // The stored records name port 49401, but the probe is asked about the port passed here, which
  // the listener holds.
  Reload(main_, held.port);
  EXPECT_EQ(main_.ExtensionCount(), 2u);
  EXPECT_TRUE(FileExists(agent_.ExtensionFile(0x51)));

  // The instance died: nobody holds its port any more.
  const int port = held.port;
  held.Close();
  Reload(main_, port);
  EXPECT_FALSE(FileExists(agent_.ExtensionFile(0x51)));
}

TEST_F(ExtensionFiles, SaveWithTheRebindBitWritesTheOwnRecords) {
  RegisterAgent();
  // The registration has already written the file. Removing it makes sure that what is read below
  // comes from the save.
  ASSERT_EQ(unlink(agent_.ExtensionFile(0x51).c_str()), 0);
  // The rebind bit shares the field with the port number, and the save must still recognise the
  // instance's own records, which carry the bare 49401.
  agent_->Port = 49401 | PORT_REBIND;
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  TnxKovaSaveIsapiExtension(agent_.get());
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  // Two fixed parts alone are 4072 bytes, and the property of "/agent" takes the file above that.
  EXPECT_EQ(ReadFile(agent_.ExtensionFile(0x51)).size() > 2 * 2036, true);
}

}  // namespace
