// The scheduler's tick, called directly on an instance record in a namespace of its
// own: orphans after the countdown, pruning every 30 ticks, the users-file watch,
// the listening self-check, the take-over of the main port, registration, cache
// clean-up and the return of free pools.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "loopback.h"
#include "server/option_values.h"
#include "server/scheduler.h"
#include "server/server_hooks.h"
#include "tests/unit/server/registry_fixture.h"

namespace {

using kovatest::HeldPort;

// Each test owns a SchedulerState and calls SchedulerTick itself, so time passes in counted ticks
// instead of real waiting. The fixture replaces the HTTP client in TnxKovaServerHooks with Answer,
// which records the URL and runs the scheduler's callback at once with the outcome chosen in
// g_answer; other hooks become counters or do nothing. The tests then look at the flags, ports and
// records of a main instance on 2301 or an agent on 49410. Hooks, option values and the pool clock
// are process-wide, so TearDown sets them again after each test.
struct FakeClient {
  int state;
  int status;
  void *object;
};

std::mutex g_mutex;
std::vector<std::string> g_urls;
int g_answer = 0;  // 0: no connection, else the status of a complete answer
// The instance's flags at the moment of the latest send, which lets a test prove that a flag was
// cleared before the request went out and not after it.
uint32_t g_flagsAtSend = 0;

// Takes the place of ClientGetUrl and plays the whole exchange on the caller's thread. The
// callback first runs with state 0 and status 0; a non-zero g_answer adds a second call with state
// 13, so 404 gives (0, 0) and then (13, 404). The client object lives on this stack frame, so the
// callback must not keep its pointer.
int Answer(WorkingSet *ws, const char *url, int connectMs, int waitMs, int (*callback)(HttpClient *),
           void *object) {
  {
    // The lock covers just the list, so the callback below runs without g_mutex held.
    std::lock_guard<std::mutex> hold(g_mutex);
    g_urls.push_back(url);
  }
  EXPECT_EQ(connectMs, 2000);
  EXPECT_EQ(waitMs, 10000);
  g_flagsAtSend = ws->Flags.load();
  FakeClient client{0, 0, object};
  callback(reinterpret_cast<HttpClient *>(&client));
  if (g_answer != 0) {
    client.state = 13;
    client.status = g_answer;
    callback(reinterpret_cast<HttpClient *>(&client));
  }
  return 0;
}
// The pointer really leads to a FakeClient made by Answer, so these three accessors must be
// installed together with Answer and not mixed with the default client hooks.
int State(HttpClient *c) { return reinterpret_cast<FakeClient *>(c)->state; }
int Status(HttpClient *c) { return reinterpret_cast<FakeClient *>(c)->status; }
void *Object(HttpClient *c) { return reinterpret_cast<FakeClient *>(c)->object; }

std::atomic<int> g_aclReads{0}, g_builds{0};
std::vector<long> g_cleanUps;
void CountAcl(WorkingSet *) { ++g_aclReads; }
void CountBuild(WorkingSet *) { ++g_builds; }
void RecordCleanUp(WorkingSet *, time_t seconds) { g_cleanUps.push_back(seconds); }
// Reports success without starting anything, which leaves the ticking to the tests.
int NoScheduler(WorkingSet *) { return 0; }
void NoTlsStop(WorkingSet *) {}

class Ticks : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    g_urls.clear();
    g_answer = 0;
    g_aclReads = 0;
    g_builds = 0;
    g_cleanUps.clear();
    TnxKovaServerHooks.ClientGetUrl = Answer;
    TnxKovaServerHooks.ClientState = State;
    TnxKovaServerHooks.ClientStatus = Status;
    TnxKovaServerHooks.ClientUserObject = Object;
    TnxKovaServerHooks.ReadAclFile = CountAcl;
    TnxKovaServerHooks.BuildAgentConfiguration = CountBuild;
    TnxKovaServerHooks.CleanUserCacheByAge = RecordCleanUp;
    TnxKovaServerHooks.StartScheduler = NoScheduler;
    TnxKovaServerHooks.StopSslListener = NoTlsStop;
    // Both instances begin as registered, so no registration request turns up among the recorded
    // URLs unless a test sets Registered to 0.
    for (WorkingSet *ws : {main_.get(), agent_.get()}) {
      ws->WBEMPort = 2301;
      ws->AgentPortLow = 49400;
      ws->AgentPortHigh = 49500;
      ws->Registered = 1;
    }
    // Preferring 2301 makes the agent a candidate for the main port. Tests about something else
    // set the preference to 49410 to keep the take-over out of their results.
    agent_.parameters->PreferredPort = 2301;
    agent_.parameters->PortRangeLow = 49400;
    agent_.parameters->PortRangeHigh = 49500;
  }
  void TearDown() override {
    // Without this the next test in the process would inherit fakes that write to this file's
    // globals.
    TnxKovaServerHooks = kDefaultServerHooks;
    TnxKovaOptionValues.UserExpirationMinutes = 0;
    TnxKovaOptionValues.UserExpirationDays = 7;
    TnxKovaSetPoolClock(0);
  }
  std::vector<std::string> Urls() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_urls;
  }
  // The tick count lives in the state, so several calls with the same state continue one sequence:
  // 29 ticks and then 1 reach tick 30. A new SchedulerState starts a new sequence.
  void Run(WorkingSet *ws, SchedulerState &state, int ticks) {
    for (int i = 0; i < ticks; ++i) SchedulerTick(ws, &state);
  }
  void AddRecord(WorkingSet *ws, const char *name, const char *port) {
    KOVAIsapiReference r;
    TnxKovaInitIsapiReference(&r);
    snprintf(r.Name, sizeof r.Name, "%s", name);
    snprintf(r.HostInetPort, sizeof r.HostInetPort, "%s", port);
    // The registration is made inside CS_SERVER, as the caller of TnxKovaRegisterIsapiReference
    // holds the lock here.
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    ASSERT_EQ(TnxKovaRegisterIsapiReference(ws, &r, nullptr), 0);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  }

  // Both members are built from dir_, which belongs to the base class and so is constructed before
  // them.
  kovatest::TestInstance main_{dir_.path(), "main", 2301, 1};
  kovatest::TestInstance agent_{dir_.path(), "agent", 49410, 2};
};

