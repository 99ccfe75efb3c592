// The instance's port in process, each case in a namespace of its own: the bind with
// its moves and retries, start-up's choice, the reconfiguration of a running instance
// with the listener's rebind, the TLS listener's start, and the listener's stamp of
// its record.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "foundation/byte_codec.h"
#include "foundation/foundation.h"
#include "fake_peer.h"
#include "loopback.h"
#include "services/services.h"
#include "server/config_file.h"
#include "server/configure.h"
#include "server/listener.h"
#include "server/option_values.h"
#include "server/port_choice.h"
#include "server/scheduler.h"
#include "server/server.h"
#include "server/server_hooks.h"
#include "test_env.h"
#include "tests/unit/server/registry_fixture.h"

namespace {

using kovatest::Connects;
using kovatest::HeldPort;

// Port handling is tested at three depths. Bind calls ConnectPort or the configure pass on a
// TestInstance set up by hand, Instance starts and reconfigures whole servers, and Reload gives
// the configure pass a prepared configuration file and lets it question other ports. HeldPort
// occupies chosen ports, so that the next one to be picked is known in advance. Sleepers, clock
// and hooks are process-wide and have to be put back after a test. What the server's own threads
// do is awaited with Eventually, because it may not have happened when a call returns.
std::atomic<int> g_sleeps{0};
void CountSleep(unsigned) { ++g_sleeps; }
void NoWait(unsigned) {}
// Stands in for the scheduler's start and reports 0, as the real one does when it is switched off,
// so no scheduler thread interferes with the ports.
int NoScheduler(WorkingSet *) { return 0; }

template <typename F>
bool Eventually(F condition, int tenths = 100) {
  // One round takes about 100 ms, so the default of 100 gives ten seconds and a value of 30 gives
  // three. The condition may run many times and must be harmless to repeat.
  for (int i = 0; i < tenths; ++i) {
    if (condition()) return true;
    usleep(100000);
  }
  // A last look after the final pause, so that a change during that pause still counts.
  return condition();
}

class Bind : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    g_sleeps = 0;
    TnxKovaSetPortSleeper(CountSleep);
    // ConnectPort is called directly in most of these tests, with no configure pass before it, so
    // the port numbers it picks from are set here.
    me_->WBEMPort = 2301;
    me_->AgentPortLow = 49400;
    me_->AgentPortHigh = 49500;
  }
  void TearDown() override {
    // A test that closes the socket itself must also set it to -1. Otherwise this would close the
    // same descriptor number again, which may belong to something else by then.
    if (me_->Socket != -1) close(me_->Socket);
    TnxKovaSetPortSleeper(nullptr);
    TnxKovaServerHooks = kDefaultServerHooks;
  }
  kovatest::TestInstance me_{dir_.path(), "agent", 0, 1};
};

TEST_F(Bind, HeldPortsMoveOnAndAFullRangeGivesAddressInUse) {
  // With 2301 and 49400 taken, the bind moves on to 49401. The sleep count of 0 shows that a held
  // port is passed over without waiting.
  HeldPort main(2301), first(49400);
  EXPECT_EQ(ConnectPort(me_.get()), 0);
  EXPECT_EQ(WorkingSetPort(me_.get()), 49401);
  EXPECT_TRUE(Connects(49401));
  EXPECT_EQ(g_sleeps.load(), 0);
  close(me_->Socket);
  me_->Socket = -1;

  me_.parameters->PreferredPort = 49402;
  me_.parameters->PortRangeLow = 49403;
  me_.parameters->PortRangeHigh = 49404;
  // Clearing the word drops the port chosen before, so the next call starts again from the
  // preferred port. That one and both ports of the range are held, which leaves nothing to bind.
  me_->Port = 0;
  HeldPort a(49402), b(49403), c(49404);
  EXPECT_EQ(ConnectPort(me_.get()), 10048);
  EXPECT_EQ(me_->Socket, -1);
}

