// Eight threads writing the debug file at once, locked and unlocked, leave every line
// whole and counted.
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "debug_fixture.h"

namespace kovatest {
namespace {

// Starts eight threads that write numbered lines through both output functions, then reads the
// file once they are joined and support is closed. Each line is parsed back into thread and number
// and has to appear exactly once.
class DebugRingConcurrencyTest : public DebugTest {};

TEST_F(DebugRingConcurrencyTest, MixedWritersKeepEveryLineWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  // The 3200 lines take 174400 bytes, far below the 8000000 at which the ring restarts, so none is
  // overwritten.
  ASSERT_GT(DebugSupportOpen(nullptr, DebugPath().c_str(), -1), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Odd threads use the unlocked form, as the lock traces do.
        if (t % 2)
          DebugOutputUnlocked("thread %d line %04d %s\n", t, i, "unlocked-payload-unlocked-payload");
        else
          DebugOutput("thread %d line %04d %s\n", t, i, "locked-payload-locked-payload-locked");
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  DebugSupportClose();

  std::string text = RingText(ReadFile(DebugPath()));
  std::istringstream lines(text);
  std::string line;
  std::set<std::pair<int, int>> seen;
  int other = 0;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    char payload[64] = {};
    // A line torn early fails to parse and is counted as other.
    if (sscanf(line.c_str(), "thread %d line %d %63s", &t, &i, payload) == 3) {
      std::string expected = t % 2 ? "unlocked-payload-unlocked-payload" : "locked-payload-locked-payload-locked";
      EXPECT_EQ(payload, expected) << line;
      char rebuilt[128];
      // Rebuilding the line catches what sscanf lets pass, such as lost zeros or text after the
      // payload.
      snprintf(rebuilt, sizeof rebuilt, "thread %d line %04d %s", t, i, expected.c_str());
      EXPECT_EQ(line, rebuilt);
      EXPECT_TRUE(seen.insert({t, i}).second) << "twice: " << line;
    } else {
      ++other;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  // The start message itself begins with a line feed and so already accounts for two lines, one of
  // them empty.
  EXPECT_LE(other, 3) << "only the start line may stand beside the threads' lines";
}

}  // namespace
}  // namespace kovatest
