// The debug file: when it is created, its name, mode and console mode, what happens
// when it cannot be created, "debug.ini", and the path that code 2003 hands out.
#include <sys/stat.h>

#include "debug_file_fixture.h"
#include "foundation/debug_state.h"
#include "foundation/unique_name.h"
#include "server/http_request.h"
#include "server/working_set.h"

namespace {

using kovatest::DebugFileTest;
using kovatest::FileExists;
using kovatest::StdoutCapture;
using kovatest::WriteFile;

// Debug text or a debug file in the homepage directory decides whether the debug file is opened,
// and the tests follow that from the mode of the text to the path handed out. They plant files
// under the configuration base, make the open call, then look at the cache directory, the captured
// standard output and the debug state. That state and the once-guard are process-wide, so the
// fixture resets them around each test.
TEST(DebugConsoleMode, FollowsTheMarkerBeforeTheFirstClosingBracket) {
  // The mode is -1 only if the text begins with "<" and has a lower-case i before the first ">",
  // or before the end if there is none. In "<x>i" the i comes too late, so the mode is 1. Empty
  // text gives 0.
  const struct {
    const char *text;
    int mode;
  } cases[] = {
      {"", 0}, {"<i>", -1}, {"<ix>", -1}, {"<xi", -1}, {"<x>", 1}, {"x<i>", 1}, {"<I>", 1}, {"<x>i", 1}, {"http", 1},
  };
  for (const auto &c : cases) EXPECT_EQ(DebugConsoleModeOf(c.text), c.mode) << c.text;
}

TEST_F(DebugFileTest, NothingAskedForOpensNothingAndWritesNothing) {
  StdoutCapture out;
  const StartupParameters p = Parameters("");
  EXPECT_EQ(TnxKovaOpenDebugFile(&p, "test", __LINE__), 0);
  EXPECT_EQ(out.Text(), "");
  EXPECT_TRUE(BugFiles().empty());
  EXPECT_EQ(OwnPath(), "");
  EXPECT_EQ(ConsoleText(), "");
}

TEST_F(DebugFileTest, DebugModeOpensAFileWithoutConsole) {
  // With empty text, the presence of debug.frm alone turns debugging on.
  ASSERT_TRUE(WriteFile(base_ + "/homepage/debug.frm", "x"));
  // With the mask at 0, the mode 0600 can only come from the creation itself. The mask belongs to
  // the whole process and is put back right after the call.
  const mode_t saved = umask(0);
  StdoutCapture out;
  const StartupParameters p = Parameters("");
  TnxKovaOpenDebugFile(&p, "test", __LINE__);
  // Text() also restores standard output, so failures of the checks below are printed where they
  // can be seen.
  const std::string printed = out.Text();
  umask(saved);
  // The caller's record keeps its empty text.
  EXPECT_EQ(p.DebugText[0], '\0');
  const std::vector<std::string> files = BugFiles();
  ASSERT_EQ(files.size(), 1u);
  // Eight drawn characters and ".bug" make 12.
  EXPECT_EQ(files[0].size(), 12u) << files[0];
  const std::string path = base_ + "/cache/" + files[0];
  EXPECT_EQ(OwnPath(), path);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(printed.find("TnxKovaOpenDebugFile: " + path + " opened at "), std::string::npos) << printed;
  EXPECT_FALSE(Debug().console.load());
  EXPECT_NE(kovatest::ReadFile(path).find("Debug Started"), std::string::npos);

  // Once per process: another call opens no second file.
  TnxKovaOpenDebugFile(&p, "test", __LINE__);
  EXPECT_EQ(BugFiles().size(), 1u);
}

TEST_F(DebugFileTest, ConsoleModeRunsTheConsoleUntilItsInputEnds) {
  const StartupParameters p = Parameters("<x>");
  // The fixture's input is a pipe whose writing end is closed. The console reads end of file after
  // its prompt, so this call returns instead of waiting.
  TnxKovaOpenDebugFile(&p, "test", __LINE__);
  EXPECT_TRUE(Debug().console.load());
  EXPECT_NE(ConsoleText().find("Debug: "), std::string::npos);
  EXPECT_EQ(BugFiles().size(), 1u);
}

TEST_F(DebugFileTest, ANameInUseGivesWayToTheNext) {
  // The next name drawn is the clock's six digits and the counter after this one.
  char drawn[16];
  MakeUniqueName(drawn);
  std::vector<std::string> taken;
  // The clock may tick before the file is opened, so the expected name is occupied for this second
  // and the next.
  for (int second = 0; second <= 1; ++second) {
    char clock[8];
    EncodeBase32(static_cast<uint32_t>(time(nullptr) + second), clock, 6);
    char counter[4];
    // The counter of the name just drawn, decoded, and the one after it.
    const char *digits = "0123456789ABCDEFGHJKLMNPQRSTVWXY";
    // Two base-32 digits, the high one first: "1A" is 1 * 32 + 10 = 42, and the name after it ends
    // in "1B".
    const uint32_t value =
        static_cast<uint32_t>((strchr(digits, drawn[6]) - digits) * 32 + (strchr(digits, drawn[7]) - digits));
    EncodeBase32(value + 1, counter, 2);
    taken.push_back(std::string(clock) + counter + ".bug");
    ASSERT_TRUE(WriteFile(base_ + "/cache/" + taken.back(), "other"));
  }
  StdoutCapture out;
  const StartupParameters p = Parameters("<i>");
  TnxKovaOpenDebugFile(&p, "test", __LINE__);
  const std::string printed = out.Text();
  const std::string own = OwnPath();
  ASSERT_NE(own, "");
  for (const std::string &name : taken) {
    EXPECT_NE(own, base_ + "/cache/" + name);
    // The occupied files must keep their content, so a name in use is neither truncated nor
    // appended to.
    EXPECT_EQ(kovatest::ReadFile(base_ + "/cache/" + name), "other");
  }
  EXPECT_NE(printed.find(" file in use "), std::string::npos) << printed;
}

TEST_F(DebugFileTest, ACacheThatIsAFileEndsTheAttemptAtOnce) {
  // With a plain file in place of the directory no name can succeed, so trying further names would
  // only cost time. The return value is 0 here too and does not tell whether a file was opened.
  ASSERT_TRUE(WriteFile(base_ + "/cache", "not a directory"));
  const StartupParameters p = Parameters("<i>");
  const time_t started = time(nullptr);
  EXPECT_EQ(TnxKovaOpenDebugFile(&p, "test", __LINE__), 0);
  EXPECT_LE(time(nullptr) - started, 2);
  EXPECT_EQ(OwnPath(), "");
  EXPECT_FALSE(Debug().file_output.load());
}

TEST_F(DebugFileTest, DebugIniSetsThePrinterAndTogglesCategories) {
  // The lines test the parsing: trailing blanks and a carriage return are ignored, an empty line
  // does nothing, and naming "socket" twice switches it on and off again.
  ASSERT_TRUE(WriteFile(base_ + "/homepage/debug.ini", "enableprinteroutput\nhttp  \r\nsocket\nsocket\n\n"));
  const StartupParameters p = Parameters("<i>");
  TnxKovaOpenDebugFile(&p, "test", __LINE__);
  EXPECT_TRUE(Debug().printer.load());
  EXPECT_TRUE(DebugCategory(DEBUG_HTTP));
  EXPECT_FALSE(DebugCategory(DEBUG_SOCKET));
  EXPECT_NE(kovatest::ReadFile(OwnPath()).find("DebugShowCategories"), std::string::npos);
}

TEST_F(DebugFileTest, NoDebugIniShowsNothing) {
  const StartupParameters p = Parameters("<i>");
  TnxKovaOpenDebugFile(&p, "test", __LINE__);
  ASSERT_NE(OwnPath(), "");
  EXPECT_EQ(kovatest::ReadFile(OwnPath()).find("DebugShowCategories"), std::string::npos);
  EXPECT_FALSE(Debug().printer.load());
}

TEST_F(DebugFileTest, CodeTwoThousandThreeOpensTheFileWhenAskedForLater) {
  WorkingSet ws{};
  StartupParameters p = Parameters("");
  ws.Parameters = &p;
  HttpRequest request{};
  request.WorkingSet = &ws;
  // Filled beforehand, so that the empty answer is seen to be written by the call.
  char name[320] = "x";
  GetDebugFileName(&request, name, sizeof name);
  EXPECT_STREQ(name, "");
  EXPECT_TRUE(BugFiles().empty());

  // The earlier call opened nothing and must not have used up the one opening per process.
  ASSERT_TRUE(WriteFile(base_ + "/homepage/debug.zip", "x"));
  GetDebugFileName(&request, name, sizeof name);
  EXPECT_EQ(name, OwnPath());
  EXPECT_EQ(BugFiles().size(), 1u);
  // Room for nine characters and the NUL, so the path is cut to fit.
  char cut[10];
  GetDebugFileName(&request, cut, sizeof cut);
  EXPECT_EQ(std::string(cut), OwnPath().substr(0, 9));
  EXPECT_EQ(BugFiles().size(), 1u);
}

}  // namespace
