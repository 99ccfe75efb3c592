// Instances started and stopped in this process: the base directories and extension
// file, defaults and overrides, retries, several instances, waiting and signalling,
// shutdown, uninstall marks, archives, stack size and the unload block.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/foundation.h"
#include "server/server.h"
#include "loopback.h"
#include "test_env.h"

namespace {

// Whole server instances run inside the test process, and the tests check what they leave in the
// working set, on disk and on the loopback ports. A test fills a record with Parameters, passes it
// to KOVAStartupHTTPServer, inspects the WorkingSet it gets back and ends it with
// KOVAShutdownHTTPServer; where the start must fail there is nothing to shut down. The fixture
// puts recorders in place of the startup sleeper and the withdrawal hook, so waits and withdrawals
// collect in globals that SetUp empties. Tests of failed starts also count descriptors, threads or
// memory roots before and after, to show that nothing was left behind.
std::mutex g_waits_mutex;
std::vector<unsigned> g_waits;
// Notes the wait and returns at once, so five attempts with 5000 and 1000 ms waits take no real
// time and a test can compare the whole sequence.
void RecordWait(unsigned milliseconds) {
  std::lock_guard<std::mutex> hold(g_waits_mutex);
  g_waits.push_back(milliseconds);
}

// There is no lock here, unlike g_waits, so the tests read the list only after the uninstall or
// shutdown call under test has returned.
std::vector<std::string> g_withdrawn;
void RecordWithdrawal(WorkingSet *, const char *name) { g_withdrawn.push_back(name); }

using kovatest::Connects;
using kovatest::HeldPort;

// The result includes "." and ".." and, for /proc/self/fd, the descriptor that opendir itself
// holds. These extras are the same in each call, so use the result for before-and-after
// comparison, not as an absolute count. A directory that cannot be opened gives 0.
int CountEntries(const char *directory) {
  int count = 0;
  if (DIR *d = opendir(directory)) {
    while (readdir(d)) ++count;
    closedir(d);
  }
  return count;
}

// Counting starts at 1, so root 0 is left out of the comparison.
int RootsInUse() {
  int count = 0;
  for (int root = 1; root < kMemoryRootCount; ++root) count += TnxKovaIsRootInUse(root) ? 1 : 0;
  return count;
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. A failed
// stat gives 0, so a missing directory fails a comparison with 0700 or 0755 instead of passing
// unnoticed.
mode_t ModeOf(const std::string &path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// The sleeper, the thread starter and the hook table belong to the whole process. Whatever a test
// changes in them has to be put back in TearDown, or it carries over into the next test.
class LifecycleTest : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(g_waits_mutex);
      g_waits.clear();
    }
    g_withdrawn.clear();
    TnxKovaSetStartupSleeper(RecordWait);
    TnxKovaServerHooks.WithdrawRecord = RecordWithdrawal;
  }
  // Runs even when an ASSERT ends the test body early. Assigning the whole default table also
  // undoes hooks that a single test set for itself, such as StartScheduler.
  void TearDown() override {
    TnxKovaSetStartupSleeper(nullptr);
    TnxKovaSetListenerThreadStarter(nullptr);
    TnxKovaServerHooks = kDefaultServerHooks;
  }

  // Zeroing the record first leaves flags, ports and overrides at 0, and the tests that expect the
  // default ports rely on that. ExtensionBase ends in a slash here, which the first test expects
  // to find stripped in the working set.
  StartupParameters Parameters(const std::string &name = "agent", const std::string &base_name = "base") {
    StartupParameters p;
    std::memset(&p, 0, sizeof p);
    p.Size = KOVA_STARTUP_PARAMETERS_SIZE;
    std::strcpy(p.KOVAName, name.c_str());
    std::strcpy(p.WBEMDirectory, (dir_ / base_name).c_str());
    std::strcpy(p.ExtensionBase, (dir_ / "agent/").c_str());
    return p;
  }

  // Returns a copy taken under the lock, so the comparison in the test needs no lock of its own.
  std::vector<unsigned> Waits() {
    std::lock_guard<std::mutex> hold(g_waits_mutex);
    return g_waits;
  }
};

