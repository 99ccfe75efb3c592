// The demo host as a user runs it: clients connect, its sample extension answers
// curl, SIGTERM and SIGINT shut it down with exit 0, bad options exit 2, and a port
// held by someone else exits 1.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_ini.h"
#include "host_process.h"
#include "loopback.h"
#include "test_env.h"

namespace {

using kovatest::Connects;
using kovatest::HeldPort;
using kovatest::WaitUntilListening;
using kovatest::Host;

Host Spawn(const std::vector<std::string> &options) { return kovatest::Spawn(KOVAHOST_PATH, options); }
using kovatest::Finish;

class KovahostTest : public kovatest::HermeticTest {};

class KovahostSignal : public KovahostTest, public ::testing::WithParamInterface<int> {};

TEST_P(KovahostSignal, ClientConnectsAndTheSignalShutsItDown) {
  Host host = Spawn({"--base", dir_ / "base", "--extension-base", dir_ / "agent"});
  ASSERT_GT(host.pid, 0);
  ASSERT_TRUE(WaitUntilListening(2301));
  kill(host.pid, GetParam());
  EXPECT_EQ(Finish(host), 0);
  EXPECT_FALSE(Connects(2301));
  EXPECT_TRUE(kovatest::FileExists(dir_ / "base/cache"));
}

INSTANTIATE_TEST_SUITE_P(Signals, KovahostSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// True once the host's main thread blocks SIGINT and SIGTERM, which it does before
// start-up begins.
bool WaitUntilSignalsBlocked(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const unsigned long wanted = (1ul << (SIGINT - 1)) | (1ul << (SIGTERM - 1));
  for (int i = 0; i < 500; ++i) {
    std::string status = kovatest::ReadFile(path);
    const size_t at = status.find("SigBlk:");
    if (at != std::string::npos && (std::stoul(status.substr(at + 7), nullptr, 16) & wanted) == wanted) return true;
    usleep(10 * 1000);
  }
  return false;
}

TEST_F(KovahostTest, SignalsDuringStartUpTakeEffectOnceItReturns) {
  // Start-up waits five seconds for the process's first instance: the signals come
  // inside that wait.
  Host host = Spawn({"--base", dir_ / "base"});
  ASSERT_GT(host.pid, 0);
  ASSERT_TRUE(WaitUntilSignalsBlocked(host.pid));
  kill(host.pid, SIGTERM);
  EXPECT_EQ(Finish(host), 0);
  EXPECT_FALSE(Connects(2301));

  // A second signal ends the process with 128 and its number.
  host = Spawn({"--base", dir_ / "base"});
  ASSERT_GT(host.pid, 0);
  ASSERT_TRUE(WaitUntilSignalsBlocked(host.pid));
  kill(host.pid, SIGTERM);
  kill(host.pid, SIGINT);
  const int code = Finish(host);
  EXPECT_TRUE(code == 128 + SIGINT || code == 128 + SIGTERM) << code;
}

// Fetched over TLS: on plain 2301 a browser on this machine is sent to 2381.
TEST_F(KovahostTest, SampleExtensionAnswersCurl) {
  if (!kovatest::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  ASSERT_TRUE(kovatest::WriteAnonymousAgentIni(dir_ / "agent"));
  Host host = Spawn({"--base", dir_ / "base", "--extension-base", dir_ / "agent"});
  ASSERT_GT(host.pid, 0);
  ASSERT_TRUE(WaitUntilListening(2381));
  // The port answers during start-up; the extension is registered once it returned.
  kovatest::ProgramResult page;
  for (int attempt = 0; attempt < 50; ++attempt) {
    page = kovatest::RunProgram({"curl", "-s", "-i", "-k", "--max-time", "60", "https://127.0.0.1:2381/kovahost"});
    if (page.out.compare(0, 15, "HTTP/1.0 200 Ok") == 0) break;
    usleep(100 * 1000);
  }
  kill(host.pid, SIGTERM);
  EXPECT_EQ(Finish(host), 0);
  ASSERT_EQ(page.exit_code, 0) << page.err;
  EXPECT_EQ(page.out.compare(0, 17, "HTTP/1.0 200 Ok\r\n"), 0) << page.out;
  EXPECT_NE(page.out.find("\r\nContent-type: text/html\r\nContent-length: "), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("<h1>kovahost</h1>"), std::string::npos) << page.out;
}

// Files under the extension base are served by the built-in "/" record, which has no
// procedure of its own until the proxy extension is in.
TEST_F(KovahostTest, ExtensionBaseFilesAreServedThroughTheRootRecord) {
  if (!kovatest::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "agent/index.htm", "<p>agent index</p>"));
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "agent/hello.frm", "hello from <!.StringSystemName>"));
  ASSERT_TRUE(kovatest::WriteAnonymousAgentIni(dir_ / "agent"));
  Host host = Spawn({"--base", dir_ / "base", "--extension-base", dir_ / "agent"});
  ASSERT_GT(host.pid, 0);
  ASSERT_TRUE(WaitUntilListening(2381));
  kovatest::ProgramResult page;
  for (int attempt = 0; attempt < 50; ++attempt) {
    page = kovatest::RunProgram({"curl", "-s", "-i", "-k", "--max-time", "60", "https://127.0.0.1:2381/index.htm"});
    if (page.out.compare(0, 15, "HTTP/1.0 200 Ok") == 0) break;
    usleep(100 * 1000);
  }
  const kovatest::ProgramResult missing =
      kovatest::RunProgram({"curl", "-s", "-i", "-k", "--max-time", "60", "https://127.0.0.1:2381/none.htm"});
  const kovatest::ProgramResult rendered =
      kovatest::RunProgram({"curl", "-s", "-i", "-k", "--max-time", "60", "https://127.0.0.1:2381/hello.htm"});
  kill(host.pid, SIGTERM);
  EXPECT_EQ(Finish(host), 0);
  EXPECT_EQ(page.out.compare(0, 17, "HTTP/1.0 200 Ok\r\n"), 0) << page.out;
  EXPECT_NE(page.out.find("\r\n\r\n<p>agent index</p>"), std::string::npos) << page.out;
  // The shared library's start-up installs the page engine: the 404 is the rendered
  // built-in page, and a .htm page with a .frm template is rendered.
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  std::string computer(name, strcspn(name, "."));
  if (computer.size() > 63) computer.resize(63);
  EXPECT_EQ(missing.out.compare(0, 12, "HTTP/1.0 404"), 0) << missing.out;
  EXPECT_NE(missing.out.find("<b>" + computer + "</b>"), std::string::npos) << missing.out;
  EXPECT_EQ(missing.out.find("<!."), std::string::npos) << missing.out;
  EXPECT_EQ(missing.out.find("<!="), std::string::npos) << missing.out;
  EXPECT_NE(rendered.out.find("\r\n\r\nhello from " + computer), std::string::npos) << rendered.out;
}