TEST_F(Bind, AfterTheMainAnsweredTheSamePortFiveTimesThenTheFirstFreeAgentPort) {
  HeldPort main(2301), first(49400);
  // One word carries the port number together with its state bits. Here it says that the main port
  // answered and that 2301 is to be bound again.
  me_->Port = PORT_MAIN_ANSWERED | PORT_REBIND | 2301;
  EXPECT_EQ(ConnectPort(me_.get()), 0);
  // The five waits are spent on 2301. After that 49400 is held and 49401 is free, and the bit for
  // the answered main port is gone once the bind succeeds.
  EXPECT_EQ(g_sleeps.load(), 5);
  EXPECT_EQ(WorkingSetPort(me_.get()), 49401);
  EXPECT_EQ(me_->Port.load() & PORT_MAIN_ANSWERED, 0u);
}

TEST_F(Bind, AfterEightTriesTheBindError) {
  me_->AgentPortLow = 49400;
  // Nobody holds 49401 itself, so the expected failure relies on the range ending before
  // AgentPortHigh.
  me_->AgentPortHigh = 49401;  // one agent port, held
  HeldPort main(2301), first(49400);
  me_->Port = PORT_MAIN_ANSWERED | PORT_REBIND | 2301;
  EXPECT_EQ(ConnectPort(me_.get()), 10048);
  // The waits lie between the tries, so eight tries make seven of them.
  EXPECT_EQ(g_sleeps.load(), 7);
}

TEST_F(Bind, OtherErrorsComeBackAtOnce) {
  me_.parameters->Flags = StartupAddressOverride;
  snprintf(me_.parameters->HostAddressOverride, sizeof me_.parameters->HostAddressOverride, "192.0.2.7");
  // The address is wrong for each port alike, so moving on would not help. The error comes back at
  // once and the port word still shows 2301.
  me_->HostNetIp = inet_addr("192.0.2.7");  // on no interface here
  EXPECT_EQ(ConnectPort(me_.get()), 10049);
  EXPECT_EQ(WorkingSetPort(me_.get()), 2301) << "no further port tried";
}

TEST_F(Bind, TimeWaitPortRebindsAtOnce) {
  me_.parameters->PreferredPort = 49400;
  EXPECT_EQ(ConnectPort(me_.get()), 0);
  ASSERT_EQ(WorkingSetPort(me_.get()), 49400);

  // The instance's side closes first, so its port stays in TIME_WAIT.
  const int client = kovatest::ConnectLoopback(49400);
  ASSERT_NE(client, -1);
  const int accepted = accept(me_->Socket, nullptr, nullptr);
  // The order of the closes matters: the accepted socket goes first, so the TIME_WAIT state falls
  // on port 49400 and not on the client's port.
  close(accepted);
  close(me_->Socket);
  me_->Socket = -1;
  close(client);
  // The rebind asks for the very same port. Without address reuse on the listening socket, the
  // bind would fail while the old connection is in TIME_WAIT.
  me_->Port = PORT_REBIND | 49400;
  EXPECT_EQ(ConnectPort(me_.get()), 0);
  EXPECT_EQ(WorkingSetPort(me_.get()), 49400);
}

// Shared by three configuration hooks, so one zero proves that none of them ran.
std::atomic<int> g_steps{0};
void CountStep(WorkingSet *) { ++g_steps; }

TEST_F(Bind, RebindOnlyBindsAndRunsNoConfigurationStep) {
  TnxKovaServerHooks.ResetUserOptions = CountStep;
  TnxKovaServerHooks.LoadIniFiles = CountStep;
  TnxKovaServerHooks.ReadAclFile = CountStep;
  TnxKovaServerHooks.StartScheduler = NoScheduler;
  // Keeps the TLS listener out of this test, so that the bind is the only effect to look at.
  me_->Flags = OPTION_SSL_OFF;
  me_->Port = 49430;
  EXPECT_EQ(TnxKovaConfigureHTTPServer(me_.get(), CONFIGURE_BIND | CONFIGURE_NO_RELOAD | CONFIGURE_REBIND_ONLY, 0), 0);
  EXPECT_EQ(WorkingSetPort(me_.get()), 49430);
  EXPECT_TRUE(Connects(49430));
  EXPECT_EQ(g_steps.load(), 0);
  EXPECT_FALSE(kovatest::FileExists(dir_ / "TNXKOVD.CFG")) << "no configuration-file pass";
}