TEST_F(LifecycleTest, StartupBuildsTheBaseAndShutdownFreesThePort) {
  // With the mask at 0 the modes on disk are exactly those passed to mkdir. Under a mask of 077,
  // for example, a directory requested as 0777 would pass for 0700.
  const mode_t old_mask = umask(0);
  // These two directories exist beforehand with 0755, so they can be told apart from the four that
  // startup creates with 0700.
  ASSERT_EQ(mkdir((dir_ / "base").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ / "base/ini").c_str(), 0755), 0);
  StartupParameters p = Parameters();
  // The base path now ends in two slashes, and the working set is expected to hold it without
  // them. The copy on the next line is taken afterwards, so the memcmp also covers these slashes.
  std::strcat(p.WBEMDirectory, "//");
  const StartupParameters before = p;
  WorkingSet *ws = nullptr;
  ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws), 0);
  umask(old_mask);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0) << "the host's record is unchanged";

  const std::string base = dir_ / "base";
  EXPECT_STREQ(ws->Parameters->WBEMDirectory, base.c_str());
  EXPECT_STREQ(ws->Parameters->ExtensionBase, (dir_ / "agent").c_str());
  EXPECT_STREQ(ws->ClientCache, (base + "/cache").c_str());
  EXPECT_STREQ(ws->RequestLog, (base + "/log").c_str());
  EXPECT_EQ(ModeOf(base), 0755u) << "an existing directory keeps its mode";
  EXPECT_EQ(ModeOf(base + "/ini"), 0755u);
  for (const char *name : {"cache", "certs", "homepage", "log"})
    EXPECT_EQ(ModeOf(base + "/" + name), 0700u) << name;

  char digits[8];
  // The extension file takes its name from the configuration id: six base-32 digits between "EX"
  // and ".CFG".
  EncodeBase32(ws->ConfigurationId, digits, 6);
  EXPECT_NE(ws->ConfigurationId, 0u);
  EXPECT_TRUE(kovatest::FileExists(base + "/EX" + digits + ".CFG"));

  // The host passed 0 for all three ports, so these values are the defaults that startup filled
  // in.
  EXPECT_EQ(ws->Parameters->PreferredPort, 2301);
  EXPECT_EQ(ws->Parameters->PortRangeLow, 49400);
  EXPECT_EQ(ws->Parameters->PortRangeHigh, 49500);
  EXPECT_EQ(WorkingSetPort(ws), 2301);
  EXPECT_EQ(ws->Registered, 0);
  EXPECT_EQ(TnxKovaInstanceCount(), 1);
  EXPECT_EQ(Waits(), std::vector<unsigned>{5000});
  EXPECT_TRUE(Connects(2301));

  // Copied out before the shutdown, so that the check below need not read the record after its
  // root has been freed.
  const MemoryRoot root = ws->MemoryRoot;
  KOVAShutdownHTTPServer(ws);
  EXPECT_FALSE(Connects(2301));
  EXPECT_EQ(TnxKovaInstanceCount(), 0);
  EXPECT_FALSE(TnxKovaIsRootInUse(root)) << "the last instance frees its root";
  KOVAShutdownHTTPServer(ws);  // a second shutdown returns at once
}

TEST_F(LifecycleTest, NewBaseDirectoriesAre0700WhateverTheUmask) {
  const mode_t old_mask = umask(0);
  // Neither "new" nor "new/base" exists yet, so startup has to create more than one level. The
  // empty name in the list below stands for the base directory itself.
  StartupParameters p = Parameters("agent", "new/base");
  WorkingSet *ws = nullptr;
  ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws), 0);
  umask(old_mask);
  for (const char *name : {"", "/ini", "/cache", "/certs", "/homepage", "/log"})
    EXPECT_EQ(ModeOf(dir_ / "new/base" + name), 0700u) << name;
  KOVAShutdownHTTPServer(ws);
}

struct OverrideCase {
  uint32_t flags;
  std::string name_override;
  const char *address_override;
  bool expect_name_override;
  const char *expect_address;
};

