// Several instances on one computer, each a kovahost process in the test's namespace:
// the first takes the main port, the next ones the agent range, a stand-alone agent
// its own range; when the main instance stops, an agent takes the main port and its
// TLS port over and records it. Scripted peers (tests/support/fake_peer.py) play a
// main instance of another version, a same-name instance, a hung peer and an orphan.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_peer.h"
#include "loopback.h"
#include "server/config_file.h"
#include "test_env.h"

namespace {

using kovatest::Connects;
using kovatest::Peer;
using kovatest::StartPeer;

struct Host {
  pid_t pid = -1;
  int out = -1;
  std::string text;
};

Host Spawn(const std::vector<std::string> &options) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(ends[1], 1);
    std::vector<char *> argv{const_cast<char *>(KOVAHOST_PATH)};
    for (const std::string &o : options) argv.push_back(const_cast<char *>(o.c_str()));
    argv.push_back(nullptr);
    execv(KOVAHOST_PATH, argv.data());
    _exit(127);
  }
  close(ends[1]);
  fcntl(ends[0], F_SETFL, O_NONBLOCK);
  return {pid, ends[0], ""};
}

// Polls the host's standard output for its start line, at most seconds long.
bool WaitForStart(Host &host, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    char buffer[256];
    const ssize_t n = read(host.out, buffer, sizeof buffer);
    if (n > 0) host.text.append(buffer, size_t(n));
    if (host.text.find(" running on ") != std::string::npos) return true;
    if (n == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int Stop(Host &host) {
  if (host.pid <= 0) return -1;
  kill(host.pid, SIGTERM);
  int status = 0;
  waitpid(host.pid, &status, 0);
  close(host.out);
  host.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The exit code of a host that ends by itself.
int Wait(Host &host) {
  int status = 0;
  waitpid(host.pid, &status, 0);
  close(host.out);
  host.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

template <typename F>
bool Within(int seconds, F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

class Instances : public kovatest::HermeticTest {
 protected:
  void TearDown() override {
    for (Host *h : {&main_, &agent_, &standalone_}) Stop(*h);
  }
  std::vector<std::string> Options(const char *name) {
    return {"--base", dir_ / "base", "--extension-base", dir_ / "agent", "--name", name};
  }
  uint32_t RecordedPort(const char *name) {
    const std::string bytes = kovatest::ReadFile(dir_ / "base/TNXKOVD.CFG");
    ConfigurationView view = ParseConfiguration(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    for (const ConfigurationRecordView &r : view.Records)
      if (strcmp(r.Name, name) == 0) return r.Port;
    return 0xFFFFFFFF;
  }
  bool TlsHandshake() {
    kovatest::WriteFile(dir_ / "hello.py",
                        "import socket, ssl\n"
                        "c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
                        "c.check_hostname = False\n"
                        "c.verify_mode = ssl.CERT_NONE\n"
                        "s = c.wrap_socket(socket.create_connection(('127.0.0.1', 2381), timeout=10))\n"
                        "print(s.version())\n");
    kovatest::ProgramResult r = kovatest::RunProgram({"python3", dir_ / "hello.py"}, "", 20);
    return r.exit_code == 0 && r.out.find("TLS") != std::string::npos;
  }
  Host main_, agent_, standalone_;
};

TEST_F(Instances, MainAgentAndStandAloneShareTheComputerAndAnAgentTakesOverTheMainPort) {
  main_ = Spawn(Options("first"));
  ASSERT_TRUE(WaitForStart(main_)) << main_.text;
  EXPECT_TRUE(Connects(2301));
  agent_ = Spawn(Options("second"));
  ASSERT_TRUE(WaitForStart(agent_)) << agent_.text;
  EXPECT_TRUE(Connects(49400));
  std::vector<std::string> alone = Options("alone");
  alone.push_back("--standalone");
  standalone_ = Spawn(alone);
  ASSERT_TRUE(WaitForStart(standalone_)) << standalone_.text;
  EXPECT_TRUE(Connects(49501));
  EXPECT_FALSE(Connects(49401));
  EXPECT_EQ(RecordedPort("first"), 2301u);
  EXPECT_EQ(RecordedPort("second"), 49400u);
  EXPECT_EQ(RecordedPort("alone"), 49501u);

  EXPECT_EQ(Stop(main_), 0);
  // A tick sees the free main port, the rebind follows; a few ticks at most.
  EXPECT_TRUE(Within(10, [] { return Connects(2301); }));
  EXPECT_TRUE(Within(10, [] { return !Connects(49400); }));
  EXPECT_TRUE(Within(10, [&] { return TlsHandshake(); }));
  EXPECT_EQ(RecordedPort("second"), 2301u);
  EXPECT_TRUE(Connects(49501)) << "the stand-alone agent stays where it is";
  EXPECT_EQ(RecordedPort("alone"), 49501u);
}

TEST_F(Instances, RestartedAgentGetsItsRecordedPortBack) {
  main_ = Spawn(Options("first"));
  ASSERT_TRUE(WaitForStart(main_)) << main_.text;
  std::vector<std::string> options = Options("second");
  options.insert(options.end(), {"--port", "49403", "--port-range", "49400-49500"});
  agent_ = Spawn(options);
  ASSERT_TRUE(WaitForStart(agent_)) << agent_.text;
  EXPECT_TRUE(Connects(49403));
  EXPECT_EQ(Stop(agent_), 0);
  EXPECT_EQ(RecordedPort("second"), 49403u);
  // Started without its port options: the record gives the port back.
  agent_ = Spawn(Options("second"));
  ASSERT_TRUE(WaitForStart(agent_)) << agent_.text;
  EXPECT_TRUE(Connects(49403));
  EXPECT_FALSE(Connects(49400));
}

TEST_F(Instances, SecondInstanceOfANameThatAnswersOnItsRecordedPortGivesFive) {
  std::vector<std::string> options = Options("second");
  options.insert(options.end(), {"--port", "49403", "--port-range", "49400-49500"});
  agent_ = Spawn(options);
  ASSERT_TRUE(WaitForStart(agent_)) << agent_.text;
  ASSERT_EQ(Stop(agent_), 0);
  ASSERT_EQ(RecordedPort("second"), 49403u);
  Peer same;
  ASSERT_TRUE(StartPeer(same, FAKE_PEER_PATH, dir_.path(), 49403, {"--status", "/Proxy/Verify=200"}));
  agent_ = Spawn(Options("second"));
  EXPECT_EQ(Wait(agent_), 1);
  EXPECT_FALSE(same.Targets("/Proxy/Verify?Name=second").empty());
  EXPECT_FALSE(Connects(2301));
  EXPECT_FALSE(Connects(49400));
  EXPECT_EQ(RecordedPort("second"), 49403u);
}

TEST_F(Instances, OlderOrEqualMainAnswering400KeepsTheAgentInItsRange) {
  Peer main;
  ASSERT_TRUE(StartPeer(main, FAKE_PEER_PATH, dir_.path(), 2301, {"--status", "/Proxy/Reconnect=400"}));
  agent_ = Spawn(Options("fresh"));
  ASSERT_TRUE(WaitForStart(agent_)) << agent_.text;
  // No retries of 2301 (five, a second apart) after the refusal.
  EXPECT_LT(kovatest::MonotonicSeconds() - main.FirstTime("/Proxy/Reconnect"), 4.0);
  EXPECT_TRUE(Connects(49400));
  EXPECT_EQ(main.Targets("/Proxy/Reconnect"), std::vector<std::string>{"/Proxy/Reconnect?Version=5.94.0.1"});
  EXPECT_EQ(RecordedPort("fresh"), 49400u);
  EXPECT_EQ(Stop(agent_), 0);

  // A recorded port that is free is bound again; one held by somebody else is left.
  std::vector<std::string> options = Options("recorded");
  options.insert(options.end(), {"--port", "49403", "--port-range", "49400-49500"});
  agent_ = Spawn(options);
  ASSERT_TRUE(WaitForStart(agent_)) << agent_.text;
  ASSERT_EQ(Stop(agent_), 0);
  agent_ = Spawn(Options("recorded"));
  ASSERT_TRUE(WaitForStart(agent_)) << agent_.text;
  EXPECT_TRUE(Connects(49403));
  EXPECT_EQ(Stop(agent_), 0);
  kovatest::HeldPort foreign(49403);
  agent_ = Spawn(Options("recorded"));
  ASSERT_TRUE(WaitForStart(agent_)) << agent_.text;
  EXPECT_TRUE(Connects(49404));
  EXPECT_EQ(RecordedPort("recorded"), 49404u);
}

TEST_F(Instances, OlderMainAnswering200GivesUpTheMainPortAndTheAgentTakesIt) {
  Peer main;
  ASSERT_TRUE(StartPeer(main, FAKE_PEER_PATH, dir_.path(), 2301, {"--status", "/Proxy/Reconnect=200"}));
  agent_ = Spawn(Options("newer"));
  // The older main gives 2301 up a moment after its answer.
  ASSERT_TRUE(Within(30, [&] { return !main.Targets("/Proxy/Reconnect").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  kill(main.pid, SIGUSR1);
  ASSERT_TRUE(WaitForStart(agent_)) << agent_.text;
  EXPECT_TRUE(Connects(2301));
  EXPECT_EQ(RecordedPort("newer"), 2301u);
  EXPECT_FALSE(Connects(49400));
}

TEST_F(Instances, PeerThatNeverAnswersCostsOnlyTheWaitLimit) {
  Peer hung;
  ASSERT_TRUE(StartPeer(hung, FAKE_PEER_PATH, dir_.path(), 2301, {"--hang"}));
  agent_ = Spawn(Options("patient"));
  // 5 s first-start wait, then at most 2 s to connect and 10 s without data.
  ASSERT_TRUE(WaitForStart(agent_, 25)) << agent_.text;
  EXPECT_TRUE(Connects(49400));
  EXPECT_FALSE(hung.Targets("accepted").empty());
}

TEST_F(Instances, MainAsksAnOrphanToReconnectOnceAfterItsTlsListenerStarted) {
  Peer orphan;
  ASSERT_TRUE(StartPeer(orphan, FAKE_PEER_PATH, dir_.path(), 49405, {}));
  main_ = Spawn(Options("main"));
  ASSERT_TRUE(WaitForStart(main_)) << main_.text;
  EXPECT_TRUE(Within(20, [&] { return !orphan.Targets("/Proxy/Reconnect").empty(); }));
  // The scan runs once; a few more ticks bring no second request.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(orphan.Targets("/Proxy/Reconnect"), std::vector<std::string>{"/Proxy/Reconnect"});
}

}  // namespace