std::vector<std::string> g_urls;
// Notes the URL and sends nothing. The callback is not called either, so the code under test sees
// no answer to its question.
int RecordUrl(WorkingSet *, const char *url, int, int, int (*)(HttpClient *), void *) {
  g_urls.push_back(url);
  return 0;
}

TEST_F(Bind, StandAloneAgentAsksTheMainPortNothing) {
  TnxKovaServerHooks.ClientGetUrl = RecordUrl;
  TnxKovaServerHooks.StartScheduler = NoScheduler;
  g_urls.clear();
  me_->Flags = OPTION_SSL_OFF;
  me_.parameters->Flags = StartupStandalone;
  // The stand-alone range lies above the agent range, so the port found afterwards tells which of
  // the two was used. Its first port, 49501, is free.
  me_->StandalonePortLow = 49501;
  me_->StandalonePortHigh = 49600;
  HeldPort main(2301);
  EXPECT_EQ(TnxKovaConfigureHTTPServer(me_.get(), CONFIGURE_VERIFY | CONFIGURE_BIND | CONFIGURE_NO_RELOAD, 0), 0);
  EXPECT_EQ(WorkingSetPort(me_.get()), 49501);
  EXPECT_TRUE(g_urls.empty());
  // An agent in the same place asks the main port to give itself up.
  close(me_->Socket);
  me_->Socket = -1;
  me_.parameters->Flags = 0;
  // The first pass may have filled these in from the stand-alone range. At 0 the second pass
  // chooses afresh as an ordinary agent and ends on 49400.
  me_.parameters->PreferredPort = me_.parameters->PortRangeLow = me_.parameters->PortRangeHigh = 0;
  me_->Port = 0;
  EXPECT_EQ(TnxKovaConfigureHTTPServer(me_.get(), CONFIGURE_VERIFY | CONFIGURE_BIND | CONFIGURE_NO_RELOAD, 0), 0);
  // Exactly one request is expected, sent to the held main port and carrying this instance's own
  // version.
  EXPECT_EQ(g_urls, std::vector<std::string>{"http://127.0.0.1:2301/Proxy/Reconnect?Version=5.94.0.1"});
  EXPECT_EQ(WorkingSetPort(me_.get()), 49400);
}

// Start-up and the running instance.
class Instance : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    TnxKovaSetStartupSleeper(NoWait);
    TnxKovaSetPortSleeper(NoWait);
  }
  void TearDown() override {
    // The instance is ended before the hooks and sleepers change, so its threads do not see them
    // switched while they still run.
    if (ws_) KOVAShutdownHTTPServer(ws_);
    TnxKovaServerHooks = kDefaultServerHooks;
    TnxKovaSetStartupSleeper(nullptr);
    TnxKovaSetPortSleeper(nullptr);
  }
  // A port left at 0 means that the host has no wish, and startup then uses its defaults.
  StartupParameters Parameters(int pref = 0, int low = 0, int high = 0) {
    StartupParameters p;
    memset(&p, 0, sizeof p);
    p.Size = KOVA_STARTUP_PARAMETERS_SIZE;
    strcpy(p.KOVAName, "agent");
    strcpy(p.WBEMDirectory, (dir_ / "base").c_str());
    strcpy(p.ExtensionBase, (dir_ / "agent").c_str());
    p.PreferredPort = uint16_t(pref);
    p.PortRangeLow = uint16_t(low);
    p.PortRangeHigh = uint16_t(high);
    return p;
  }
  // The own record's port in the configuration file.
  uint32_t RecordedPort() {
    ConfigurationView view = ParseConfiguration(kovatest::Bytes(kovatest::ReadFile(dir_ / "base/TNXKOVD.CFG")));
    for (const ConfigurationRecordView &r : view.Records)
      if (strcmp(r.Name, "agent") == 0) return r.Port;
    // No 16-bit port can have this value, so a missing record fails the comparison with an
    // expected port.
    return 0xFFFFFFFF;
  }
  WorkingSet *ws_ = nullptr;
};