TEST_F(LifecycleTest, OverridesApplyOnlyWithTheirFlag) {
  char computer[64] = "";
  OSGetComputerName(computer, sizeof computer);
  const std::string hundred(100, 'h');
  // The first row has both overrides filled in but no flag, so both are ignored. In the second an
  // empty name falls back to the computer name while the address still applies. In the fourth the
  // name has 100 characters: HostName keeps them all, SystemName the first 63, and the empty
  // address falls back to 127.0.0.1.
  const OverrideCase cases[] = {
      {0, "other", "127.0.0.2", false, "127.0.0.1"},
      {StartupAddressOverride, "", "127.0.0.2", false, "127.0.0.2"},
      {StartupAddressOverride, "other", "127.0.0.2", true, "127.0.0.2"},
      {StartupAddressOverride, hundred, "", true, "127.0.0.1"},
  };
  for (const OverrideCase &c : cases) {
    StartupParameters p = Parameters();
    p.Flags = c.flags;
    // Preferred port and range are all 2390, so no other port can be chosen. Each pass can use it
    // again because the shutdown at the end of the loop gives it back.
    p.PreferredPort = p.PortRangeLow = p.PortRangeHigh = 2390;
    std::strcpy(p.HostNameOverride, c.name_override.c_str());
    std::strcpy(p.HostAddressOverride, c.address_override);
    WorkingSet *ws = nullptr;
    ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws), 0) << c.name_override;
    if (c.expect_name_override) {
      EXPECT_EQ(std::string(ws->SystemName), c.name_override.substr(0, 63));
      EXPECT_EQ(std::string(ws->HostName), c.name_override);
    } else {
      EXPECT_STREQ(ws->SystemName, computer);
    }
    EXPECT_STREQ(ws->DeviceId, ws->SystemName);
    EXPECT_STREQ(KOVAGetSystemName(ws), ws->SystemName);
    in_addr address{ws->HostNetIp};
    EXPECT_STREQ(inet_ntoa(address), c.expect_address);
    KOVAShutdownHTTPServer(ws);
  }
}

TEST_F(LifecycleTest, UnterminatedNameIsReadTo259Characters) {
  StartupParameters p = Parameters();
  // Neither field has a terminator after this, so a plain string copy would run on into whatever
  // follows in the record. The lengths expected below show where the copies are cut: 259 for the
  // two full names and 63 for SystemName.
  std::memset(p.KOVAName, 'n', sizeof p.KOVAName);
  std::memset(p.HostNameOverride, 'o', sizeof p.HostNameOverride);
  p.Flags = StartupAddressOverride;
  WorkingSet *ws = nullptr;
  ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws), 0);
  EXPECT_EQ(std::strlen(ws->Parameters->KOVAName), 259u);
  EXPECT_EQ(std::strlen(ws->SystemName), 63u);
  EXPECT_EQ(std::strlen(ws->HostName), 259u);
  KOVAShutdownHTTPServer(ws);
}

TEST_F(LifecycleTest, HeldPortIsTriedFiveTimesAndLeavesNothingBehind) {
  HeldPort held(2391);
  ASSERT_GE(held.fd(), 0);
  StartupParameters p = Parameters();
  p.PreferredPort = p.PortRangeLow = p.PortRangeHigh = 2391;
  // Taken after HeldPort has opened its socket, so that descriptor is in both counts and does not
  // disturb the comparison.
  const int fds = CountEntries("/proc/self/fd");
  const int threads = CountEntries("/proc/self/task");
  const int roots = RootsInUse();
  // A non-null start value makes the check below mean something: the failing call itself has to
  // write null to the out parameter.
  WorkingSet *ws = reinterpret_cast<WorkingSet *>(&p);
  EXPECT_EQ(KOVAStartupHTTPServer(&p, &ws), 10048);
  EXPECT_EQ(ws, nullptr);
  // One wait of 5000 before the first attempt and one of 1000 before each of the other four make
  // five attempts.
  EXPECT_EQ(Waits(), (std::vector<unsigned>{5000, 1000, 1000, 1000, 1000}));
  EXPECT_EQ(TnxKovaInstanceCount(), 0);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(RootsInUse(), roots);
}

std::atomic<int> g_listener_starts{0};
// Refuses every thread with -1 but counts only those named KOVAConnection, so the counter gives
// the number of attempts that reached the listener.
intptr_t RefuseListenerThread(const char *name, void (*)(void *), unsigned, void *) {
  if (std::strcmp(name, "KOVAConnection") == 0) ++g_listener_starts;
  return -1;
}