TEST_F(Ticks, OrphanScanOnceOnTheEleventhTickAndARegistrationRestartsTheCountdown) {
  // Both ports are held, but just 49402 gets a record, so 49401 is the one port that should be
  // asked to reconnect.
  HeldPort orphan(49401), named(49402);
  ASSERT_NE(orphan.fd(), -1);
  AddRecord(main_.get(), "/named", "49402");
  g_answer = 200;
  main_->OrphanCountdown = 10;
  SchedulerState state;
  Run(main_.get(), state, 5);
  // Five ticks have already gone from the first 10. Setting 10 again means ten more silent ticks,
  // with the scan on the eleventh after this line.
  main_->OrphanCountdown = 10;  // as a registration sets it while it runs
  Run(main_.get(), state, 10);
  EXPECT_TRUE(Urls().empty());
  Run(main_.get(), state, 1);
  EXPECT_EQ(Urls(), std::vector<std::string>{"http://127.0.0.1:49401/Proxy/Reconnect"});
  // Twenty further ticks bring no second request, because the countdown rests at -1 once the scan
  // is done.
  Run(main_.get(), state, 20);
  EXPECT_EQ(Urls().size(), 1u);
  EXPECT_EQ(main_->OrphanCountdown.load(), -1);
}

TEST_F(Ticks, PruningOnEveryThirtiethTickOfTheMainOnlyAfterTheCountdown) {
  SchedulerState state;
  // A countdown of 2 is over long before tick 30, so it does not hold back the pruning.
  main_->OrphanCountdown = 2;
  AddRecord(main_.get(), "/ghost", "49403");
  Run(main_.get(), state, 29);
  EXPECT_NE(main_.Named("/ghost"), nullptr);
  Run(main_.get(), state, 1);
  EXPECT_EQ(main_.Named("/ghost"), nullptr) << "tick 30";
  EXPECT_EQ(g_builds.load(), 1);
  // The record is added again after tick 30 and so lives through ticks 31 to 59, which shows that
  // pruning waits for the next multiple of 30.
  AddRecord(main_.get(), "/ghost", "49403");
  Run(main_.get(), state, 29);
  EXPECT_NE(main_.Named("/ghost"), nullptr);
  Run(main_.get(), state, 1);
  EXPECT_EQ(main_.Named("/ghost"), nullptr) << "tick 60";
  EXPECT_EQ(g_builds.load(), 2);

  // Ticks 30 and 60 fall inside a running countdown: no pruning.
  SchedulerState counting;
  AddRecord(main_.get(), "/ghost", "49403");
  for (int i = 0; i < 60; ++i) {
    // Set again before each tick, so the countdown cannot run out before ticks 30 and 60.
    main_->OrphanCountdown = 5;
    SchedulerTick(main_.get(), &counting);
  }
  EXPECT_NE(main_.Named("/ghost"), nullptr);

  SchedulerState agent;
  AddRecord(agent_.get(), "/ghost", "49403");
  Run(agent_.get(), agent, 30);
  EXPECT_NE(agent_.Named("/ghost"), nullptr) << "never on an agent";
}

