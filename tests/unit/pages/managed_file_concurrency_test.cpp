// Managed files of several requests at once under a stream table that is always
// full: each request's output comes out whole, whoever's streams were closed for room.
#include <fcntl.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "pages/managed_file.h"
#include "pages_fixture.h"

namespace kovatest {
namespace {

FILE *TwoStreams(const char *path, const char *mode) {
  if (CountOpenManagedStreams() >= 2) {
    errno = ENFILE;
    return nullptr;
  }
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
  for (int i = 0; i < 30000; ++i) text += static_cast<char>('A' + i % 23);
  ASSERT_TRUE(WriteFile(dir_ / "in.frm", text));
  SetManagedStreamOpener(TwoStreams);
  constexpr int kThreads = 4;
  std::vector<HttpRequest *> requests;
  for (int i = 0; i < kThreads; ++i) {
    requests.push_back(NewBareRequest(ws_, -1, "127.0.0.1", "test"));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      HttpRequest *request = requests[t];
      std::string out = dir_ / ("out" + std::to_string(t));
      OSCriticalSection(CS_FORM, "test", __LINE__);
      ManagedFile *in = OpenManagedFile(request, (dir_ / "in.frm").c_str(), "rb");
      ManagedFile *copy = OpenManagedFile(request, out.c_str(), "wb");
      OSEndCriticalSection(CS_FORM, "test", __LINE__);
      for (int c; (c = ManagedGetc(in)) >= 0;) {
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

}  // namespace
}  // namespace kovatest
