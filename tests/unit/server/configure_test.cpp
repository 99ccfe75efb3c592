// The configure step without binding: an incoming result, the flag-0 registration
// pass (own record, pending bits, reload of the other instances' extensions), the
// reload queue, and the port rewriting of extensions.
#include <set>
#include <string>

#include "registry_fixture.h"
#include "server/configure.h"
#include "server/lifecycle.h"
#include "server/option_values.h"
#include "server/server_hooks.h"

namespace {

using kovatest::TestInstance;

int g_schedulers = 0;
int g_tlsStops = 0;
int CountScheduler(WorkingSet *) {
  ++g_schedulers;
  return 0;
}
void CountTlsStop(WorkingSet *) { ++g_tlsStops; }
// Gives the same non-zero answer for every port, so the result does not depend on which ports the
// test machine has in use.
int AllBound(int, WorkingSet *) { return 10048; }

// The defaults describe a current record, version 5.94 with the usual stamp. Tests pass another
// stamp or version to get an old one.
std::vector<uint8_t> Record(const char *name, uint32_t instance, uint32_t port, uint32_t stamp = kKOVARecordStamp,
                            uint32_t major = 5, uint32_t minor = 94) {
  KOVARecord r;
  snprintf(r.Name, sizeof r.Name, "%s", name);
  r.InstanceNumber = instance;
  r.Port = port;
  r.Stamp = stamp;
  r.MajorVersion = major;
  r.MinorVersion = minor;
  std::vector<uint8_t> out;
  EncodeKOVARecord(r, out);
  return out;
}

class Configure : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    g_schedulers = 0;
    g_tlsStops = 0;
    TnxKovaServerHooks.StartScheduler = CountScheduler;
    TnxKovaServerHooks.StopSslListener = CountTlsStop;
    g_TnxKovaIsPortBound = AllBound;
    me_->WBEMPort = 2301;
    me_->AgentPortLow = 49400;
    me_->AgentPortHigh = 49500;
    // No TLS listener in a unit test.
    me_->Flags = OPTION_SSL_OFF;
  }
  void TearDown() override {
    TnxKovaServerHooks = kDefaultServerHooks;
    g_TnxKovaIsPortBound = saved_bound_;
  }
  // Replaces the whole file. The header names this computer in lower case, and the records follow
  // in the order given.
  void WriteConfiguration(const std::vector<std::vector<uint8_t>> &records) {
    KOVDHeader header;
    snprintf(header.ComputerName, sizeof header.ComputerName, "testhost");
    std::vector<uint8_t> bytes;
    EncodeKOVDHeader(header, bytes);
    for (const auto &r : records) bytes.insert(bytes.end(), r.begin(), r.end());
    ASSERT_TRUE(kovatest::WriteFile(dir_ / "TNXKOVD.CFG", kovatest::Text(bytes)));
  }
  // An extension file of instance with one record of name.
  void WriteExtensionFile(uint32_t instance, const char *name) {
    // HostInetPort is not set to the instance's port here. The port that a test later sees on a
    // loaded extension comes from the configuration record.
    KOVAIsapiReference record;
    TnxKovaInitIsapiReference(&record);
    snprintf(record.Name, sizeof record.Name, "%s", name);
    snprintf(record.HostName, sizeof record.HostName, "testhost");
    std::vector<uint8_t> out;
    EncodeExtensionRecord(record, out);
    ASSERT_TRUE(kovatest::WriteFile(me_.ExtensionFile(instance), kovatest::Text(out)));
  }
  // Joins name and port, for example "/old@49410", so one comparison checks both which extensions
  // were loaded and which port they were given.
  std::set<std::string> Names() {
    std::set<std::string> names;
    for (KOVAIsapiReference *r = me_->Extensions; r; r = r->Next) names.insert(std::string(r->Name) + "@" + r->HostInetPort);
    return names;
  }

  TestInstance me_{dir_.path(), "agentA", 0, 0x11};
  // Initialised when the fixture is constructed, which is before SetUp replaces the function, so
  // it holds the original for TearDown.
  int (*saved_bound_)(int, WorkingSet *) = g_TnxKovaIsPortBound;
};

TEST_F(Configure, NonZeroIncomingResultComesBackUntouched) {
  WriteConfiguration({Record("agentA", 0x11, 49405)});
  // The file offers 49405 and the instance has 49400. An unchanged port shows that the step
  // returned before it took anything from the file.
  me_->Port = 49400;
  EXPECT_EQ(TnxKovaConfigureHTTPServer(me_.get(), CONFIGURE_VERIFY | CONFIGURE_BIND, 7), 7);
  EXPECT_EQ(me_->Port.load(), 49400u);
  EXPECT_EQ(g_schedulers, 0);
}

TEST_F(Configure, RegistrationPassKeepsPendingBitsAndTakesTheRecordedPort) {
  WriteConfiguration({Record("AGENTA", 0x11, 49405)});
  // Port carries a flag bit beside the number. The pass replaces 49400 with the recorded 49405 and
  // must leave PORT_RESELECT set.
  me_->Port = PORT_RESELECT | 49400;
  me_->Flags |= WS_RECONFIGURING;
  EXPECT_EQ(TnxKovaConfigureHTTPServer(me_.get(), 0, 0), 0);
  EXPECT_EQ(me_->Port.load(), PORT_RESELECT | 49405u);
  EXPECT_EQ(me_->ConfigurationId, 0x11u);
  EXPECT_EQ(g_schedulers, 1);
  EXPECT_EQ(g_tlsStops, 1) << "off the main port no TLS socket stays";
  EXPECT_EQ(me_->Flags.load() & WS_RECONFIGURING, 0u);
  EXPECT_EQ(me_->Registered.load(), 0) << "a finished reconfiguration registers again";
}

