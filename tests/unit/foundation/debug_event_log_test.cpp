// The event log (entries, kinds, the mask, processes sharing the file) and the
// request trace "console.bug".
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

#include "debug_fixture.h"
#include "foundation/config_base.h"
#include "foundation/os_files.h"
#include "foundation/time_text.h"

namespace kovatest {
namespace {

// Checks that event log entries have the right form, obey the mask and survive two processes
// writing at once. Set-up points the log at a path below the test's own directory; a test then
// calls DebugEventLog and reads the file back through RingText, which strips the nine-byte ring
// header. No test here opens debug support, because the log and the console trace have to work
// without it. The log path is process-wide state, so it is set after the base set-up and withdrawn
// before the base tear-down.
class DebugEventLogTest : public DebugTest {
 protected:
  void SetUp() override {
    DebugTest::SetUp();
    path_ = dir_.path() + "/log/TNXKOVD.LOG";
    DebugSetEventLogPath(path_.c_str());
  }
  void TearDown() override {
    DebugSetEventLogPath(nullptr);
    DebugTest::TearDown();
  }
  std::string path_;
};

// A time such as "Mon Jan  5 07:08:09 2015" with its line feed: a day below ten may be padded with
// a space, hence [ 0-9] for its first character.
const char kTime[] = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n";

TEST_F(DebugEventLogTest, EntryHoldsKindSeverityTimeAndMessage) {
  struct Case {
    int kind;
    int severity;
    const char *text;
  };
  const Case cases[] = {
      {EVENT_SECURITY_ERROR, 1, "SECURITY ERROR"},
      {EVENT_SECURITY_INFORMATION, 0, "SECURITY INFORMATION"},
      {EVENT_HELPFILE_ERROR, 1, "HELPFILE ERROR"},
      {EVENT_HELPFILE_INFORMATION, 0, "HELPFILE INFORMATION"},
      {0xFFFF, 3, " "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Each case starts without a file, since regex_match has to cover the whole text and would
    // fail on two entries.
    unlink(path_.c_str());
    int written = DebugEventLog(c.kind, c.severity, "Login %s: as user '%s'\n", "Failed", "admin");
    // Only the formatted message counts: "Login Failed: as user 'admin'" is 29 characters and the
    // line feed makes 30. The kind, severity and time in front are left out of the result.
    EXPECT_EQ(written, 30);
    std::string entry = RingText(ReadFile(path_));
    std::regex form("\n" + std::string(c.text) + "   Severity=" + std::to_string(c.severity) + "   " + kTime +
                    "Login Failed: as user 'admin'\n");
    EXPECT_TRUE(std::regex_match(entry, form)) << entry;
  }
  EXPECT_EQ(DebugOutput("x"), 0) << "the event log needs no open debug support";
}

TEST_F(DebugEventLogTest, MaskDecidesWhichKindsAreWritten) {
  struct Case {
    uint32_t mask;
    int kind;
    bool written;
  };
  const uint32_t all = 0xFFFFFFFFu;
  // Bit 0x10 governs security errors and 0x20 security information; clearing both leaves help file
  // errors alone. Clearing 0x1 silences errors of both sources, even though their own bits stay
  // set.
  const Case cases[] = {
      {all, EVENT_SECURITY_ERROR, true},
      {all & ~0x10u, EVENT_SECURITY_ERROR, false},
      {all & ~0x10u, EVENT_SECURITY_INFORMATION, true},
      {all & ~0x30u, EVENT_HELPFILE_ERROR, true},
      {all & ~0x20u, EVENT_SECURITY_INFORMATION, false},
      {all & ~0x1u, EVENT_HELPFILE_ERROR, false},
      {all & ~0x1u, EVENT_SECURITY_ERROR, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.mask << " kind " << std::dec << c.kind);
    unlink(path_.c_str());
    DebugSetEventLogMask(c.mask);
    int written = DebugEventLog(c.kind, 1, "event\n");
    EXPECT_EQ(written > 0, c.written);
    // A masked entry must not even create the file, so its absence is checked beside the return
    // value.
    EXPECT_EQ(FileExists(path_), c.written);
  }
}

TEST_F(DebugEventLogTest, EmptyPathWritesNothing) {
  DebugSetEventLogPath("");
  EXPECT_EQ(DebugEventLog(EVENT_SECURITY_ERROR, 1, "nowhere\n"), 0);
  EXPECT_FALSE(FileExists(path_));
}

TEST_F(DebugEventLogTest, RemovedLogIsWrittenAnew) {
  ASSERT_GT(DebugEventLog(EVENT_SECURITY_ERROR, 1, "first\n"), 0);
  EXPECT_TRUE(DebugRemoveEventLog());
  ASSERT_GT(DebugEventLog(EVENT_SECURITY_ERROR, 1, "second\n"), 0);
  std::string text = RingText(ReadFile(path_));
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("second"), std::string::npos);
}

TEST_F(DebugEventLogTest, TwoProcessesKeepEveryEntry) {
  constexpr int kEntries = 200;
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      for (int i = 0; i < kEntries; ++i)
        DebugEventLog(EVENT_SECURITY_INFORMATION, 0, "process %d entry %03d %s\n", p, i, "padding-padding-padding");
      // The child leaves by _exit, so it neither runs the test framework's remaining code nor
      // flushes stdio buffers copied from the parent.
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string content = ReadFile(path_);
  EXPECT_EQ(RingOffset(content), static_cast<long>(content.size())) << "the header names the end";
  std::string text = RingText(content);
  std::regex entry(std::string("\nSECURITY INFORMATION   Severity=0   ") + kTime +
                   "process ([01]) entry ([0-9]{3}) padding-padding-padding\n");
  std::set<std::string> seen;
  size_t covered = 0;
  // The iterator searches and would silently skip torn text between two matches. Requiring each
  // match to start where the previous one ended exposes such a gap, and the total length exposes a
  // torn tail.
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
    EXPECT_EQ(static_cast<size_t>(it->position()), covered) << "entries follow each other whole";
    covered += static_cast<size_t>(it->length());
    EXPECT_TRUE(seen.insert((*it)[1].str() + "/" + (*it)[2].str()).second);
  }
  EXPECT_EQ(covered, text.size());
  EXPECT_EQ(seen.size(), 2u * kEntries);
}

TEST_F(DebugEventLogTest, ConsoleBugAppendsToTheFileInTheConfigurationBase) {
  char base[4096];
  GetConfigurationBase(base, sizeof base);
  ASSERT_NE(base[0], '\0');
  std::string path = std::string(base) + "/console.bug";
  // A successful write here proves that the directory exists before the trace is appended to.
  ASSERT_TRUE(WriteFile(std::string(base) + "/placeholder", ""));
  unlink(path.c_str());

  WriteConsoleBug("first call\n");
  WriteConsoleBug("second call\n");
  WriteConsoleBug(nullptr);
  // Unlike the event log, this file has no ring header, so its whole content is compared; the null
  // call adds nothing.
  EXPECT_EQ(ReadFile(path), "first call\nsecond call\n");
  EXPECT_EQ(DebugOutput("x"), 0) << "the trace needs no open debug support";
}

}  // namespace
}  // namespace kovatest
