// Two processes share one configuration file: passes and user numbers in both at
// once leave a file that always parses and numbers that are never handed out twice.
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "registry_fixture.h"

namespace {

constexpr int kRounds = 40;

// One process's loop; writes its numbers, one a line, to `out`. Exit 0 when every
// pass found a parseable file and no open gave up.
int Loop(const std::string &base, const char *name, int port, uint32_t instance, const std::string &out) {
  kovatest::TestInstance me(base, name, port, instance);
  kovatest::WriteFile(me.ExtensionFile(instance), "");
  std::string numbers;
  int failures = 0;
  for (int i = 0; i < kRounds; ++i) {
    numbers += std::to_string(TnxKovaAllocateUserNumber(me.get())) + "\n";
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    TnxKovaReadConfiguration(me.get());
    if (me->ConfigurationFile < 0) ++failures;
    const ConfigurationImage *image = me->Configuration;
    if (image && (!image->View.HasHeader || image->View.Records.empty())) ++failures;
    TnxKovaWriteConfiguration(me.get());
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  }
  kovatest::WriteFile(out, numbers);
  return failures == 0 ? 0 : 1;
}

class SharedConfiguration : public kovatest::HermeticTest {};

TEST_F(SharedConfiguration, TwoProcessesLoopPassesAndUserNumbers) {
  std::string out_a = dir_ / "a.txt", out_b = dir_ / "b.txt";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(Loop(dir_.path(), "agentB", 49401, 0xB, out_b));
  int mine = Loop(dir_.path(), "agentA", 49400, 0xA, out_a);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(mine, 0);

  std::multiset<uint32_t> numbers;
  for (const std::string &path : {out_a, out_b}) {
    std::string text = kovatest::ReadFile(path);
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      numbers.insert(uint32_t(std::stoul(text.substr(at, nl - at))));
  }
  ASSERT_EQ(numbers.size(), size_t(2 * kRounds));
  EXPECT_EQ(std::set<uint32_t>(numbers.begin(), numbers.end()).size(), numbers.size());
  ConfigurationView view = ParseConfiguration(kovatest::Bytes(kovatest::ReadFile(dir_ / "TNXKOVD.CFG")));
  ASSERT_TRUE(view.HasHeader);
  EXPECT_EQ(view.Records.size(), 2u);
}

}  // namespace