TEST_F(LifecycleTest, ListenerThreadThatDoesNotStartFailsWithOneAndLeavesNothingBehind) {
  StartupParameters p = Parameters();
  p.PreferredPort = p.PortRangeLow = p.PortRangeHigh = 2393;
  const int fds = CountEntries("/proc/self/fd");
  const int threads = CountEntries("/proc/self/task");
  const int roots = RootsInUse();
  TnxKovaSetListenerThreadStarter(RefuseListenerThread);
  WorkingSet *ws = reinterpret_cast<WorkingSet *>(&p);
  EXPECT_EQ(KOVAStartupHTTPServer(&p, &ws), KOVA_STARTUP_NO_MEMORY);
  // Put back here and not left to TearDown, because the second start further down needs real
  // threads.
  TnxKovaSetListenerThreadStarter(nullptr);
  EXPECT_EQ(ws, nullptr);
  EXPECT_EQ(g_listener_starts.load(), 5) << "each attempt got as far as the listener";
  EXPECT_EQ(Waits(), (std::vector<unsigned>{5000, 1000, 1000, 1000, 1000}));
  EXPECT_EQ(TnxKovaInstanceCount(), 0);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(RootsInUse(), roots);
  EXPECT_FALSE(Connects(2393));
  {
    // The inner block closes this socket before the server is started again on the same port.
    HeldPort again(2393);
    EXPECT_GE(again.fd(), 0) << "the port was given back";
  }

  // With the real start the next call runs.
  ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws), 0);
  EXPECT_TRUE(Connects(2393));
  KOVAShutdownHTTPServer(ws);
}

TEST_F(LifecycleTest, FailedAttemptFreesItsRootWhileAnotherInstanceRuns) {
  StartupParameters first = Parameters("first");
  WorkingSet *running = nullptr;
  ASSERT_EQ(KOVAStartupHTTPServer(&first, &running), 0);
  HeldPort held(2392);
  StartupParameters p = Parameters("second");
  p.PreferredPort = p.PortRangeLow = p.PortRangeHigh = 2392;
  // The running instance's root is part of this count, so an equal count afterwards means that
  // only the failed attempts' roots were released.
  const int roots = RootsInUse();
  WorkingSet *ws = nullptr;
  EXPECT_EQ(KOVAStartupHTTPServer(&p, &ws), 10048);
  EXPECT_EQ(RootsInUse(), roots);
  EXPECT_EQ(TnxKovaInstanceCount(), 1);
  // The 5000 belongs to the first instance. The second starts without that wait and adds only the
  // four pauses between its five attempts.
  EXPECT_EQ(Waits(), (std::vector<unsigned>{5000, 1000, 1000, 1000, 1000}));
  EXPECT_TRUE(Connects(2301)) << "the running instance is untouched";
  KOVAShutdownHTTPServer(running);
}

TEST_F(LifecycleTest, SecondInstanceHasNoWaitAndTakesTheAgentRange) {
  // Without a scheduler the second stays on its agent port once the first is gone (a
  // scheduler takes the main port over, which the instances test shows).
  TnxKovaServerHooks.StartScheduler = [](WorkingSet *) { return 0; };
  StartupParameters a = Parameters("a", "base-a");
  StartupParameters b = Parameters("b", "base-b");
  WorkingSet *first = nullptr, *second = nullptr;
  ASSERT_EQ(KOVAStartupHTTPServer(&a, &first), 0);
  ASSERT_EQ(KOVAStartupHTTPServer(&b, &second), 0);
  EXPECT_EQ(WorkingSetPort(first), 2301);
  // The first instance holds 2301, so the second takes the lowest port of the agent range.
  EXPECT_EQ(WorkingSetPort(second), 49400);
  EXPECT_EQ(Waits(), std::vector<unsigned>{5000});
  EXPECT_EQ(TnxKovaInstanceCount(), 2);
  KOVAShutdownHTTPServer(first);
  EXPECT_TRUE(Connects(49400));
  KOVAShutdownHTTPServer(second);
  EXPECT_FALSE(Connects(49400));
  EXPECT_EQ(TnxKovaInstanceCount(), 0);
}

TEST_F(LifecycleTest, PlatformPortQuestionsReachTheServer) {
  StartupParameters p = Parameters("agent", "base");
  WorkingSet *ws = nullptr;
  ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws), 0);
  EXPECT_NE(OSIsPortBound(2301, ws), 0);
  EXPECT_NE(OSAreWeListening(2301, ws), 0);
  EXPECT_EQ(OSIsPortBound(2399, ws), 0);
  EXPECT_EQ(OSAreWeListening(2399, ws), 0);
  KOVAShutdownHTTPServer(ws);
}