TEST_F(Ticks, UsersFileFirstRecordedThenReReadOncePerChange) {
  const std::string acl = dir_ / "TNXKOVD.ACL";
  ASSERT_TRUE(kovatest::WriteFile(acl, "one"));
  SchedulerState state;
  // The first tick with a new state has nothing to compare with and just records the file, so two
  // ticks give no read.
  Run(agent_.get(), state, 2);
  EXPECT_EQ(g_aclReads.load(), 0);
  // The text grows from three bytes to four, so the change shows in the size even if the file's
  // time has not moved on. Three ticks then give one read, not three.
  ASSERT_TRUE(kovatest::WriteFile(acl, "two!"));
  Run(agent_.get(), state, 3);
  EXPECT_EQ(g_aclReads.load(), 1);
  // Same size, another time: still a change.
  timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  // UTIME_OMIT leaves the access time alone; the modification time becomes 12345 seconds and 678
  // nanoseconds while the content stays the same.
  ASSERT_EQ(utimensat(AT_FDCWD, acl.c_str(), times, 0), 0);
  Run(agent_.get(), state, 1);
  EXPECT_EQ(g_aclReads.load(), 2);
  SchedulerState on_main;
  ASSERT_TRUE(kovatest::WriteFile(acl, "three"));
  Run(main_.get(), on_main, 3);
  EXPECT_EQ(g_aclReads.load(), 2) << "the main port reads its users file itself";
}

TEST_F(Ticks, SelfCheckRebindsASilentPortOnMultiplesOfTen) {
  int pair[2];
  // One end of the pair plays the listening socket, and the other lets the test see what the
  // scheduler does to it. Nothing accepts connections on 49410, so the self-check finds the port
  // silent.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  agent_->Socket = pair[0];
  agent_->Flags = OPTION_SLEEP_MODE_CHECK;
  agent_.parameters->PreferredPort = 49410;  // no take-over in this test
  SchedulerState state;
  // With the counter at 1, nine ticks fall on 1 to 9 and must not check; the next falls on 10 and
  // must.
  state.Tick = 1;
  Run(agent_.get(), state, 9);
  EXPECT_EQ(agent_->Flags.load() & (WS_NOT_LISTENING | WS_RECONFIGURING), 0u);
  Run(agent_.get(), state, 1);  // tick 10
  EXPECT_EQ(agent_->Flags.load() & (WS_NOT_LISTENING | WS_RECONFIGURING), WS_NOT_LISTENING | WS_RECONFIGURING);
  EXPECT_EQ(agent_->Flags.load() & WS_RECONFIGURE_REQUESTED, 0u) << "carried out in the same tick";
  char byte;
  // A result of 0 is end of stream, so the scheduler shut the socket down. The descriptor still
  // belongs to the test, which closes it below.
  EXPECT_EQ(recv(pair[1], &byte, 1, 0), 0) << "the listening socket was woken";
  close(pair[0]);
  close(pair[1]);

  HeldPort listening(49411);
  kovatest::TestInstance answers(dir_.path(), "answers", 49411, 3);
  answers->WBEMPort = 2301;
  answers->Socket = listening.fd();
  answers->Flags = OPTION_SLEEP_MODE_CHECK;
  answers->Registered = 1;
  SchedulerState other;
  Run(answers.get(), other, 1);
  EXPECT_EQ(answers->Flags.load() & WS_NOT_LISTENING, 0u) << "a port that answers is left alone";
}

