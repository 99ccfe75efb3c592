// A save in one process while another loads: every read of a generated file sees the
// whole file, never a truncated or half-written one.
#include <sys/wait.h>
#include <unistd.h>

#include "ini_fixture.h"

namespace {

using kovatest::IniTest;

TEST_F(IniTest, LoadsInAnotherProcessNeverSeeATornFile) {
  TnxKovaConfigureUserOptions(ws, "TrustMode", "TrustByName");
  TnxKovaConfigureUserOptions(ws, "ZRNameList", std::string(200, 'z').c_str());
  TnxKovaSaveTnxkovdIniFile(ws);
  const std::string expected = kovatest::ReadFile(Security());
  ASSERT_NE(expected.find("ZRNameList="), std::string::npos);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 200; ++i) TnxKovaSaveTnxkovdIniFile(ws);
    _exit(0);
  }
  int reads = 0, torn = 0;
  for (bool running = true; running || reads < 50;) {
    if (char *text = TnxKovaReadOnlyIniFile(ws, Security().c_str())) {
      if (expected != text) ++torn;
      TnxKovaFreeMemory(text, "test", __LINE__);
    } else {
      ++torn;
    }
    ++reads;
    int status = 0;
    if (running && waitpid(child, &status, WNOHANG) == child) running = false;
  }
  EXPECT_EQ(torn, 0) << reads << " reads";
}

}  // namespace
