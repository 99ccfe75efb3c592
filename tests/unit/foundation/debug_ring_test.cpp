// The ring debug file: closed state, a fresh file, wrapping, damaged headers, file
// modes, the printer sink and the missing path.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <string>

#include "debug_fixture.h"
#include "foundation/config_base.h"
#include "foundation/os_files.h"
#include "foundation/time_text.h"
#include "foundation/ring_file.h"

namespace kovatest {
namespace {

// Exercises the ring file's layout and the sinks around it. The file starts with eight hexadecimal
// digits and a line feed, so text begins at offset 9, and the digits name the offset where the
// next write goes. Tests plant a file with a chosen header or feed commands to the console, write
// a short message and compare the bytes on disk. Debug support is opened first wherever
// DebugOutput should reach the file, since closed support writes nothing.
class DebugRingTest : public DebugTest {};

int WriteSink(int sink, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Turns a variable argument list into the va_list that DebugWriteSink takes, so one sink can be
// addressed alone.
int WriteSink(int sink, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = DebugWriteSink(sink, format, args);
  va_end(args);
  return result;
}

// Builds a file of the given length from zero bytes with the header at its front, which places the
// write offset near the maximum without writing that much text.
std::string Sparse(const std::string &header, long length) {
  std::string content(static_cast<size_t>(length), '\0');
  content.replace(0, header.size(), header);
  return content;
}

TEST_F(DebugRingTest, ClosedSupportWritesNothingBeforeOpenOrAfterClose) {
  EXPECT_EQ(DebugOutput("before %d\n", 1), 0);
  EXPECT_EQ(DebugOutputUnlocked("before %d\n", 2), 0);
  EXPECT_EQ(Output(), "");

  // Open with the console, which stays on after "s"; closing keeps the console flag
  // but nothing may reach it any more.
  SetInput("s\n");
  EXPECT_EQ(DebugSupportOpen("Interactive Debug", DebugPath().c_str(), 0), 's');
  DebugSupportClose();
  std::string file = ReadFile(DebugPath());
  std::string console = Output();
  ASSERT_NE(file, "");

  EXPECT_EQ(DebugOutput("after %d\n", 3), 0);
  EXPECT_EQ(DebugOutputUnlocked("after %d\n", 4), 0);
  DebugHexDump("after", "abc", 3);
  // Both outputs are compared with their state right after closing, as the file and the console
  // already hold text from the open.
  EXPECT_EQ(ReadFile(DebugPath()), file);
  EXPECT_EQ(Output(), console);
}

TEST_F(DebugRingTest, FreshFileStartsWithHeaderAndTracksTheEnd) {
  int started = DebugSupportOpen(nullptr, DebugPath().c_str(), -1);
  std::string content = ReadFile(DebugPath());
  ASSERT_GE(content.size(), 9u);
  EXPECT_EQ(content.substr(9, 15), "\nDebug Started ") << "the first message starts right after the header";
  std::string line = RingText(content);
  EXPECT_EQ(line.rfind("\nDebug Started ", 0), 0u) << line;
  EXPECT_EQ(line.back(), '\n');
  // Opening returns the length of the start line, which makes the next offset predictable: 9 for
  // the header, the start line, then 9 more for "hello 42" and its line feed.
  EXPECT_EQ(started, static_cast<int>(line.size()));
  EXPECT_EQ(Output(), "") << "no console without a name and with mode -1";

  EXPECT_EQ(DebugOutput("hello %d\n", 42), 9);
  content = ReadFile(DebugPath());
  EXPECT_EQ(RingOffset(content), 9 + started + 9);
  EXPECT_EQ(RingText(content), line + "hello 42\n");
}

TEST_F(DebugRingTest, NewFileHeaderIsNine) {
  RingFile ring(kDebugFileMaximum, false);
  std::string path = dir_.path() + "/ring.log";
  ASSERT_TRUE(ring.SetPath(path.c_str(), false));
  EXPECT_EQ(ring.Write("", "abc"), 3);
  // 9 + 3 = 12, stored as 0000000C.
  EXPECT_EQ(ReadFile(path), "0000000C\nabc");
}

TEST_F(DebugRingTest, WriteEndingPastTheMaximumCutsTheFileThenRestartsAtNine) {
  ASSERT_GT(DebugSupportOpen(nullptr, DebugPath().c_str(), -1), 0);
  // 007A1200 is 8000000, the maximum itself, and still a valid place to write.
  ASSERT_TRUE(WriteFile(DebugPath(), Sparse("007A1200\n", 8000000)));

  EXPECT_EQ(DebugOutput("%s", "abcde"), 5);
  std::string content = ReadFile(DebugPath());
  EXPECT_EQ(content.size(), 8000005u);
  // The message is not split at the maximum: it ends at 8000005, stored as 007A1205. That offset
  // lies above the maximum, so the following write starts again at 9.
  EXPECT_EQ(content.substr(0, 9), "007A1205\n");
  EXPECT_EQ(content.substr(8000000), "abcde");

  EXPECT_EQ(DebugOutput("%s", "xyz"), 3);
  content = ReadFile(DebugPath());
  EXPECT_EQ(content.size(), 8000005u) << "a write that ends below the maximum does not cut";
  EXPECT_EQ(content.substr(0, 12), "0000000C\nxyz");
  // Old text beyond the new offset stays in the file after the restart, so readers must go by the
  // header and not by the file size.
  EXPECT_EQ(content.substr(8000000), "abcde");
}

TEST_F(DebugRingTest, DamagedHeaderRestartsAtNine) {
  struct Case {
    const char *name;
    std::string content;
  };
  // A usable offset lies between 9 and the maximum and is followed by a line feed. 007A1201 is one
  // too high, 00000004 would overwrite the header, and 00000010 is in range but lacks the line
  // feed.
  const Case cases[] = {
      {"garbage", "garbage!!old text"},
      {"above the maximum", "007A1201\nold text"},
      {"zero", "00000000\nold text"},
      {"inside the header", "00000004\nold text"},
      {"short", "0000"},
      {"no line feed", "00000010Xold text"},
  };
  ASSERT_GT(DebugSupportOpen(nullptr, DebugPath().c_str(), -1), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(DebugPath(), c.content));
    EXPECT_EQ(DebugOutput("new"), 3);
    EXPECT_EQ(ReadFile(DebugPath()).substr(0, 12), "0000000C\nnew");
  }
}

TEST_F(DebugRingTest, FilesAreOwnerOnlyUnderUmask022) {
  // Under this mask a file created with mode 0666 would end up as 0644, so 0600 proves that the
  // mode is asked for at creation.
  mode_t old = umask(022);
  ASSERT_GT(DebugSupportOpen(nullptr, DebugPath().c_str(), -1), 0);
  std::string event_log = dir_.path() + "/log/TNXKOVD.LOG";
  DebugSetEventLogPath(event_log.c_str());
  ASSERT_GT(DebugEventLog(EVENT_SECURITY_ERROR, 1, "mode test\n"), 0);
  char base[4096];
  GetConfigurationBase(base, sizeof base);
  std::string console_bug = std::string(base) + "/console.bug";
  ASSERT_TRUE(WriteFile(std::string(base) + "/placeholder", ""));
  unlink(console_bug.c_str());
  WriteConsoleBug("mode test\n");
  umask(old);

  for (const std::string &path : {DebugPath(), event_log, console_bug}) {
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
    EXPECT_EQ(status.st_mode & 07777, 0600u) << path;
  }
}

TEST_F(DebugRingTest, PrinterIsWrittenOnlyToAnExistingCharacterDevice) {
  ASSERT_GT(DebugSupportOpen(nullptr, DebugPath().c_str(), -1), 0);
  std::string file_name = dir_.path() + "/LPT1:";
  // The printer name is chosen at the console: "l", then the name.
  SetInput("l\n" + file_name + "\n");
  // No path is given this time; the debug file from the first open stays in use, as the later
  // DebugOutput shows.
  DebugSupportOpen("Interactive Debug", nullptr, 0);
  EXPECT_NE(Output().find("printer = enabled\n\n"), std::string::npos);
  EXPECT_EQ(WriteSink(DEBUG_SINK_PRINTER, "to %s\n", "printer"), -1);
  EXPECT_FALSE(FileExists(file_name)) << "no file may be created for the printer";
  EXPECT_GT(DebugOutput("still %s\n", "written"), 0) << "the debug file is written all the same";

  SetInput("l\n/dev/null\n");
  DebugConsole();
  // /dev/null is a character device, so the write succeeds and returns the 11 characters of "to
  // printer" and its line feed.
  EXPECT_EQ(WriteSink(DEBUG_SINK_PRINTER, "to %s\n", "printer"), 11);
}

TEST_F(DebugRingTest, MissingDirectoriesOfTheDebugFileAreMade) {
  std::string deep = dir_.path() + "/a/b/c/debug.bug";
  ASSERT_GT(DebugSupportOpen(nullptr, deep.c_str(), -1), 0);
  EXPECT_NE(ReadFile(deep).find("Debug Started"), std::string::npos);
}

TEST_F(DebugRingTest, NoPathLeavesOnlyTheConsoleAndFails) {
  // With empty input the console meets the end at once instead of waiting for a command.
  SetInput("");
  DebugSupportOpen("Interactive Debug", nullptr, 0);
  std::string console = Output();
  EXPECT_EQ(console.rfind("Warning: no output file\n", 0), 0u) << console;
  EXPECT_NE(console.find("Debug Started"), std::string::npos);
  // The result reports the missing file as a failure, even though the console is on and has shown
  // the start message.
  EXPECT_EQ(DebugOutput("x"), -1);
}

}  // namespace
}  // namespace kovatest