TEST_F(Instance, StartupWithEveryPortHeldReturnsAddressInUse) {
  // The preferred port and the one port of the range are both held, so each choice open to startup
  // fails.
  StartupParameters p = Parameters(49410, 49411, 49411);
  HeldPort a(49410), b(49411);
  EXPECT_EQ(KOVAStartupHTTPServer(&p, &ws_), 10048);
  EXPECT_EQ(ws_, nullptr);
}

TEST_F(Instance, FreshInstanceTakesTheMainPortAndItsTlsPort) {
  StartupParameters p = Parameters();
  ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws_), 0);
  EXPECT_EQ(WorkingSetPort(ws_), 2301);
  EXPECT_TRUE(Connects(2301));
  // Startup may return before the TLS listener accepts, so its port is polled while the plain port
  // can be tested directly.
  EXPECT_TRUE(Eventually([] { return Connects(2381); }));
  EXPECT_EQ(RecordedPort(), 2301u);
}

TEST_F(Instance, ReconfigurationMovesThePortAndTheListenerFollows) {
  // A scheduler would take the free main port straight back.
  TnxKovaServerHooks.StartScheduler = NoScheduler;
  StartupParameters p = Parameters();
  ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws_), 0);
  ASSERT_EQ(WorkingSetPort(ws_), 2301);
  ASSERT_TRUE(Eventually([] { return Connects(2381); }));
  // Set by hand so that the last check can show the move clearing it again.
  ws_->Registered = 1;
  // A reselection that lands where it was: nothing is torn down.
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  // Written under CS_SERVER because the server's threads are running and use the same word.
  // PORT_RESELECT asks for a new choice, which finds 2301 again, so the listener stays up.
  ws_->Port = PORT_RESELECT | 2301;
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  ReconfigureHttpServer(ws_);
  EXPECT_EQ(ws_->Flags.load() & WS_RECONFIGURING, 0u);
  EXPECT_TRUE(Connects(2301));

  // A move off the main port.
  ReconfigureHttpServer(ws_);
  // No reselection was asked for this time, so the instance gives up the main port and takes the
  // first agent port. The record in the file has to follow, as other instances read the port from
  // there.
  EXPECT_EQ(WorkingSetPort(ws_), 49400);
  EXPECT_EQ(RecordedPort(), 49400u);
  EXPECT_TRUE(Eventually([] { return Connects(49400); }));
  // The flag stays set until the listener thread has bound the new port, so its end marks the end
  // of the move.
  EXPECT_TRUE(Eventually([&] { return (ws_->Flags.load() & WS_RECONFIGURING) == 0; }));
  EXPECT_FALSE(Connects(2301));
  EXPECT_TRUE(Eventually([] { return !Connects(2381); })) << "the TLS listener ends off the main port";
  EXPECT_TRUE(Eventually([&] { return ws_->SSLListenerThread.load() == 0; }));
  EXPECT_EQ(ws_->Registered.load(), 0) << "the moved instance registers again";
}