TEST_F(LifecycleTest, UnwritableBaseGivesTwo) {
  // A regular file stands where a directory is needed. That makes directory creation fail for root
  // as well, which a test based on permissions would not.
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "file", "x"));
  StartupParameters p = Parameters("agent", "file/base");
  WorkingSet *ws = nullptr;
  EXPECT_EQ(KOVAStartupHTTPServer(&p, &ws), KOVA_STARTUP_BASE_NOT_WRITABLE);
  EXPECT_EQ(ws, nullptr);
  EXPECT_EQ(Waits().size(), 5u);
  EXPECT_EQ(TnxKovaInstanceCount(), 0);
}

TEST_F(LifecycleTest, BaseThatStripsToNothingIsRefused) {
  StartupParameters p = Parameters();
  // Once the trailing slashes are stripped no path is left. This is reported as bad parameters,
  // unlike the unwritable base in the test before.
  std::strcpy(p.WBEMDirectory, "//");
  WorkingSet *ws = nullptr;
  EXPECT_EQ(KOVAStartupHTTPServer(&p, &ws), KOVA_STARTUP_BAD_PARAMETERS);
  EXPECT_EQ(ws, nullptr);
  EXPECT_EQ(TnxKovaInstanceCount(), 0);
}

TEST_F(LifecycleTest, WaitEndsOnSignalAndOnShutdown) {
  StartupParameters p = Parameters();
  WorkingSet *ws = nullptr;
  ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws), 0);

  // A non-zero result means that this call set the signal, and 0 that one was already held or, as
  // at the end of this test, that the instance is shut down.
  EXPECT_NE(KOVASignalShutdown(ws), 0);
  EXPECT_EQ(KOVASignalShutdown(ws), 0) << "one signal is held, not counted";
  KOVAWaitForShutdown(ws);  // takes the held signal

  std::thread waiter([ws] { KOVAWaitForShutdown(ws); });
  // The held signal was taken above, so a call here gets through. It does not matter whether the
  // waiter has blocked yet, because the signal is kept until the wait takes it.
  while (KOVASignalShutdown(ws) == 0) {
  }
  waiter.join();

  // Two waiters blocked in the wait both return when another thread shuts down.
  std::thread w1([ws] { KOVAWaitForShutdown(ws); });
  std::thread w2([ws] { KOVAWaitForShutdown(ws); });
  // One held signal would release a single waiter, so shutdown has to let both go. A thread that
  // reaches the wait only after the shutdown must return too, which the call after the joins
  // checks on its own.
  KOVAShutdownHTTPServer(ws);
  w1.join();
  w2.join();
  KOVAWaitForShutdown(ws);  // after shutdown: at once
  EXPECT_EQ(KOVASignalShutdown(ws), 0);
}

TEST_F(LifecycleTest, ListenerAcceptsAndClosesConnections) {
  StartupParameters p = Parameters();
  WorkingSet *ws = nullptr;
  ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws), 0);
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(2301);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  char byte;
  // The client sends nothing, so this blocking read returns only when the server ends the
  // connection. A result of 0 is an orderly close; a reset would give -1.
  EXPECT_EQ(recv(s, &byte, 1, 0), 0) << "the connection is closed by the server";
  close(s);
  KOVAShutdownHTTPServer(ws);
}