// One start-up set-up and whether the agent should move to 2301. The first two rows move, one
// because it prefers 2301 and one because StartupMainPortFirst outweighs a preference for 49450.
// The other four each take away one condition.
struct TakeOverCase {
  const char *what;
  uint32_t flags;      // StartupParameters
  uint16_t pref;
  uint32_t state;      // WorkingSet flags
  bool main_held;
  bool moves;
};

class TakeOver : public Ticks, public ::testing::WithParamInterface<TakeOverCase> {};

TEST_P(TakeOver, OnlyAnAgentWhoseChoiceReachesTheFreeMainPort) {
  const TakeOverCase &c = GetParam();
  // The agent's own port has to answer before a take-over is considered, so it is held in all
  // rows. The main port is held just where the row says so.
  HeldPort own(49410);
  ASSERT_NE(own.fd(), -1);
  std::unique_ptr<HeldPort> main_port;
  if (c.main_held) main_port = std::make_unique<HeldPort>(2301);
  agent_.parameters->Flags = c.flags;
  agent_.parameters->PreferredPort = c.pref;
  agent_->Flags = c.state;
  SchedulerState state;
  SchedulerTick(agent_.get(), &state);
  if (c.moves) {
    // Port carries the new number together with the PORT_REBIND request, and the old number is
    // kept in PreviousPort.
    EXPECT_EQ(agent_->Port.load(), PORT_REBIND | 2301u) << c.what;
    EXPECT_EQ(agent_->PreviousPort, 49410) << c.what;
    EXPECT_NE(agent_->Flags.load() & WS_RECONFIGURING, 0u) << c.what;
  } else {
    // The mask strips the request bits, so the number is compared alone.
    EXPECT_EQ(agent_->Port.load() & PORT_NUMBER_MASK, 49410u) << c.what;
    EXPECT_EQ(agent_->Port.load() & PORT_RESELECT, 0u) << c.what;
  }
}

// Test names may not contain spaces, so the cases are named by index, Case0 to Case5, and the
// readable text goes into the failure message.
INSTANTIATE_TEST_SUITE_P(
    Table, TakeOver,
    ::testing::Values(TakeOverCase{"free main port", 0, 2301, 0, false, true},
                      TakeOverCase{"main port first", StartupMainPortFirst, 49450, 0, false, true},
                      TakeOverCase{"main port held", 0, 2301, 0, true, false},
                      TakeOverCase{"stand-alone", StartupStandalone, 2301, 0, false, false},
                      TakeOverCase{"reconfiguring", 0, 2301, WS_RECONFIGURING, false, false},
                      TakeOverCase{"choice cannot reach 2301", 0, 0, 0, false, false}),
    [](const ::testing::TestParamInfo<TakeOverCase> &info) { return "Case" + std::to_string(info.index); });

TEST_F(Ticks, TakeOverNeedsTheOwnPortToAnswer) {
  SchedulerState state;
  SchedulerTick(agent_.get(), &state);  // nothing listens on 49410
  EXPECT_EQ(agent_->Port.load(), 49410u);
}

TEST_F(Ticks, RegistrationUntilTheMainAnswers200) {
  // Preferring its own port keeps the agent from moving, so registration is the one thing that
  // sends a request here.
  agent_.parameters->PreferredPort = 49410;
  agent_->Registered = 0;
  SchedulerState state;
  Run(agent_.get(), state, 1);
  EXPECT_EQ(Urls(), std::vector<std::string>{"http://127.0.0.1:2301/Proxy/Registration"});
  EXPECT_EQ(g_flagsAtSend & WS_REGISTRATION_WANTED, 0u) << "cleared before sending";
  EXPECT_EQ(agent_->Registered.load(), 0) << "no connection";
  // Each failed tick is followed by a new attempt on the next: no connection, then 404, then 200
  // make three URLs. After the 200 two more ticks add none.
  g_answer = 404;
  Run(agent_.get(), state, 1);
  EXPECT_EQ(Urls().size(), 2u);
  EXPECT_EQ(agent_->Registered.load(), 0);
  g_answer = 200;
  Run(agent_.get(), state, 1);
  EXPECT_EQ(agent_->Registered.load(), 1);
  Run(agent_.get(), state, 2);
  EXPECT_EQ(Urls().size(), 3u);

  agent_.parameters->Flags = StartupStandalone;
  agent_->Registered = 0;
  Run(agent_.get(), state, 2);
  EXPECT_EQ(Urls().size(), 3u) << "a stand-alone agent registers nowhere";
}

