// Serialised extension calls over real requests: a URL-keyed extension never runs two
// calls at once; an unserialised one does.
#include "server/request_serialisation.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch_fixture.h"

namespace {

using kovatest::DispatchTest;

std::mutex g_mutex;
std::vector<std::string> g_events;
std::atomic<int> g_inside{0};
std::atomic<int> g_most{0};
std::atomic<bool> g_release{false};
std::atomic<int> g_restricted{0};

void Event(const std::string &e) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.push_back(e);
}

DWORD SlowProc(EXTENSION_CONTROL_BLOCK *ecb) {
  int now = ++g_inside;
  int most = g_most.load();
  while (now > most && !g_most.compare_exchange_weak(most, now)) {
  }
  std::string tag = ecb->lpszQueryString;
  Event(tag + "-enter");
  if (tag == "first") {
    while (!g_release) std::this_thread::yield();
  }
  Event(tag + "-leave");
  --g_inside;
  return HSE_STATUS_SUCCESS;
}

bool CountRestrict(HttpRequest *, int *) {
  ++g_restricted;
  return true;
}

class Serialisation : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    g_events.clear();
    g_inside = 0;
    g_most = 0;
    g_release = false;
    g_restricted = 0;
    TnxKovaServerHooks.RestrictAccess = CountRestrict;
  }

  void RunTwo(bool waitForSecondCall) {
    std::thread first([&] { Exchange("GET /s/x?first HTTP/1.0\r\n\r\n"); });
    while (g_inside == 0) std::this_thread::yield();
    std::thread second([&] { Exchange("GET /s/x?second HTTP/1.0\r\n\r\n"); });
    if (waitForSecondCall) {
      // Overlap expected: the first call ends only once the second one runs.
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(g_mutex);
          if (g_events.size() >= 2) break;
        }
        std::this_thread::yield();
      }
    } else {
      while (g_restricted < 2) std::this_thread::yield();
      // Give the second request the chance to run into the wait (the test stays
      // valid, only weaker, when it has not yet got there).
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    g_release = true;
    first.join();
    second.join();
  }
};

TEST_F(Serialisation, UrlKeyedCallsNeverOverlap) {
  Register("/s", KOVA_EXTENSION_SERIALIZE_URL, SlowProc);
  RunTwo(false);
  EXPECT_EQ(g_most.load(), 1);
  EXPECT_EQ(g_events, (std::vector<std::string>{"first-enter", "first-leave", "second-enter", "second-leave"}));
}

TEST_F(Serialisation, NameKeyedCallsNeverOverlap) {
  Register("/s", KOVA_EXTENSION_SERIALIZE_NAME, SlowProc);
  RunTwo(false);
  EXPECT_EQ(g_most.load(), 1);
}

TEST_F(Serialisation, UnserialisedCallsOverlap) {
  Register("/s", 0, SlowProc);
  RunTwo(true);
  EXPECT_EQ(g_most.load(), 2);
}

TEST_F(Serialisation, UrlSynchronizationOnKeysEveryUrl) {
  ws_->Flags = 0;  // the option bit clear: other extensions are keyed on their URL
  Register("/s", 0, SlowProc);
  RunTwo(false);
  EXPECT_EQ(g_most.load(), 1);
}

}  // namespace
