// The interactive console and break points, driven through a pipe.
#include <unistd.h>

#include <string>
#include <thread>

#include "debug_fixture.h"
#include "foundation/debug_state.h"
#include "foundation/pool.h"

namespace kovatest {
namespace {

// Feeds command letters to the debug console and checks what it prints, what it returns and which
// flags it leaves behind. Opening debug support with a console runs that console once, so the
// input must be set before the open call. Output written up to then is skipped by remembering its
// length in start_, and Since() returns only what came later. Most tests script the whole input in
// advance; one uses a pipe to hold the console at its prompt while another thread writes.
class DebugConsoleTest : public DebugTest {
 protected:
  void SetUp() override {
    DebugTest::SetUp();
    // Open with the console; the empty input ends the first console at once.
    SetInput("");
    DebugSupportOpen("Interactive Debug", DebugPath().c_str(), 0);
    start_ = Output().size();
  }
  std::string Since() { return Output().substr(start_); }
  static size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  size_t start_ = 0;
};

TEST_F(DebugConsoleTest, CommandsThatReturnToThePrompt) {
  struct Case {
    const char *input;
    const char *shows;
  };
  const Case cases[] = {
      {"x\n", "Debug: x\n"},
      {"\x01\n", "Debug: <0001>\n"},
      {"c\nsocket\n", "select category = \nsocket        is ENABLED\n\n"},
      {"h\n16\n", "hex dump limit was 0\nhex dump limit = hex dump limit is 16\n"},
      {"l\nnone\n", "printer = LPT1:\n\nselect printer = printer = disabled\n\n"},
      {"p\n", "Debug: "},
      {"r\n", "debug file reset\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    // The "c" and "h" rows expect text that depends on the earlier setting, so every case starts
    // with a limit of 0 and no categories.
    DebugSetHexDumpLimit(0);
    DebugSetCategoryMask(0);
    start_ = Output().size();
    SetInput(c.input);
    EXPECT_EQ(DebugConsole(), 0) << "the end of input ends the console";
    std::string out = Since();
    EXPECT_NE(out.find(c.shows), std::string::npos) << out;
    // One prompt reads the command and the second meets the end of input. A command that ended the
    // console would leave only one.
    EXPECT_EQ(Count(out, "Debug: "), 2u) << "back at the prompt once: " << out;
    EXPECT_EQ(Count(out, "Enter a command character and <ENTER>\n"), 2u);
  }
  EXPECT_EQ(DebugCategory(DEBUG_SOCKET), 0u);
}

TEST_F(DebugConsoleTest, CommandEffects) {
  SetInput("c\nsocket\nh\n16\nl\nno\n");
  DebugConsole();
  // Asking with all bits set returns the whole mask, so this also shows that no other category was
  // turned on.
  EXPECT_EQ(DebugCategory(0xFFFFFFFFu), static_cast<uint32_t>(DEBUG_SOCKET));
  EXPECT_EQ(DebugHexDumpLimit(), 16);
  EXPECT_FALSE(Debug().printer.load());
}

TEST_F(DebugConsoleTest, ResetRemovesTheDebugFile) {
  ASSERT_NE(ReadFile(DebugPath()).find("Debug Started"), std::string::npos);
  SetInput("r\n");
  DebugConsole();
  // Later prompts write a new file, without the old text.
  std::string file = ReadFile(DebugPath());
  EXPECT_EQ(file.find("Debug Started"), std::string::npos);
  EXPECT_NE(RingText(file).find("Debug: "), std::string::npos);
}

TEST_F(DebugConsoleTest, CommandsThatEndTheConsole) {
  struct Case {
    const char *input;
    int result;
    const char *shows;
    bool step, console, output;
  };
  const Case cases[] = {
      {"g\nx\n", 'g', "go, input/output disabled\n", true, false, true},
      {"s\nx\n", 's', "step to next label\n", true, true, true},
      {"z\nx\n", 'z', "output disabled\n", false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    // Each command changes the step, console or output flag, so debug support and the fixture are
    // set up afresh for every case.
    DebugResetState();
    DebugTest::TearDown();
    SetUp();
    SetInput(c.input);
    EXPECT_EQ(DebugConsole(), c.result);
    std::string out = Since();
    EXPECT_NE(out.find(c.shows), std::string::npos) << out;
    // A second prompt would have echoed the leftover "x" and its newline.
    EXPECT_EQ(out.find("x\n"), std::string::npos) << "nothing is read after the command";
    EXPECT_EQ(Debug().step.load(), c.step);
    EXPECT_EQ(Debug().console.load(), c.console);
    EXPECT_EQ(DebugOutput("probe") != 0, c.output);
  }
}

TEST_F(DebugConsoleTest, PoolsCommandDumpsEveryRootInUse) {
  MemoryRoot first = 0, second = 0;
  PoolGroup group = kSharedGroup;
  void *a = TnxKovaCallocMemory(&first, &group, 1, 64, "debug", __LINE__);
  // The group is passed by address, so it is set again before it is used with the second root.
  group = kSharedGroup;
  void *b = TnxKovaCallocMemory(&second, &group, 1, 64, "debug", __LINE__);
  ASSERT_TRUE(a && b);
  SetInput("p\n");
  DebugConsole();
  std::string out = Since();
  for (MemoryRoot root : {first, second})
    EXPECT_NE(out.find("TnxKovaDumpPools: root " + std::to_string(root) + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("invalid root"), std::string::npos);
  TnxKovaFreePools(first, "debug", __LINE__);
  TnxKovaFreePools(second, "debug", __LINE__);
}

TEST_F(DebugConsoleTest, EndOfInputEndsTheConsoleAndKeepsTheFlags) {
  // Sets step first, so that the check below can see the console clear it.
  DebugForceBreakPoint();
  SetInput("");
  EXPECT_EQ(DebugConsole(), 0);
  EXPECT_TRUE(Debug().console.load());
  EXPECT_FALSE(Debug().step.load()) << "the console clears step on entry";
  EXPECT_EQ(Count(Since(), "Debug: "), 1u);
}

TEST_F(DebugConsoleTest, BreakPointStopsOnlyAfterForce) {
  DebugBreakPoint("src/server.cpp", 12, "stopped %d\n", 1);
  EXPECT_EQ(Since(), "") << "step off: nothing";

  DebugForceBreakPoint();
  SetInput("x\n");
  DebugBreakPoint("src/server.cpp", 12, "stopped %d\n", 2);
  std::string out = Since();
  // The label is the file name without directory and extension, then the line: "src/server.cpp"
  // and 12 give "server#12". Searching from position 0 only makes sure that nothing is printed
  // before it.
  EXPECT_EQ(out.rfind("Label: server#12\nstopped 2\n\n\nEnter a command character", 0), 0u) << out;
  EXPECT_NE(out.find("Debug: x\n"), std::string::npos) << "the console ran";
  EXPECT_FALSE(Debug().step.load());
  std::string file = RingText(ReadFile(DebugPath()));
  EXPECT_NE(file.find("Label: server#12\nstopped 2\n\n"), std::string::npos);
}

TEST_F(DebugConsoleTest, OutputWhileThePromptWaitsIsSetApart) {
  // While the write end stays open and empty, the console blocks in its read. A scripted input
  // would end at once and leave no waiting prompt to interrupt.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE *in = fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  DebugSetConsoleStreams(in, output_);
  std::thread console([] { DebugConsole(); });
  // Wait (bounded) until the console sits at its prompt, as a lock trace would meet it.
  for (int i = 0; i < 10000 && Debug().interleave.load() != 1; ++i) usleep(1000);
  EXPECT_EQ(Debug().interleave.load(), 1);
  // The waiting prompt is broken off with a newline, the trace follows, and after an empty line
  // the prompt appears again before the echoed "x".
  DebugOutputUnlocked("trace %d\n", 7);
  ASSERT_EQ(write(fds[1], "x\n", 2), 2);
  // Closing the write end gives the console its end of input after "x"; without it the join would
  // wait forever.
  close(fds[1]);
  console.join();
  fclose(in);
  // The input stream was just closed, so the console must not keep pointing at it.
  DebugSetConsoleStreams(nullptr, output_);
  std::string out = Since();
  EXPECT_NE(out.find("Debug: \ntrace 7\n\nDebug: x\n"), std::string::npos) << out;
  EXPECT_NE(RingText(ReadFile(DebugPath())).find("Debug: \ntrace 7\n\nDebug: x\n"), std::string::npos);
}

TEST_F(DebugConsoleTest, ConsoleOffReadsNothing) {
  // The "g" command turns the console off, so the next call returns 0 without reading the "x", and
  // its message reaches only the debug file.
  SetInput("g\n");
  DebugConsole();
  start_ = Output().size();
  SetInput("x\n");
  EXPECT_EQ(DebugConsole(), 0);
  EXPECT_EQ(Since(), "") << "without the console nothing reaches standard output";
  EXPECT_NE(RingText(ReadFile(DebugPath())).find("input disabled\n"), std::string::npos);
}

}  // namespace
}  // namespace kovatest