TEST_F(Ticks, DefaultClientHookLeavesTheInstanceUnregistered) {
  // The four client hooks go back as a set, since the fake accessors would read a FakeClient where
  // there is none.
  TnxKovaServerHooks.ClientGetUrl = kDefaultServerHooks.ClientGetUrl;
  TnxKovaServerHooks.ClientState = kDefaultServerHooks.ClientState;
  TnxKovaServerHooks.ClientStatus = kDefaultServerHooks.ClientStatus;
  TnxKovaServerHooks.ClientUserObject = kDefaultServerHooks.ClientUserObject;
  agent_.parameters->PreferredPort = 49410;
  agent_->Registered = 0;
  SchedulerState state;
  Run(agent_.get(), state, 2);
  EXPECT_EQ(agent_->Registered.load(), 0);
}

TEST_F(Ticks, CacheCleanUpOnItsInterval) {
  // One minute becomes an interval of 60 seconds. In 121 ticks that gives three clean-ups, on the
  // first tick and after each further 60, and each is passed the age of 60.
  TnxKovaOptionValues.UserExpirationMinutes = 1;
  SchedulerState state;
  Run(main_.get(), state, 121);
  EXPECT_EQ(g_cleanUps, (std::vector<long>{60, 60, 60}));
  TnxKovaOptionValues.UserExpirationMinutes = 0;
  // Both options must be 0 for the interval to be 0, because the days count when the minutes are
  // 0.
  TnxKovaOptionValues.UserExpirationDays = 0;
  g_cleanUps.clear();
  SchedulerState none;
  Run(main_.get(), none, 2);
  EXPECT_TRUE(g_cleanUps.empty()) << "an interval of 0 cleans nothing";
}

TEST_F(Ticks, FreePoolsGoAfterTenSecondsUnderLoadOrWhenAsked) {
  const time_t start = time(nullptr);
  MemoryRoot root = main_->MemoryRoot;
  // Makes five separate groups, each with one 64-byte block, and clears them at time start. The
  // clock is then moved 11 seconds on, so the free pools are just past the ten-second limit
  // without any real waiting.
  auto make_free_pools = [&] {
    TnxKovaSetPoolClock(start);
    for (int i = 0; i < 5; ++i) {
      PoolGroup group = kNewGroup;
      ASSERT_NE(TnxKovaCallocMemory(&root, &group, 1, 64, "test", __LINE__), nullptr);
      TnxKovaClearPool(root, group, "test", __LINE__);
    }
    TnxKovaSetPoolClock(start + 11);
  };
  make_free_pools();
  const int pools = TnxKovaPoolCount(root);
  SchedulerState state;
  Run(main_.get(), state, 1);
  EXPECT_EQ(TnxKovaPoolCount(root), pools) << "younger than ReleaseFreeMemoryMinutes";
  // With 31 active requests the same pools that survived the previous tick are now released, so
  // the load alone makes the difference.
  main_->ActiveRequestCount = 31;
  Run(main_.get(), state, 1);
  EXPECT_LT(TnxKovaPoolCount(root), pools);
  main_->ActiveRequestCount = 0;

  make_free_pools();
  const int again = TnxKovaPoolCount(root);
  // The load is back at 0, so this flag is the only reason to release. The tick must also clear
  // it, or each later tick would release again.
  main_->Flags |= WS_RELEASE_MEMORY;
  Run(main_.get(), state, 1);
  EXPECT_LT(TnxKovaPoolCount(root), again);
  EXPECT_EQ(main_->Flags.load() & WS_RELEASE_MEMORY, 0u);
}

}  // namespace