TEST_F(Instance, FailedRebindKeepsTheListenerTryingUntilThePortIsFree) {
  TnxKovaServerHooks.StartScheduler = NoScheduler;
  TnxKovaSetPortSleeper(nullptr);  // the listener's retry waits its real second
  StartupParameters p = Parameters(0, 49420, 49421);
  // Held through a pointer so that the port can be released in the middle of the test. Startup
  // does not notice it, since 49420 is free and comes first.
  auto foreign = std::make_unique<HeldPort>(49421);
  ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws_), 0);
  ASSERT_EQ(WorkingSetPort(ws_), 49420);
  ReconfigureHttpServer(ws_);
  // The choice of the new port is made before anyone tries to bind it, so 49421 is recorded
  // although it is held.
  EXPECT_EQ(WorkingSetPort(ws_), 49421);
  EXPECT_TRUE(Eventually([] { return !Connects(49420); }));
  // One and a half seconds cover at least one retry. The listener has to be still there and still
  // trying, with the flag set, and not have given up.
  usleep(1500000);
  EXPECT_NE(ws_->Flags.load() & WS_RECONFIGURING, 0u);
  EXPECT_NE(ws_->ListenerThread.load(), 0);
  foreign.reset();
  // Three seconds leave room for the rest of the current one-second wait and the bind after it.
  EXPECT_TRUE(Eventually([] { return Connects(49421); }, 30));
  EXPECT_TRUE(Eventually([&] { return (ws_->Flags.load() & WS_RECONFIGURING) == 0; }));
}

TEST_F(Instance, ListenerEndStampsTheOwnRecord) {
  TnxKovaServerHooks.StartScheduler = NoScheduler;
  StartupParameters p = Parameters(49430);
  ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws_), 0);
  // Zero the own record's time; the listener's end writes it again.
  const std::string path = dir_ / "base/TNXKOVD.CFG";
  std::string bytes = kovatest::ReadFile(path);
  ConfigurationView view = ParseConfiguration(kovatest::Bytes(bytes));
  size_t at = std::string::npos;
  for (const ConfigurationRecordView &r : view.Records)
    if (strcmp(r.Name, "agent") == 0) at = r.Offset;
  ASSERT_NE(at, std::string::npos);
  // Offset counts from the start of the file, so the field can be changed in place without
  // encoding the record again. Any other value found later must come from the listener's end.
  kova::StoreU32(reinterpret_cast<uint8_t *>(bytes.data()) + at + KOVAR_TIME, 0);
  ASSERT_TRUE(kovatest::WriteFile(path, bytes, 0600));
  KOVAShutdownHTTPServer(ws_);
  // Keeps TearDown from shutting the same instance down a second time.
  ws_ = nullptr;
  bytes = kovatest::ReadFile(path);
  view = ParseConfiguration(kovatest::Bytes(bytes));
  for (const ConfigurationRecordView &r : view.Records) {
    if (strcmp(r.Name, "agent") == 0) {
      EXPECT_NE(kovatest::U32At(bytes, r.Offset + KOVAR_TIME), 0u);
    }
  }
}

TEST_F(Instance, SchedulerOptionOffStartsNoThread) {
  kovatest::TestInstance me(dir_.path(), "agent", 49400, 1);
  me->Flags = OPTION_SCHEDULER_OFF;
  // A scheduler that is switched off counts as success. Only the thread handle of 0 shows that
  // none was started.
  EXPECT_EQ(StartScheduler(me.get()), 0);
  EXPECT_EQ(me->SchedulerThread.load(), 0);
}

TEST_F(Instance, TlsSwitchedOffLeavesTheTlsPortFree) {
  kovatest::TestInstance me(dir_.path(), "main", 2301, 1);
  // Main port and own port agree, so this is an instance on the main port, and the option alone
  // accounts for the missing TLS listener.
  me->WBEMPort = 2301;
  me->Flags = OPTION_SSL_OFF;
  EXPECT_EQ(StartSSLServerListener(me.get()), 0);
  EXPECT_EQ(me->SSLListenerThread.load(), 0);
  EXPECT_FALSE(Connects(2381));
}

TEST_F(Instance, HeldTlsPortIsASecurityError) {
  const std::string log_path = dir_ / "base/log/TNXKOVD.LOG";
  HeldPort tls(2381);
  StartupParameters p = Parameters();
  p.Flags = 0;
  // The start succeeds although the TLS port is taken. The failure shows only in the thread handle
  // of 0 and in the log.
  ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws_), 0);
  EXPECT_EQ(WorkingSetPort(ws_), 2301);
  EXPECT_EQ(ws_->SSLListenerThread.load(), 0);
  const std::string log = kovatest::ReadFile(log_path);
  EXPECT_NE(log.find("Unable to acquire the SSL port needed for SSL Server capabilities."), std::string::npos) << log;
}