TEST_F(KovahostTest, PortOptionIsTheFirstChoice) {
  Host host = Spawn({"--base", dir_ / "base", "--port", "8080", "--name", "demo"});
  ASSERT_TRUE(WaitUntilListening(8080));
  EXPECT_FALSE(Connects(2301));
  kill(host.pid, SIGTERM);
  EXPECT_EQ(Finish(host), 0);
}

TEST_F(KovahostTest, BadOptionsPrintTheUsageAndExitTwo) {
  const std::string long_name(300, 'n');
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},          {"--port", "0"},         {"--port", "65536"}, {"--port", "80x"},
      {"--port"},           {"--name", ""},          {"--name", long_name}, {"--base", "/" + long_name},
      {"--debug", long_name}, {"--standalone=1"},    {"extra"},
      {"--address", "300.1.1.1"}, {"--address", "host"}, {"--host-name", ""}, {"--host-name", long_name},
  };
  for (const auto &options : cases) {
    std::string errors;
    EXPECT_EQ(Finish(Spawn(options), &errors), 2) << options[0];
    EXPECT_NE(errors.find("usage: kovahost"), std::string::npos) << options[0];
  }
}

TEST_F(KovahostTest, HeldPortsExitOneWithTheSocketError) {
  std::vector<std::unique_ptr<HeldPort>> held;
  auto hold = [&](int port) {
    held.push_back(std::make_unique<HeldPort>(port));
    ASSERT_GE(held.back()->fd(), 0) << port;
  };
  hold(2301);
  for (int port = 49400; port <= 49500; ++port) hold(port);
  std::string errors;
  EXPECT_EQ(Finish(Spawn({"--base", dir_ / "base"}), &errors), 1);
  EXPECT_NE(errors.find("kovahost: start-up failed: result 10048 (address in use)"), std::string::npos) << errors;
}

}  // namespace