TEST_F(LifecycleTest, UninstallMarks) {
  StartupParameters p = Parameters();
  WorkingSet *ws = nullptr;
  ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws), 0);
  // An ordinary instance answers 0 for a foreign name but sets no mark and withdraws nothing.
  EXPECT_EQ(KOVAUninstall(ws, "other-agent", 1), 0);
  EXPECT_EQ(ws->Flags & (WS_UNINSTALL | WS_DELETE_CACHE), 0u);
  EXPECT_TRUE(g_withdrawn.empty());
  EXPECT_EQ(KOVAUninstall(ws, "tarnexhttpserver", 1), 0);
  EXPECT_EQ(ws->Flags & (WS_UNINSTALL | WS_DELETE_CACHE), WS_UNINSTALL | WS_DELETE_CACHE);
  KOVAShutdownHTTPServer(ws);
  // The withdrawal comes with the shutdown, not with the uninstall call, and carries the
  // instance's own KOVAName instead of the name passed to KOVAUninstall.
  EXPECT_EQ(g_withdrawn, std::vector<std::string>{"agent"});

  g_withdrawn.clear();
  StartupParameters m = Parameters("maint");
  // In maintenance mode a foreign name is withdrawn during the call itself and marks only the
  // cache for deletion. A null name is what marks this instance for uninstall.
  m.Flags = StartupMaintenance;
  ASSERT_EQ(KOVAStartupHTTPServer(&m, &ws), 0);
  EXPECT_EQ(KOVAUninstall(ws, "other-agent", 1), 0);
  EXPECT_EQ(ws->Flags & (WS_UNINSTALL | WS_DELETE_CACHE), WS_DELETE_CACHE);
  EXPECT_EQ(g_withdrawn, std::vector<std::string>{"other-agent"});
  EXPECT_EQ(KOVAUninstall(ws, nullptr, 0), 0);
  EXPECT_EQ(ws->Flags & WS_UNINSTALL, WS_UNINSTALL);
  KOVAShutdownHTTPServer(ws);
}

int ArchiveCount(const WorkingSet *ws) {
  int count = 0;
  for (const ArchiveEntry *node = ws->Archives; node; node = node->Next) ++count;
  return count;
}

TEST_F(LifecycleTest, ArchivesAndStackSize) {
  StartupParameters p = Parameters();
  WorkingSet *ws = nullptr;
  ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws), 0);
  // Startup has already registered homepage.zip, so the counts below start from one.
  ASSERT_EQ(ArchiveCount(ws), 1);
  EXPECT_STREQ(ws->Archives->ArchiveFile, "homepage.zip");
  EXPECT_EQ(KOVARegisterArchive(ws, "/pages", "a.zip"), 0);
  // Path and file differ from the entry before only in case, so this counts as a duplicate and the
  // total stays at 2. The same path with b.zip is a new entry and makes 3.
  EXPECT_EQ(KOVARegisterArchive(ws, "/PAGES", "A.ZIP"), 0);
  EXPECT_EQ(ArchiveCount(ws), 2);
  EXPECT_EQ(KOVARegisterArchive(ws, "/pages", "b.zip"), 0);
  EXPECT_EQ(ArchiveCount(ws), 3);
  EXPECT_STREQ(ws->Archives->ArchiveFile, "b.zip") << "the newest is searched first";
  EXPECT_STREQ(ws->Archives->UrlPath, "/pages");

  EXPECT_EQ(KOVASetIsapiStackSize(ws, 65536), 0);
  EXPECT_EQ(ws->IsapiStackSize, 65536);
  EXPECT_EQ(KOVASetIsapiStackSize(ws, 65537), 0);
  EXPECT_EQ(ws->IsapiStackSize, 65537);
  // A size of 1000 is ignored, yet the call still returns 0, so a caller can tell only from the
  // field that the value was not taken.
  EXPECT_EQ(KOVASetIsapiStackSize(ws, 1000), 0);
  EXPECT_EQ(ws->IsapiStackSize, 65537);
  KOVAShutdownHTTPServer(ws);
}

TEST_F(LifecycleTest, UnloadBlockKeepsTheLastRoot) {
  // The block has to be in place before the shutdown, since the shutdown of the last instance
  // would otherwise free the root.
  EXPECT_EQ(KOVABlockUnload(), 1);
  StartupParameters p = Parameters();
  WorkingSet *ws = nullptr;
  ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws), 0);
  const MemoryRoot root = ws->MemoryRoot;
  KOVAShutdownHTTPServer(ws);
  EXPECT_TRUE(TnxKovaIsRootInUse(root));
  // Reading ws after its shutdown is valid here only because the block kept the root that holds
  // the record.
  EXPECT_STREQ(ws->Name, "TarnexHTTPServer") << "the record is still readable";
  KOVAAllowUnload();
  EXPECT_EQ(TnxKovaUnloadBlockCount(), 0);
  EXPECT_GT(SslLockCount(), 0) << "the TLS lock slots stay with a blocked unload";
  // Lifting the block does not release the TLS lock slots, so the test removes them itself and
  // leaves none for later tests.
  RemoveSslLocking();
}

}  // namespace
