// Managed files, the token reader, the file-name stacks and the user cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "pages/file_name_stack.h"
#include "pages/form_token.h"
#include "pages/managed_file.h"
#include "pages/user_cache.h"
#include "pages_fixture.h"

namespace kovatest {
namespace {

// Puts CS_FORM around opening and closing for the tests. Reads and writes in between are called
// without the lock, except ManagedWriteLocked, whose caller holds it.
class ManagedFileTest : public PagesTest {
 protected:
  void TearDown() override {
    SetManagedStreamOpener(nullptr);
    PagesTest::TearDown();
  }
  // A file that cannot be opened still gives a record, with the error number in State, so tests
  // look there and not just for null.
  ManagedFile *Open(const std::string &path, const char *mode) {
    OSCriticalSection(CS_FORM, "test", __LINE__);
    ManagedFile *file = OpenManagedFile(request_, path.c_str(), mode);
    OSEndCriticalSection(CS_FORM, "test", __LINE__);
    return file;
  }
  // Takes the address of the pointer because closing sets it to null.
  void Close(ManagedFile **file) {
    OSCriticalSection(CS_FORM, "test", __LINE__);
    CloseManagedFile(file);
    OSEndCriticalSection(CS_FORM, "test", __LINE__);
  }
  // Each call overwrites the same file. Tokens are stored by their length, not up to a zero byte,
  // and a length of 0 ends the loop.
  std::vector<std::string> Tokens(const std::string &text) {
    std::string path = dir_ / "tokens.frm";
    EXPECT_TRUE(WriteFile(path, text));
    ManagedFile *file = Open(path, "rb");
    std::vector<std::string> tokens;
    char buffer[kFormTokenSize];
    while (size_t n = ReadFormToken(file, buffer, sizeof buffer)) tokens.emplace_back(buffer, n);
    Close(&file);
    return tokens;
  }
};

TEST_F(ManagedFileTest, TokenReaderSplitsByTheFirstByte) {
  // Equal spaces stay together as one token, while the backslash, the tab and the newline stand
  // alone. "<!" starts a tag that runs to '>', but a plain '<' just begins a new text run, so
  // "z<b" gives "z" and "<b".
  std::vector<std::string> expected = {"ab", "  ", "<!.X>", "\\", "\t", "z", "<b", "\n", "<c"};
  EXPECT_EQ(Tokens("ab  <!.X>\\\tz<b\n<c"), expected);

  // A long run is cut at 2047 characters; a long tag no longer ends in '>'.
  std::vector<std::string> run = Tokens(std::string(3000, 'x'));
  ASSERT_EQ(run.size(), 2u);
  EXPECT_EQ(run[0].size(), 2047u);
  EXPECT_EQ(run[1].size(), 953u);
  // The tag is 3 + 2996 + 1 = 3000 characters. The cut at 2047 leaves the '>' in the second piece,
  // and that piece starts with 'T', so neither piece can pass for a complete tag.
  std::string tag = "<!." + std::string(2996, 'T') + ">";
  std::vector<std::string> long_tag = Tokens(tag);
  ASSERT_EQ(long_tag.size(), 2u);
  EXPECT_NE(long_tag[0].back(), '>');
  EXPECT_NE(long_tag[1].substr(0, 2), "<!");

  // Bytes above 0x7F belong to the text run.
  std::vector<std::string> high = {"a\xC3\xA9z", " ", "\x80"};
  EXPECT_EQ(Tokens("a\xC3\xA9z \x80"), high);
  // A null file reads as one at its end, before the buffer or its size matters.
  EXPECT_EQ(ReadFormToken(nullptr, nullptr, 0), 0u);
}

// A stream table that holds `limit` streams of this test: further opens fail with
// EMFILE until one is closed.
int g_limit = 0;
// The limit is read at each call. It starts at 0, which refuses every open, so a test sets it
// before installing this opener.
FILE *LimitedOpen(const char *path, const char *mode) {
  if (CountOpenManagedStreams() >= g_limit) {
    errno = EMFILE;
    return nullptr;
  }
  int flags = mode[0] == 'r' ? O_RDONLY : mode[0] == 'a' ? (O_WRONLY | O_APPEND | O_CREAT) : (O_WRONLY | O_CREAT | O_TRUNC);
  // The permissions count only when the file is created. The test of a write file closed for room
  // expects to find 0600 on it.
  int fd = open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return fdopen(fd, mode[0] == 'r' ? "rb" : mode[0] == 'a' ? "ab" : "wb");
}

TEST_F(ManagedFileTest, AFullStreamTableClosesTheOldestReadFileWhichResumesAtItsByte) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(WriteFile(dir_ / "old.frm", text));
  ASSERT_TRUE(WriteFile(dir_ / "new.frm", "new"));
  g_limit = 1;
  SetManagedStreamOpener(LimitedOpen);
  ManagedFile *old = Open(dir_ / "old.frm", "rb");
  std::string read;
  // Leaves the old file in the middle, at byte 8192 of 20000, still tied to its stream. The next
  // byte must be 'c', since 8192 % 26 is 2.
  for (int i = 0; i < 8192; ++i) read += static_cast<char>(ManagedGetc(old));
  ManagedFile *young = Open(dir_ / "new.frm", "rb");
  ASSERT_NE(young, nullptr);
  EXPECT_EQ(young->State, -1);  // read whole at once, then closed
  // Only the stream is gone; the record stays and keeps its position.
  EXPECT_EQ(old->Stream, nullptr);
  EXPECT_EQ(ManagedGetc(young), 'n');
  // The old file is reopened here without closing anything, because the young one no longer holds
  // a stream. The remaining 11808 bytes must follow on exactly, or the comparison with the text
  // fails.
  for (int c; (c = ManagedGetc(old)) >= 0;) read += static_cast<char>(c);
  EXPECT_EQ(read, text);
  Close(&young);
  Close(&old);
}

TEST_F(ManagedFileTest, AWriteFileClosedForRoomAppendsAndLosesNothing) {
  g_limit = 1;
  SetManagedStreamOpener(LimitedOpen);
  ManagedFile *out = Open(dir_ / "out.htm", "wb");
  EXPECT_TRUE(ManagedPuts(out, "first "));
  ASSERT_TRUE(WriteFile(dir_ / "in.frm", "x"));
  // The single allowed stream belongs to the output file, so this open can only succeed by closing
  // it.
  ManagedFile *in = Open(dir_ / "in.frm", "rb");
  EXPECT_EQ(out->Stream, nullptr);
  // Reopening with the first mode, "wb", would truncate the file and drop "first ".
  EXPECT_STREQ(out->Mode, "a");
  EXPECT_TRUE(ManagedPuts(out, "second"));
  Close(&out);
  Close(&in);
  // Read after the close, because bytes written last may sit in the stream's buffer until then.
  EXPECT_EQ(ReadFile(dir_ / "out.htm"), "first second");
  struct stat info;
  ASSERT_EQ(stat((dir_ / "out.htm").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ManagedFileTest, OtherOpenErrorsCloseNothing) {
  // 9000 bytes are too many to be read whole at the open, so this file keeps a stream that could
  // be closed by mistake.
  ASSERT_TRUE(WriteFile(dir_ / "a.frm", std::string(9000, 'a')));
  ManagedFile *a = Open(dir_ / "a.frm", "rb");
  ASSERT_NE(a->Stream, nullptr);
  ManagedFile *missing = Open(dir_ / "missing.frm", "rb");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->State, ENOENT);
  // ENOENT does not mean a lack of room, so closing another stream would gain nothing.
  EXPECT_NE(a->Stream, nullptr);
  EXPECT_EQ(ManagedGetc(missing), -1);
  Close(&missing);
  Close(&a);
  EXPECT_EQ(a, nullptr);
}

TEST_F(ManagedFileTest, TheRequestsCleanUpClosesItsFiles) {
  ASSERT_TRUE(WriteFile(dir_ / "a.frm", "a"));
  int before = CountManagedFiles();
  // The returned pointers are dropped on purpose: the clean-up has to find both files, one read
  // and one written, through the request alone.
  Open(dir_ / "a.frm", "rb");
  Open(dir_ / "b.htm", "wb");
  EXPECT_EQ(CountManagedFiles(), before + 2);
  OSCriticalSection(CS_FORM, "test", __LINE__);
  TnxKovaServerHooks.CloseManagedFiles(request_);
  OSEndCriticalSection(CS_FORM, "test", __LINE__);
  EXPECT_EQ(CountManagedFiles(), before);
}

TEST_F(ManagedFileTest, AMemoryTagFileIsReadBackOnceWithoutAFile) {
  const std::string path = dir_ / "tag.frm";
  const int before = CountManagedFiles();
  // Adds the lock that ManagedWriteLocked expects its caller to hold.
  auto write = [&](ManagedFile *file, const std::string &text) {
    OSCriticalSection(CS_FORM, "test", __LINE__);
    const bool written = ManagedWriteLocked(file, text.data(), text.size());
    OSEndCriticalSection(CS_FORM, "test", __LINE__);
    return written;
  };
  // Uses the ordinary open, which finds the text kept in memory under the path before it looks for
  // a file. Closing then uses that text up.
  auto readAll = [&](const std::string &from) {
    ManagedFile *file = Open(from, "rb");
    std::string text;
    for (int c; (c = ManagedGetc(file)) >= 0;) text += static_cast<char>(c);
    Close(&file);
    return text;
  };
  // The cases sit on both sides of the limit: exactly kManagedMemoryLimit bytes stay in memory,
  // one more goes to disk. The zero byte in the last text shows that writing and reading go by
  // length.
  struct Case {
    std::string text;
    bool onDisk;  // grown past the limit: the file of its path, as any tag file
  } cases[] = {
      {"", false},
      {"<b>" + std::string(500, 'x'), false},
      {std::string(kManagedMemoryLimit, 'y'), false},
      {std::string(kManagedMemoryLimit + 1, 'z') + std::string(1, '\0') + "end", true},
  };
  for (const Case &c : cases) {
    OSCriticalSection(CS_FORM, "test", __LINE__);
    ManagedFile *file = OpenManagedMemoryFile(request_, path.c_str());
    OSEndCriticalSection(CS_FORM, "test", __LINE__);
    ASSERT_NE(file, nullptr);
    // Written in pieces, so that the memory grows more than once.
    for (size_t at = 0; at < c.text.size(); at += 7000) {
      EXPECT_TRUE(write(file, c.text.substr(at, 7000)));
    }
    Close(&file);
    EXPECT_EQ(::access(path.c_str(), F_OK) == 0, c.onDisk) << c.text.size();
    // Starts at -1 so that the length 0 of an empty memory file is told apart from a value that
    // was not set.
    int32_t length = -1;
    EXPECT_EQ(FindManagedMemoryFile(request_, path.c_str(), &length), !c.onDisk);
    if (!c.onDisk) {
      EXPECT_EQ(length, static_cast<int32_t>(c.text.size()));
    }
    EXPECT_EQ(readAll(path), c.text);
    // Read once: a second open finds no file.
    EXPECT_FALSE(FindManagedMemoryFile(request_, path.c_str(), nullptr));
    // Reading does not remove a file on disk, so the test does. Otherwise the second read below
    // would return the text again.
    if (c.onDisk) ::unlink(path.c_str());
    EXPECT_EQ(readAll(path), "");
    EXPECT_EQ(CountManagedFiles(), before);
  }

  // A closed memory file that nobody read goes with a discard or the clean-up.
  for (int way = 0; way < 2; ++way) {
    // The lock is held for the whole round, so the calls are made directly and not through the
    // helpers, which would take it again.
    OSCriticalSection(CS_FORM, "test", __LINE__);
    ManagedFile *file = OpenManagedMemoryFile(request_, path.c_str());
    ManagedWriteLocked(file, "abc", 3);
    // Closing sets the first pointer to null, but the record lives on until it is read, discarded
    // or cleaned up, so this copy stays valid for the write below.
    ManagedFile *closed = file;
    CloseManagedFile(&file);
    EXPECT_EQ(CountManagedFiles(), before + 1);
    // Closed is closed: nothing more is written to it.
    EXPECT_FALSE(ManagedWriteLocked(closed, "d", 1));
    // The discard names one path, while the clean-up takes whatever files the request still has.
    // Both must bring the count back.
    if (way == 0) {
      DiscardManagedMemoryFile(request_, path.c_str());
    } else {
      TnxKovaServerHooks.CloseManagedFiles(request_);
    }
    OSEndCriticalSection(CS_FORM, "test", __LINE__);
    EXPECT_EQ(CountManagedFiles(), before);
    EXPECT_FALSE(FindManagedMemoryFile(request_, path.c_str(), nullptr));
  }

  // The recursion guard takes a memory file as present.
  OSCriticalSection(CS_FORM, "test", __LINE__);
  ManagedFile *file = OpenManagedMemoryFile(request_, path.c_str());
  CloseManagedFile(&file);
  OSEndCriticalSection(CS_FORM, "test", __LINE__);
  // The push gives 1 although nothing exists on disk at this path. The last push of the test, for
  // a name neither on disk nor in memory, gives 0.
  EXPECT_EQ(TnxKovaPushFileName(request_, &request_->FormStack, path.c_str(), 0), 1);
  TnxKovaPopFileName(request_, &request_->FormStack);
  EXPECT_EQ(TnxKovaPushFileName(request_, &request_->FormStack, (dir_ / "none.frm").c_str(), 0), 0);
}

TEST_F(ManagedFileTest, OpeningAndClosingOutsideTheLockReadAndWriteTheSame) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(WriteFile(dir_ / "in.frm", text));
  const int before = CountManagedFiles();
  // Called without CS_FORM, unlike the helpers of the fixture.
  ManagedFile *in = OpenManagedFileOutsideLock(request_, (dir_ / "in.frm").c_str(), "rb");
  ManagedFile *out = OpenManagedFileOutsideLock(request_, (dir_ / "out.htm").c_str(), "wb");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(CountManagedFiles(), before + 2);
  // The text has no breaks, so it arrives as nine tokens of 2047 bytes and one of 1577, which
  // together make 20000.
  char token[kFormTokenSize];
  while (size_t n = ReadFormToken(in, token, sizeof token)) EXPECT_TRUE(ManagedWrite(out, token, n));
  CloseManagedFileOutsideLock(&in);
  CloseManagedFileOutsideLock(&out);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(CountManagedFiles(), before);
  EXPECT_EQ(ReadFile(dir_ / "out.htm"), text);
  // No opener of the test is installed yet, so these permissions come from the managed files' own
  // way of opening.
  struct stat info;
  ASSERT_EQ(stat((dir_ / "out.htm").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A missing file is a record in its final state, as under the lock.
  ManagedFile *missing = OpenManagedFileOutsideLock(request_, (dir_ / "missing.frm").c_str(), "rb");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->State, ENOENT);
  EXPECT_EQ(ManagedGetc(missing), -1);
  CloseManagedFileOutsideLock(&missing);

  // A tag file kept in memory is read from there, and a memory file closes as one.
  OSCriticalSection(CS_FORM, "test", __LINE__);
  // Opened and written under the lock but closed outside it: the two ways can be mixed on one
  // file.
  ManagedFile *tag = OpenManagedMemoryFile(request_, (dir_ / "tag.frm").c_str());
  ManagedWriteLocked(tag, "kept", 4);
  OSEndCriticalSection(CS_FORM, "test", __LINE__);
  CloseManagedFileOutsideLock(&tag);
  ManagedFile *back = OpenManagedFileOutsideLock(request_, (dir_ / "tag.frm").c_str(), "rb");
  std::string read;
  for (int c; (c = ManagedGetc(back)) >= 0;) read += static_cast<char>(c);
  CloseManagedFileOutsideLock(&back);
  EXPECT_EQ(read, "kept");
  EXPECT_EQ(CountManagedFiles(), before);

  // With every stream in use, the open waits for the lock and closes the oldest.
  g_limit = 1;
  SetManagedStreamOpener(LimitedOpen);
  // Too long to be read whole, so it holds on to the only stream allowed.
  ManagedFile *old = Open(dir_ / "in.frm", "rb");
  ManagedFile *young = OpenManagedFileOutsideLock(request_, (dir_ / "in.frm").c_str(), "rb");
  EXPECT_EQ(old->Stream, nullptr);
  EXPECT_EQ(ManagedGetc(young), 'a');
  Close(&old);
  CloseManagedFileOutsideLock(&young);
}

TEST_F(ManagedFileTest, StacksPushOnceAndTellMissingFiles) {
  ASSERT_TRUE(WriteFile(dir_ / "here.frm", "x"));
  FileNameEntry *stack = nullptr;
  EXPECT_EQ(TnxKovaPushFileName(request_, &stack, (dir_ / "here.frm").c_str(), 0), 1);
  EXPECT_EQ(TnxKovaPushFileName(request_, &stack, (dir_ / "gone.frm").c_str(), 0), 0);
  // The last argument decides about a missing file: with 0 it is not pushed and the result is 0,
  // with 1 it is pushed and the result is -1. A name already on the stack gives 0 and is not
  // pushed again.
  EXPECT_EQ(TnxKovaPushFileName(request_, &stack, (dir_ / "gone.frm").c_str(), 1), -1);
  EXPECT_EQ(TnxKovaPushFileName(request_, &stack, (dir_ / "here.frm").c_str(), 1), 0);
  // Linux names keep their case: another case is another file.
  EXPECT_EQ(TnxKovaPushFileName(request_, &stack, (dir_ / "HERE.frm").c_str(), 1), -1);
  // A name this long is refused with 0 and leaves the stack as it was.
  EXPECT_EQ(TnxKovaPushFileName(request_, &stack, std::string(300, 'x').c_str(), 1), 0);
  // The three are here.frm, gone.frm from its second push, and HERE.frm.
  ASSERT_EQ(CountFileNames(stack), 3);
  // The newest entry is on top. The name is kept without its directory, and the extension keeps
  // its dot.
  EXPECT_STREQ(stack->Name, "HERE");
  EXPECT_STREQ(stack->Extension, ".frm");
  // One pop more than there are entries: popping an empty stack leaves it null.
  for (int i = 0; i < 4; ++i) TnxKovaPopFileName(request_, &stack);
  EXPECT_EQ(stack, nullptr);
}

TEST_F(ManagedFileTest, TemporaryFilesAreDeletedAtTheEnd) {
  ASSERT_TRUE(WriteFile(dir_ / "t1", "x"));
  TnxKovaServerHooks.PushTempFile(request_, (dir_ / "t1").c_str());
  // Pushed before the file exists, since only the path is noted. What counts is that the file is
  // there when the deletion runs.
  TnxKovaServerHooks.PushTempFile(request_, (dir_ / "t2").c_str());
  ASSERT_TRUE(WriteFile(dir_ / "t2", "y"));
  TnxKovaServerHooks.DeleteTempFiles(request_);
  EXPECT_FALSE(FileExists(dir_ / "t1"));
  EXPECT_FALSE(FileExists(dir_ / "t2"));
  EXPECT_EQ(request_->TempFiles, nullptr);
}

TEST_F(ManagedFileTest, UserCacheNamesUserAndPort) {
  // 0x1A becomes the four hex digits 001A in the path, and the port has the same form: 08FD is
  // 2301.
  request_->UserId = 0x1A;
  char out[260];
  FormatUserCachePath(ecb(), out);
  EXPECT_EQ(std::string(out), base_ + "/cache/USER001A/PORT08FD");
  // Formatting builds only the text and creates no directory.
  EXPECT_FALSE(FileExists(out));

  MakeExtensionCachePath(ecb(), out);
  EXPECT_EQ(std::string(out), base_ + "/cache/USER001A/PORT08FD/");

  // The name brings its own leading slash, so the path continues as PORT08FD/hx/ with no second
  // slash.
  snprintf(extension_.Name, sizeof extension_.Name, "/hx");
  char directory[260] = "";
  DWORD size = sizeof directory;
  // Unlike the formatting above, this request also creates the directory, open to its owner alone.
  ASSERT_TRUE(ecb()->ServerSupportFunction(request_, HSE_REQ_USER_DIRECTORY, nullptr, &size, directory));
  EXPECT_EQ(std::string(directory), base_ + "/cache/USER001A/PORT08FD/hx/");
  struct stat info;
  ASSERT_EQ(stat(directory, &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A path that cannot be made is no path.
  snprintf(extension_.Name, sizeof extension_.Name, "/%s", std::string(250, 'n').c_str());
  // The buffer still holds the path from the earlier call, so the empty result shows that it was
  // cleared and not left stale or cut short.
  MakeExtensionCachePath(ecb(), out);
  EXPECT_STREQ(out, "");
}

}  // namespace
}  // namespace kovatest