time_t g_later = 0;
// g_later is set before this clock is installed, so the scheduler thread does not read it while it
// is being written.
time_t Later() { return g_later; }

// The scheduler's idle walk on a running instance: a silent connection whose peer
// never closes is shut down without a drain under CS_SERVER, and others are served.
TEST_F(Instance, IdleWalkAbortsASilentConnectionAndOthersAreServed) {
  StartupParameters p = Parameters();
  ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws_), 0);
  ws_->Registered = 1;
  const int silent = kovatest::ConnectLoopback(2301);
  ASSERT_NE(silent, -1);
  // The clock may jump only once the server has entered the connection. Otherwise the count of 0
  // awaited below would be true from the start and prove nothing. The list is read under CS_SERVER
  // because the server's threads change it.
  ASSERT_TRUE(Eventually([&] {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    const bool active = ws_->ActiveRequests != nullptr;
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    return active;
  }));
  // Time as the walk sees it: far beyond the idle limit, while the request thread's own
  // limit is still seconds away.
  g_later = time(nullptr) + 3600;
  TnxKovaSetSchedulerClock(Later);
  // Its own limit would end the request thread only after 10 s.
  EXPECT_TRUE(Eventually([&] { return ws_->ActiveRequestCount.load() == 0; }, 30));
  TnxKovaSetSchedulerClock(nullptr);
  // The silent client is closed without having received a byte. The request that follows shows
  // that the listener still serves new connections.
  EXPECT_EQ(kovatest::ReadUntilClosed(silent, 5), "");
  const std::string answer = kovatest::Exchange(2301, "GET / HTTP/1.0\r\n\r\n", 5);
  EXPECT_EQ(answer.compare(0, 9, "HTTP/1.0 "), 0) << answer;
  close(silent);
}

std::atomic<int> g_reconnects{0};
// Runs on a server thread, hence the atomic counter. The status it returns is what asks the server
// to reconfigure, and the test then waits for WS_RECONFIGURE_REQUESTED.
DWORD AnswerReconnect(EXTENSION_CONTROL_BLOCK *) {
  ++g_reconnects;
  return HSE_STATUS_RECONNECT;
}

