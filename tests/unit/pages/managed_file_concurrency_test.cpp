// Managed files of several requests at once under a stream table that is always
// full: each request's output comes out whole, whoever's streams were closed for room;
// a file read whole gives its tokens while another request holds the lock.
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pages/form_token.h"
#include "pages/managed_file.h"
#include "pages_fixture.h"

namespace kovatest {
namespace {

// Refuses a third stream with ENFILE, the error for a full file table, so a managed file has to
// give up its stream before another can open. The count covers the streams of all requests
// together.
FILE *TwoStreams(const char *path, const char *mode) {
  if (CountOpenManagedStreams() >= 2) {
    errno = ENFILE;
    return nullptr;
  }
  // The first letter of the mode decides. Append must not truncate: a write file closed for room
  // is reopened that way and would lose its earlier output.
  int flags = mode[0] == 'r' ? O_RDONLY : mode[0] == 'a' ? (O_WRONLY | O_APPEND | O_CREAT) : (O_WRONLY | O_CREAT | O_TRUNC);
  int fd = open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return fdopen(fd, mode[0] == 'r' ? "rb" : mode[0] == 'a' ? "ab" : "wb");
}

class ManagedFileConcurrencyTest : public PagesTest {
 protected:
  void TearDown() override {
    SetManagedStreamOpener(nullptr);
    PagesTest::TearDown();
  }
};

TEST_F(ManagedFileConcurrencyTest, CopiesOfFourRequestsStayWholeWithTwoStreams) {
  std::string text;
  // A period of 23 does not divide a power of two, so a lost or repeated block shows: 4096 % 23 is
  // 2, and the letters after it would be off by two.
  for (int i = 0; i < 30000; ++i) text += static_cast<char>('A' + i % 23);
  ASSERT_TRUE(WriteFile(dir_ / "in.frm", text));
  SetManagedStreamOpener(TwoStreams);
  // Four copies with an input and an output each want eight streams where two are allowed.
  constexpr int kThreads = 4;
  std::vector<HttpRequest *> requests;
  for (int i = 0; i < kThreads; ++i) {
    requests.push_back(NewBareRequest(ws_, -1, "127.0.0.1", "test"));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the thread runs. What is
    // captured by reference outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      HttpRequest *request = requests[t];
      std::string out = dir_ / ("out" + std::to_string(t));
      // Opening and closing are done with CS_FORM held. The copy loop runs without it, so the
      // threads interleave and one may lose its stream to another between two bytes.
      OSCriticalSection(CS_FORM, "test", __LINE__);
      ManagedFile *in = OpenManagedFile(request, (dir_ / "in.frm").c_str(), "rb");
      ManagedFile *copy = OpenManagedFile(request, out.c_str(), "wb");
      OSEndCriticalSection(CS_FORM, "test", __LINE__);
      for (int c; (c = ManagedGetc(in)) >= 0;) {
        // ManagedPuts takes a terminated string, so each byte gets its own terminator. This works
        // because the text has no zero bytes.
        char byte[2] = {static_cast<char>(c), 0};
        ManagedPuts(copy, byte);
      }
      OSCriticalSection(CS_FORM, "test", __LINE__);
      CloseManagedFile(&copy);
      CloseManagedFile(&in);
      OSEndCriticalSection(CS_FORM, "test", __LINE__);
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(ReadFile(dir_ / ("out" + std::to_string(t))), text) << t;
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    ReleaseRequest(requests[t]);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  }
}

TEST_F(ManagedFileConcurrencyTest, AFileReadWholeGivesItsTokensWhileTheLockIsHeld) {
  ASSERT_TRUE(WriteFile(dir_ / "small.frm", "a <!.T>b"));
  std::string large;
  for (int i = 0; i < 9000; ++i) large += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(WriteFile(dir_ / "large.frm", large));
  OSCriticalSection(CS_FORM, "test", __LINE__);
  ManagedFile *small = OpenManagedFile(request_, (dir_ / "small.frm").c_str(), "rb");
  ManagedFile *big = OpenManagedFile(request_, (dir_ / "large.frm").c_str(), "rb");
  OSEndCriticalSection(CS_FORM, "test", __LINE__);
  // State -1 marks a file read whole when it was opened. The 9000 bytes of the other file are too
  // many for that, so it still depends on its stream.
  ASSERT_EQ(small->State, -1);
  ASSERT_NE(big->State, -1);
  // Another request is inside the page engine's lock meanwhile.
  OSCriticalSection(CS_FORM, "test", __LINE__);
  std::promise<std::vector<std::string>> tokens;
  std::thread reader([&] {
    std::vector<std::string> read;
    char buffer[kFormTokenSize];
    while (size_t n = ReadFormToken(small, buffer, sizeof buffer)) read.emplace_back(buffer, n);
    tokens.set_value(read);
  });
  std::future<std::vector<std::string>> got = tokens.get_future();
  // The wait has a limit, so a reader that did need the lock would give false here and finish
  // after the unlock, instead of hanging the test.
  const bool answered = got.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // A file still reading from its stream waits for the lock.
  std::promise<size_t> first;
  std::thread waiter([&] {
    char buffer[kFormTokenSize];
    first.set_value(ReadFormToken(big, buffer, sizeof buffer));
  });
  std::future<size_t> firstLength = first.get_future();
  // Here the timeout is the expected result: no token within 100 ms means the reader is blocked.
  const bool waited = firstLength.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
  // The lock goes before the joins. The second reader needs it to finish, so joining first would
  // deadlock.
  OSEndCriticalSection(CS_FORM, "test", __LINE__);
  reader.join();
  waiter.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(got.get(), (std::vector<std::string>{"a", " ", "<!.T>", "b"}));
  EXPECT_TRUE(waited);
  EXPECT_EQ(firstLength.get(), 2047u);
  OSCriticalSection(CS_FORM, "test", __LINE__);
  CloseManagedFile(&small);
  CloseManagedFile(&big);
  OSEndCriticalSection(CS_FORM, "test", __LINE__);
}

}  // namespace
}  // namespace kovatest