TEST_F(Configure, AgentReloadsOnlyItsOwnRecordTheMainEveryTrustedOne) {
  WriteExtensionFile(0x21, "/old");
  WriteExtensionFile(0x22, "/v121");
  WriteExtensionFile(0x23, "/silent");
  // "old" has stamp 0 and "v121" is version 1.21, and both are accepted without being asked.
  // "silent" is current and would have to answer.
  WriteConfiguration({Record("old", 0x21, 49410, 0), Record("v121", 0x22, 49411, kKOVARecordStamp, 1, 21),
                      Record("silent", 0x23, 49412), Record("agentA", 0x11, 0)});
  me_->Port = 49400;
  ASSERT_EQ(TnxKovaConfigureHTTPServer(me_.get(), 0, 0), 0);
  EXPECT_TRUE(Names().empty()) << "an agent takes only its own record";

  // Only the own record's port differs from the first file. It is now 2301, the WBEMPort from
  // SetUp, which makes this instance the main one and lets it load the others' extensions.
  WriteConfiguration({Record("old", 0x21, 49410, 0), Record("v121", 0x22, 49411, kKOVARecordStamp, 1, 21),
                      Record("silent", 0x23, 49412), Record("agentA", 0x11, 2301)});
  ASSERT_EQ(TnxKovaConfigureHTTPServer(me_.get(), 0, 0), 0);
  // A current record is trusted only after a Verify; nothing answers here (the
  // client hook's default), so that instance's extensions are not served.
  EXPECT_EQ(Names(), (std::set<std::string>{"/old@49410", "/v121@49411"}));
}

TEST(ReloadQueue, FirstInFirstOutAndEveryNodeFreed) {
  kovatest::TempDir dir;
  TestInstance me(dir.path(), "agent", 0, 1);
  ReloadQueue queue;
  EXPECT_EQ(PopExtensionForProxy(&queue, nullptr), nullptr);
  for (uint32_t i = 1; i <= 3; ++i) {
    // The vector ends with each round while the queue is read afterwards, so the queue must hold
    // its own copy of the bytes.
    std::vector<uint8_t> r = Record("x", i, 0);
    ASSERT_TRUE(PushExtensionForProxy(me.get(), &queue, r.data(), uint32_t(r.size())));
  }
  std::vector<uint32_t> order;
  const uint8_t *record = PopExtensionForProxy(&queue, nullptr);
  // Asking again without the previous record keeps the head.
  EXPECT_EQ(PopExtensionForProxy(&queue, nullptr), record);
  // Passing the previous record releases it and returns the next, so the instance number at offset
  // 264 is read before the record is handed back. The last call returns null and leaves both ends
  // of the queue empty.
  for (; record; record = PopExtensionForProxy(&queue, record)) order.push_back(kova::LoadU32(record + 264));
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(queue.Head, nullptr);
  EXPECT_EQ(queue.Tail, nullptr);
}

class IsapiPort : public kovatest::HermeticTest {
 protected:
  void Add(const char *name, const char *port, const char *redirect) {
    KOVAIsapiReference r;
    TnxKovaInitIsapiReference(&r);
    snprintf(r.Name, sizeof r.Name, "%s", name);
    snprintf(r.HostInetAddress, sizeof r.HostInetAddress, "127.0.0.1");
    snprintf(r.HostInetPort, sizeof r.HostInetPort, "%s", port);
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    KOVAIsapiReference *registered = nullptr;
    ASSERT_EQ(TnxKovaRegisterIsapiReference(me_.get(), &r, &registered), 0);
    // Redirect is set on the registered entry, not on the local record, because the entry in the
    // list is what UpdateIsapiPort rewrites. The lock is held for the change.
    snprintf(registered->Redirect, sizeof registered->Redirect, "%s", redirect);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  }
  TestInstance me_{dir_.path(), "agentA", 2301, 0x31};
};

TEST_F(IsapiPort, RewritesTheOldPortsPrefixInAnyCaseAndSaves) {
  Add("/a", "49400", "/proxy/127_0_0_1/49400");
  Add("/b", "49401", "/Proxy/127_0_0_1/49401");
  // Only "/a" has the old port 49400. Its lower-case prefix still matches and comes back as
  // "/Proxy/", with the instance's own port 2301 at the end. "/b" must keep 49401 in both fields.
  UpdateIsapiPort(me_.get(), 49400);
  EXPECT_STREQ(me_.Named("/a")->Redirect, "/Proxy/127_0_0_1/2301");
  EXPECT_STREQ(me_.Named("/a")->HostInetPort, "2301");
  EXPECT_STREQ(me_.Named("/b")->Redirect, "/Proxy/127_0_0_1/49401");
  EXPECT_STREQ(me_.Named("/b")->HostInetPort, "49401");
  const std::string saved = kovatest::ReadFile(me_.ExtensionFile(0x31));
  // The file must consist of whole records. The name check at offset 4 also rules out an empty
  // file, which would pass the size check.
  ASSERT_EQ(saved.size() % kExtensionRecordBytes, 0u);
  EXPECT_EQ(kovatest::TextAt(saved, 4, 260), "/a");
}

TEST_F(IsapiPort, OldPortZeroRewritesEvery) {
  Add("/a", "49400", "/Proxy/127_0_0_1/49400");
  Add("/b", "49401", "/Proxy/127_0_0_1/49401");
  // An old port of 0 matches every extension, so 49400 and 49401 both become 2301.
  UpdateIsapiPort(me_.get(), 0);
  for (const char *name : {"/a", "/b"}) {
    EXPECT_STREQ(me_.Named(name)->Redirect, "/Proxy/127_0_0_1/2301") << name;
    EXPECT_STREQ(me_.Named(name)->HostInetPort, "2301") << name;
  }
}

}  // namespace