// The instance-to-instance URLs over TLS on the main port are served only to this
// machine: a reconnect request from elsewhere must not move the main port.
TEST_F(Instance, ReconnectOverTlsMovesTheMainPortOnlyForThisMachine) {
  // With no scheduler thread the test makes the ticks itself, so the port can move only at the
  // SchedulerTick calls below.
  TnxKovaServerHooks.StartScheduler = NoScheduler;
  StartupParameters p = Parameters();
  ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws_), 0);
  ASSERT_EQ(WorkingSetPort(ws_), 2301);
  ASSERT_TRUE(Eventually([] { return Connects(2381); }));
  KOVAIsapiExtension proxy;
  memset(&proxy, 0, sizeof proxy);
  proxy.Size = sizeof proxy;
  strcpy(proxy.Name, "/Proxy");
  strcpy(proxy.UrlBase, (dir_ / "agent").c_str());
  proxy.HttpExtensionProc = AnswerReconnect;
  ASSERT_EQ(KOVARegisterIsapiExtension(ws_, &proxy), 0);
  // No registration request to the test's "/Proxy" from the ticks below.
  ws_->Registered = 1;
  g_reconnects = 0;
  // The client is a small Python script bound to the given source address. It skips the
  // certificate checks, since only the address matters here, and reads until the server closes.
  // Exit code 0 therefore means that the handshake and the request went through, also in the case
  // where no answer follows.
  auto reconnect_from = [&](const char *address) {
    kovatest::WriteFile(dir_ / "reconnect.py",
                        std::string("import socket, ssl\n"
                                    "c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
                                    "c.check_hostname = False\n"
                                    "c.verify_mode = ssl.CERT_NONE\n"
                                    "r = socket.create_connection(('127.0.0.1', 2381), timeout=10, source_address=('") +
                            address +
                            "', 0))\n"
                            "s = c.wrap_socket(r)\n"
                            "s.sendall(b'GET /Proxy/Reconnect?Version=9.0.0.0 HTTP/1.0\\r\\n\\r\\n')\n"
                            "while s.recv(4096): pass\n");
    return kovatest::RunProgram({"python3", dir_ / "reconnect.py"}, "", 20).exit_code;
  };
  EXPECT_EQ(reconnect_from("127.0.0.2"), 0);
  EXPECT_EQ(g_reconnects.load(), 0);
  EXPECT_EQ(ws_->Flags.load() & WS_RECONFIGURE_REQUESTED, 0u);
  SchedulerState state;
  // A tick right after the refused request shows that nothing was left pending: the port is still
  // 2301.
  SchedulerTick(ws_, &state);
  EXPECT_EQ(WorkingSetPort(ws_), 2301);

  EXPECT_EQ(reconnect_from("127.0.0.1"), 0);
  EXPECT_EQ(g_reconnects.load(), 1);
  EXPECT_TRUE(Eventually([&] { return (ws_->Flags.load() & WS_RECONFIGURE_REQUESTED) != 0; }));
  // The request only set a flag; the move from 2301 to 49400 happens in this tick.
  SchedulerTick(ws_, &state);
  EXPECT_EQ(WorkingSetPort(ws_), 49400);
  EXPECT_TRUE(Eventually([] { return Connects(49400); }));
}

// The main's reload of the other instances' records, with the real client asking the
// records' ports: a current record is trusted only after a Verify 200 for its name.
class Reload : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    // Puts the real client in place, so the Verify requests go out over the network to the peers
    // started by the tests.
    InstallClientHooks();
    TnxKovaServerHooks.StartScheduler = NoScheduler;
    me_->WBEMPort = 2301;
    me_->AgentPortLow = 49400;
    me_->AgentPortHigh = 49500;
    me_->Flags = OPTION_SSL_OFF;
  }
  void TearDown() override { TnxKovaServerHooks = kDefaultServerHooks; }
  // Writes the header and the records in the given order, then an extension file for each record
  // but the own one, holding a single extension named after the record. Once such a record is
  // trusted, the test can find it with Named, for example as "/yes".
  void Write(const std::vector<KOVARecord> &records) {
    KOVDHeader header;
    snprintf(header.ComputerName, sizeof header.ComputerName, "TESTHOST");
    std::vector<uint8_t> bytes;
    EncodeKOVDHeader(header, bytes);
    for (const KOVARecord &r : records) EncodeKOVARecord(r, bytes);
    ASSERT_TRUE(kovatest::WriteFile(dir_ / "TNXKOVD.CFG", kovatest::Text(bytes)));
    for (const KOVARecord &r : records) {
      // The own record is recognised by its number, 0x11, which is also the configuration id of
      // me_.
      if (r.InstanceNumber == me_->ConfigurationId) continue;
      KOVAIsapiReference e;
      TnxKovaInitIsapiReference(&e);
      snprintf(e.Name, sizeof e.Name, "/%s", r.Name);
      snprintf(e.HostName, sizeof e.HostName, "testhost");
      std::vector<uint8_t> out;
      EncodeExtensionRecord(e, out);
      ASSERT_TRUE(kovatest::WriteFile(me_.ExtensionFile(r.InstanceNumber), kovatest::Text(out)));
    }
  }
  static KOVARecord Record(const char *name, uint32_t instance, uint32_t port) {
    KOVARecord r;
    snprintf(r.Name, sizeof r.Name, "%s", name);
    r.InstanceNumber = instance;
    r.Port = port;
    r.MajorVersion = 5;
    r.MinorVersion = 94;
    return r;
  }
  kovatest::TestInstance me_{dir_.path(), "main", 2301, 0x11};
};

