// The named-form lock is held for the form step only: a page that names its form is
// written, rendered and deleted under CS_NAMEDFORM, and sent after the lock is left,
// so a client that does not read never holds up another request's status page.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "../server/dispatch_fixture.h"
#include "pages/pages.h"
#include "server/mapping_hooks.h"
#include "server/request_hook_defaults.h"
#include "pages/response_pages.h"

namespace kovatest {
namespace {

// Runs two pages through the request dispatcher to see how long the named-form lock is kept. The
// first page records, inside a form tag and again after sending, whether its request holds the
// lock, whether the form file is left and whether another thread can enter. Each flag starts at
// the value that fails its check, so a page that never ran cannot pass. The second page goes to a
// client that reads nothing while another request asks for a 404 page.
std::atomic<bool> g_heldInStep{false};
std::atomic<bool> g_heldAfter{true};
std::atomic<bool> g_formLeft{true};
std::atomic<bool> g_lockFreeAfter{false};
std::atomic<BOOL> g_registration{FALSE};
std::string g_formPath;

// Whether another thread can take the named-form lock within a few seconds.
bool NamedFormLockIsFree() {
  std::atomic<bool> taken{false};
  std::thread taker([&] {
    OSCriticalSection(CS_NAMEDFORM, "test", __LINE__);
    taken = true;
    OSEndCriticalSection(CS_NAMEDFORM, "test", __LINE__);
  });
  for (int i = 0; i < 500 && !taken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The result is read before the lock is left here, because the taker sets taken as soon as it
  // gets in. Without that release a taker blocked by this thread would never finish and join would
  // hang.
  const bool free = taken.load();
  if (!free) OSEndCriticalSection(CS_NAMEDFORM, "test", __LINE__);
  taker.join();
  return free;
}

int InStep(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) {
  g_heldInStep = static_cast<HttpRequest *>(ecb->ConnID)->HoldsNamedFormLock != 0;
  print(ecb, "%s", "step");
  return 0;
}
const TagTableEntry kTable[] = {{"InStep", InStep}, {nullptr, nullptr}};

DWORD SmallPage(EXTENSION_CONTROL_BLOCK *ecb) {
  HttpRequest *request = static_cast<HttpRequest *>(ecb->ConnID);
  // The form name small becomes small.frm in the extension cache directory, which is the file
  // looked for afterwards.
  TnxKovaSendFormPage(ecb, const_cast<TagTableEntry *>(kTable), "<!.DOCFORM=small><!.InStep>");
  g_heldAfter = request->HoldsNamedFormLock != 0;
  char cache[260];
  TnxKovaServerHooks.MakeExtensionCachePath(ecb, cache);
  g_formLeft = kovatest::FileExists(std::string(cache) + "small.frm");
  g_lockFreeAfter = NamedFormLockIsFree();
  g_registration = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_ISAPI_REGISTRATION, nullptr, nullptr, nullptr);
  return HSE_STATUS_SUCCESS;
}

DWORD BigPage(EXTENSION_CONTROL_BLOCK *ecb) {
  // One MiB of body is far more than a Unix socket normally buffers, so sending blocks while the
  // client does not read.
  static const std::string page = "<!.DOCFORM=big>" + std::string(1 << 20, 'b');
  TnxKovaSendFormPage(ecb, nullptr, page.c_str());
  return HSE_STATUS_SUCCESS;
}

void NoReconfiguration(WorkingSet *) {}

class NamedFormTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    InstallPageHooks();
    TnxKovaMappingHooks.ReconfigureInstance = NoReconfiguration;
  }
  void TearDown() override {
    // The mapping hooks are global, so the defaults go back before another test can meet the stub.
    TnxKovaMappingHooks = kDefaultMappingHooks;
    DispatchTest::TearDown();
  }
};

TEST_F(NamedFormTest, TheLockCoversTheFormStepOnly) {
  Register("/small", 0, SmallPage);
  const std::string answer = Exchange("GET /small HTTP/1.0\r\n\r\n");
  EXPECT_EQ(BodyOf(answer), "step");
  EXPECT_TRUE(g_heldInStep);
  EXPECT_FALSE(g_heldAfter);
  EXPECT_FALSE(g_formLeft);
  EXPECT_TRUE(g_lockFreeAfter);
  EXPECT_TRUE(g_registration);
}

TEST_F(NamedFormTest, AClientThatDoesNotReadHoldsUpNoStatusPage) {
  Register("/big", 0, BigPage);
  Register("/", 0, DefaultGenericProxyServer);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::string request = "GET /big HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(pair[1], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ::shutdown(pair[1], SHUT_WR);
  HttpRequest *stalled = NewRequest(pair[0]);
  std::thread slow([&] {
    TnxKovaParseHttp(stalled, &stalled->DataInBuffer, &stalled->DataInSize, &stalled->BytesReceived,
                     &stalled->BytesConsumed);
  });
  // Wait until the big page is being sent: its bytes fill the socket.
  int queued = 0;
  // FIONREAD counts bytes that have arrived and are still unread at the client's end; a value
  // above 0 shows that sending has begun. The wait gives up after 1000 rounds of 10 ms.
  for (int i = 0; i < 1000 && queued == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ioctl(pair[1], FIONREAD, &queued);
  }
  EXPECT_GT(queued, 0);

  auto other = std::async(std::launch::async, [&] { return Exchange("GET /missing.htm HTTP/1.0\r\n\r\n"); });
  const bool answered = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the 404 page waited for the stalled client";
  // The stalled client goes away; its request ends.
  ::close(pair[1]);
  // Closing the client's end first makes the blocked send fail, which lets the thread finish. The
  // request is released after the join since the thread uses it until then.
  slow.join();
  Release(stalled);
  if (answered) {
    const std::string page = other.get();
    EXPECT_EQ(StatusLineOf(page), "HTTP/1.0 404 Not Found");
    EXPECT_NE(page.find("HTTP Server Response"), std::string::npos);
  }
}

}  // namespace
}  // namespace kovatest
