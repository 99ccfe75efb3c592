// Every row of the system tag table rendered the way the interpreter prints (CS_FORM
// around each write), inside a named form and beside it on another thread: no lock is
// taken out of order (the sanitizer builds check the order), no client request goes
// out under the named-form lock, and the verification request of the extension list
// goes out with no lock held.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <future>
#include <thread>

#include "pages/system_tag_table.h"
#include "pages_fixture.h"
#include "server/config_file.h"
#include "server/extension_file.h"

namespace kovatest {
namespace {

std::atomic<int> g_requests{0};
std::atomic<int> g_requestsUnderLock{0};

int CountingGet(WorkingSet *, const char *, int, int, int (*)(HttpClient *), void *) {
  ++g_requests;
  if (!ServerLockFree()) ++g_requestsUnderLock;
  return 0;
}

int Bound(int, WorkingSet *) { return 1; }

// As the interpreter writes: each piece under CS_FORM.
int FormPrint(EXTENSION_CONTROL_BLOCK *, const char *format, ...) {
  OSCriticalSection(CS_FORM, "test", __LINE__);
  char text[256];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  OSEndCriticalSection(CS_FORM, "test", __LINE__);
  return n;
}

class SystemTagsConcurrency : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    TnxKovaServerHooks.ClientGetUrl = CountingGet;
    saved_ = g_TnxKovaIsPortBound;
    g_TnxKovaIsPortBound = Bound;
    image_.View.Records.resize(1);
    snprintf(image_.View.Records[0].Name, sizeof image_.View.Records[0].Name, "OtherInstance");
    // A port that somebody holds: the verification is asked for.
    holder_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder_, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder_, reinterpret_cast<sockaddr *>(&address), &length);
    const int port = ntohs(address.sin_port);
    image_.View.Records[0].Port = static_cast<uint32_t>(port);
    snprintf(extension_.HostInetPort, sizeof extension_.HostInetPort, "%d", port);
    ws_->Configuration = &image_;
    ws_->Extensions = &extension_;
    g_requests = 0;
    g_requestsUnderLock = 0;
  }
  void TearDown() override {
    ws_->Configuration = nullptr;
    ws_->Extensions = nullptr;
    g_TnxKovaIsPortBound = saved_;
    if (holder_ >= 0) ::close(holder_);
    PagesTest::TearDown();
  }
  void RenderEveryRow(HttpRequest *request, int stamp) {
    for (const TagTableEntry *row = SystemTagTable; row->Name != nullptr; ++row) {
      request->FormValue = const_cast<char *>("AnonymousAccess");
      row->Handler(request->ControlBlock, FormPrint, stamp);
    }
    request->FormValue = nullptr;
  }
  ConfigurationImage image_;
  int (*saved_)(int, WorkingSet *) = nullptr;
  int holder_ = -1;
};

TEST_F(SystemTagsConcurrency, NamedFormRenderingSendsNoRequestAndKeepsTheOrder) {
  HttpRequest *other = NewRequest();
  const int otherPeer = peer_;
  std::atomic<bool> stop{false};
  std::thread beside([&] {
    for (int i = 0; i < 20 && !stop.load(); ++i) RenderEveryRow(other, i % 2 == 0 ? 0 : -1);
  });
  for (int i = 0; i < 10; ++i) {
    OSCriticalSection(CS_NAMEDFORM, "test", __LINE__);
    request_->HoldsNamedFormLock = 1;
    RenderEveryRow(request_, 0);
    RenderEveryRow(request_, -1);
    request_->HoldsNamedFormLock = 0;
    OSEndCriticalSection(CS_NAMEDFORM, "test", __LINE__);
  }
  stop = true;
  beside.join();
  EXPECT_EQ(g_requestsUnderLock.load(), 0);

  // Alone inside the named form: no request at all.
  g_requests = 0;
  OSCriticalSection(CS_NAMEDFORM, "test", __LINE__);
  request_->HoldsNamedFormLock = 1;
  RenderEveryRow(request_, 0);
  request_->HoldsNamedFormLock = 0;
  OSEndCriticalSection(CS_NAMEDFORM, "test", __LINE__);
  EXPECT_EQ(g_requests.load(), 0);
  // Outside it the extension list verifies its candidate, with no lock held.
  RenderEveryRow(request_, 0);
  EXPECT_GE(g_requests.load(), 1);
  EXPECT_EQ(g_requestsUnderLock.load(), 0);

  peer_ = otherPeer;
  EndRequest(other);
}

}  // namespace
}  // namespace kovatest