TEST_F(Reload, CurrentRecordsAreTrustedOnlyAfterAVerifyOfTheirName) {
  kovatest::Peer yes, no;
  ASSERT_TRUE(kovatest::StartPeer(yes, FAKE_PEER_PATH, dir_.path(), 49410, {"--status", "/Proxy/Verify?Name=yes=200"}));
  // Both peers know only the name "yes". The one on 49411 is asked for "no" and answers 404, and
  // on 49412 nobody listens, so just one of the three records passes.
  ASSERT_TRUE(kovatest::StartPeer(no, FAKE_PEER_PATH, dir_.path(), 49411, {"--status", "/Proxy/Verify?Name=yes=200"}));
  Write({Record("yes", 0x21, 49410), Record("no", 0x22, 49411), Record("silent", 0x23, 49412),
         Record("main", 0x11, 2301)});
  ASSERT_EQ(TnxKovaConfigureHTTPServer(me_.get(), 0, 0), 0);
  EXPECT_NE(me_.Named("/yes"), nullptr);
  EXPECT_EQ(me_.Named("/no"), nullptr) << "its port answers 404 for its name";
  EXPECT_EQ(me_.Named("/silent"), nullptr);
  // Each peer saw exactly one Verify, and it carried the name from that peer's own record.
  EXPECT_EQ(yes.Targets("/Proxy/Verify"), std::vector<std::string>{"/Proxy/Verify?Name=yes"});
  EXPECT_EQ(no.Targets("/Proxy/Verify"), std::vector<std::string>{"/Proxy/Verify?Name=no"});
}

TEST_F(Reload, APeerThatNeverAnswersCountsAsNoAnswerWithinTheLimits) {
  kovatest::Peer hung;
  ASSERT_TRUE(kovatest::StartPeer(hung, FAKE_PEER_PATH, dir_.path(), 49410, {"--hang"}));
  Write({Record("hung", 0x21, 49410), Record("main", 0x11, 2301)});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(TnxKovaConfigureHTTPServer(me_.get(), 0, 0), 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(me_.Named("/hung"), nullptr);
  // Proves that the connection was made, so the record was dropped for want of an answer and not
  // because the connect failed.
  EXPECT_FALSE(hung.Targets("accepted").empty());
  // Bounded by the 10 s wait for data, not the client's 120 s default.
  EXPECT_LT(seconds, 20.0);
}

std::vector<std::string> g_sent;
int RecordRequest(WorkingSet *, const char *url, int, int, int (*)(HttpClient *), void *) {
  g_sent.push_back(url);
  return 0;
}

// A restart: the own listener does not run yet, so a request to the own port would
// only wait out its limit. None goes out while that port is free; one does when
// somebody else holds it.
TEST_F(Reload, RestartSendsNoVerifyToItsOwnFreePort) {
  TnxKovaServerHooks.ClientGetUrl = RecordRequest;
  g_sent.clear();
  // The instance and its record agree on 49420, as they do when an instance starts again on its
  // former port.
  me_->Port = 49420;
  Write({Record("main", 0x11, 49420)});
  ASSERT_EQ(TnxKovaConfigureHTTPServer(me_.get(), CONFIGURE_VERIFY | CONFIGURE_NO_RELOAD, 0), 0);
  EXPECT_TRUE(g_sent.empty());
  me_->Port = 49420;  // no main runs here, so the pass started the choice afresh
  // The port now belongs to someone else, so the question makes sense: the holder might be
  // answering under the name "main".
  HeldPort other(49420);
  ASSERT_EQ(TnxKovaConfigureHTTPServer(me_.get(), CONFIGURE_VERIFY | CONFIGURE_NO_RELOAD, 0), 0);
  EXPECT_EQ(g_sent, std::vector<std::string>{"http://127.0.0.1:49420/Proxy/Verify?Name=main"});
}

}  // namespace
