// The options of a running demo host: the defaults in force without an ini file (pages
// need a login), the agent's file opening them, the generated files written at
// start-up, owner-only, and no ini file ever served.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_ini.h"
#include "host_process.h"
#include "loopback.h"
#include "test_env.h"

namespace {

// Starts the host on base and agent directories under the test's own directory, polls one page
// until it is served or redirected, then stops the host and checks what it answered. Each test
// writes its agent files before Start, because the options are loaded at start-up. SIGTERM is sent
// before the page checks, so a wrong page still leaves a stopped host, and Finish then has to give
// exit code 0. The generated files are read after that exit.
class KovahostOptions : public kovatest::HermeticTest {
 protected:
  kovatest::Host Start() {
    return kovatest::Spawn(KOVAHOST_PATH, {"--base", dir_ / "base", "--extension-base", dir_ / "agent"});
  }
  // The answer to url once the host's extension is registered (the page beside the
  // ini files answers something other than 404 then).
  static kovatest::ProgramResult Get(const std::string &path) {
    // The -k option makes curl accept the host's certificate without verification, and -i puts the
    // status line and headers in front of the body, which the tests compare from position 0.
    return kovatest::RunProgram({"curl", "-s", "-i", "-k", "--max-time", "60", "https://127.0.0.1:2381" + path});
  }
  static kovatest::ProgramResult WaitForPage(const std::string &path) {
    kovatest::ProgramResult page;
    for (int attempt = 0; attempt < 300; ++attempt) {
      page = Get(path);
      // Both 200 and 302 end the polling, since one test expects the page and the other the login
      // redirect. Empty output from a failed curl matches neither and is tried again.
      if (page.out.compare(0, 12, "HTTP/1.0 200") == 0 || page.out.compare(0, 12, "HTTP/1.0 302") == 0) break;
      usleep(100 * 1000);
    }
    // After 300 attempts, at least 30 seconds of sleeping, the last answer is returned as it is,
    // so the caller's check fails and prints it.
    return page;
  }
};

TEST_F(KovahostOptions, WithoutAnIniFilePagesNeedALogin) {
  if (!kovatest::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "agent/index.htm", "<p>agent index</p>"));
  kovatest::Host host = Start();
  ASSERT_GT(host.pid, 0);
  ASSERT_TRUE(kovatest::WaitUntilListening(2381));
  const kovatest::ProgramResult page = WaitForPage("/index.htm");
  kill(host.pid, SIGTERM);
  std::string errors;
  EXPECT_EQ(kovatest::Finish(host, &errors), 0) << errors;
  EXPECT_EQ(page.out.compare(0, 12, "HTTP/1.0 302"), 0) << page.out;
  // The redirect carries the requested path along in RedirectUrl.
  EXPECT_NE(page.out.find("\r\nLocation: /tnxlogin.htm?RedirectUrl=/index.htm"), std::string::npos) << page.out;
}

TEST_F(KovahostOptions, AgentFileOpensPagesAndNoIniFileIsServed) {
  if (!kovatest::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "agent/index.htm", "<p>agent index</p>"));
  // The word secret marks the content of both planted files, so a leak shows even in an answer
  // with another status.
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "agent/x.INI", "[KOVDConfiguration]\r\nsecret=1\r\n"));
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "agent/tnxkovdx.ini", "[KOVDConfiguration]\r\nsecret=1\r\n"));
  ASSERT_TRUE(kovatest::WriteAgentIni(dir_ / "agent", "AnonymousAccess=enabled\r\nTrustMode=trustbyname\r\n"));
  kovatest::Host host = Start();
  ASSERT_GT(host.pid, 0);
  ASSERT_TRUE(kovatest::WaitUntilListening(2381));
  const kovatest::ProgramResult page = WaitForPage("/index.htm");
  std::vector<kovatest::ProgramResult> ini;
  // These requests come after the page was awaited, so a 404 is not just an extension that is
  // still unregistered. The last path differs from the file x.INI in case only.
  for (const char *path : {"/tnxkovd.ini", "/tnxkovdx.ini", "/x.INI", "/X.ini"}) ini.push_back(Get(path));
  kill(host.pid, SIGTERM);
  std::string errors;
  EXPECT_EQ(kovatest::Finish(host, &errors), 0) << errors;
  EXPECT_EQ(page.out.compare(0, 15, "HTTP/1.0 200 Ok"), 0) << page.out;
  for (const kovatest::ProgramResult &answer : ini) {
    EXPECT_EQ(answer.out.compare(0, 12, "HTTP/1.0 404"), 0) << answer.out;
    EXPECT_EQ(answer.out.find("secret"), std::string::npos) << answer.out;
    EXPECT_EQ(answer.out.find("AnonymousAccess"), std::string::npos) << answer.out;
  }

  // Start-up loaded the agent's file and wrote the generated ones, owner-only.
  const std::string general = kovatest::ReadFile(dir_ / "base/homepage/tnxkovd.ini");
  const std::string security = kovatest::ReadFile(dir_ / "base/homepage/tnxkovdx.ini");
  EXPECT_EQ(general.compare(0, 26, "; This is a generated file"), 0) << general;
  EXPECT_NE(general.find("\r\n[KOVDConfiguration]\r\nAnonymousAccess=enabled\r\n"), std::string::npos) << general;
  // TrustMode stood beside AnonymousAccess in the one agent file but is looked for in the second
  // generated file.
  EXPECT_NE(security.find("\r\nTrustMode=trustbyname\r\n"), std::string::npos) << security;
  for (const char *name : {"base/homepage/tnxkovd.ini", "base/homepage/tnxkovdx.ini"}) {
    struct stat st;
    ASSERT_EQ(stat((dir_ / name).c_str(), &st), 0) << name;
    // The mask drops the file type bits and leaves the permissions, read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

}  // namespace
