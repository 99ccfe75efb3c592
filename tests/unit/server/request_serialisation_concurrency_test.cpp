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
#include "server/pool_strings.h"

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

// The key, the check and the wait on requests built by hand: which request reached
// the serialisation step first, whether it has published its URL, and the clock are the
// test's.
std::atomic<time_t> g_now{1000};
time_t FakeNow() { return g_now.load(); }

class SerialisationCheck : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    g_now = 1000;
    SetSerialisationClock(FakeNow);
  }
  void TearDown() override {
    SetSerialisationClock(nullptr);
    for (HttpRequest *request : made_) Release(request);
    DispatchTest::TearDown();
  }
  // A live request for url; published: its URL is in its connection node, as the
  // reader leaves it once the request line is parsed.
  HttpRequest *Live(const char *url, bool published) {
    HttpRequest *request = NewRequest(-1);
    request->FullUri = DuplicatePoolString(url, &ws_->MemoryRoot, &request->MemoryGroup, "test", __LINE__);
    if (published) Publish(request, url);
    made_.push_back(request);
    return request;
  }
  // A live request whose head and body are read: it has reached the serialisation step.
  HttpRequest *AtStep(const char *url) {
    HttpRequest *request = Live(url, true);
    Enter(request);
    return request;
  }
  void Enter(HttpRequest *request) {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    EnterSerialisationStep(request);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  }
  void Publish(HttpRequest *request, const char *url) {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    request->Connection->Flags |= CONNECTION_URL_PARSED;
    SetPoolString(&request->Connection->Url, url, &ws_->MemoryRoot, &ws_->MemoryGroup, "test", __LINE__);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  }
  void Leave(HttpRequest *request) {
    std::erase(made_, request);
    Release(request);
  }
  std::vector<HttpRequest *> made_;
};

TEST_F(SerialisationCheck, KeyByFlagsAndOption) {
  KOVAIsapiReference *record = Register("/s", 0, SlowProc);
  struct Case {
    DWORD flags;
    uint32_t wsFlags;
    const char *url;
    const char *key;  // nullptr: no key, the request runs at once
  } cases[] = {
      {KOVA_EXTENSION_SERIALIZE_NAME, 0x80, "/s/a?q", "/s"},
      {KOVA_EXTENSION_SERIALIZE_URL, 0x80, "/s/a", "/s/a"},
      {0, 0x80, "/s/a", nullptr},
      {0, 0, "/s/a", "/s/a"},
      {0, 0x80, "/nobody/a", nullptr},
      {0, 0, "/nobody/a", "/nobody/a"},
  };
  for (const Case &c : cases) {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    record->Flags = c.flags;
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    ws_->Flags = c.wsFlags;
    HttpRequest *request = Live(c.url, true);
    const char *key = GetRequestBlockKey(request);
    if (c.key == nullptr) {
      EXPECT_EQ(key, nullptr) << c.flags << " " << c.url;
    } else {
      ASSERT_NE(key, nullptr) << c.flags << " " << c.url;
      EXPECT_STREQ(key, c.key) << c.flags << " " << c.url;
    }
    Leave(request);
  }
}

TEST_F(SerialisationCheck, RequestsAheadBlockUntilTheyLeave) {
  HttpRequest *older = AtStep("/S/other");
  HttpRequest *newer = AtStep("/s/x");
  const time_t deadline = FakeNow() + kRequestBlockSeconds;
  EXPECT_TRUE(CheckForActiveRequestBlock(newer, "/s", deadline, true));       // a prefix, without case
  EXPECT_FALSE(CheckForActiveRequestBlock(newer, "/s/x", deadline, false));   // not this URL's prefix
  EXPECT_FALSE(CheckForActiveRequestBlock(older, "/s", deadline, true));      // newer requests never block
  Leave(older);
  EXPECT_FALSE(CheckForActiveRequestBlock(newer, "/s", deadline, false));
}

// The order is that of reaching the step, not of the accept: the request accepted first
// but read last waits behind the other.
TEST_F(SerialisationCheck, ArrivalOrderIsTheOrderOfReachingTheStep) {
  HttpRequest *acceptedFirst = Live("/s/x", true);
  HttpRequest *acceptedSecond = AtStep("/s/x");
  Enter(acceptedFirst);
  const time_t deadline = FakeNow() + kRequestBlockSeconds;
  EXPECT_FALSE(CheckForActiveRequestBlock(acceptedSecond, "/s/x", deadline, true));
  EXPECT_TRUE(CheckForActiveRequestBlock(acceptedFirst, "/s/x", deadline, true));
}

// Requests still being read never block: one without a URL yet, and one with its URL
// published but its head unfinished.
TEST_F(SerialisationCheck, RequestsStillBeingReadNeverBlock) {
  Live("/elsewhere", false);
  Live("/s/x", true);
  HttpRequest *newer = AtStep("/s/x");
  const time_t deadline = FakeNow() + kRequestBlockSeconds;
  EXPECT_FALSE(CheckForActiveRequestBlock(newer, "/s/x", deadline, true));
  EXPECT_FALSE(CheckForActiveRequestBlock(newer, "/s", deadline, true));
}

TEST_F(SerialisationCheck, AFinishedRequestBlocksNobodyWhileStillListed) {
  HttpRequest *older = AtStep("/s/x");
  HttpRequest *newer = AtStep("/s/x");
  const time_t deadline = FakeNow() + kRequestBlockSeconds;
  EXPECT_TRUE(CheckForActiveRequestBlock(newer, "/s/x", deadline, true));
  FinishSerialisedRequest(older);
  EXPECT_NE(older->ActiveRequest, nullptr);  // still on the list for the debug pages
  EXPECT_FALSE(CheckForActiveRequestBlock(newer, "/s/x", deadline, false));
}

TEST_F(SerialisationCheck, WaitEndsAtTheDeadlineOnTheInjectedClock) {
  Register("/s", KOVA_EXTENSION_SERIALIZE_URL, SlowProc);
  AtStep("/s/x");  // never finishes
  HttpRequest *newer = Live("/s/x", true);
  std::atomic<bool> done{false};
  std::atomic<time_t> endedAt{0};
  std::thread waiter([&] {
    SerialiseRequest(newer);
    endedAt = FakeNow();
    done = true;
  });
  // The clock jumps past any deadline the waiter may have taken; the waiter's own
  // re-checks must notice without any wake.
  for (int i = 0; i < 500 && !done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_now += kRequestBlockSeconds + 100;
  }
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_GT(endedAt.load(), 1000 + kRequestBlockSeconds);  // it did wait
}

TEST_F(SerialisationCheck, FinishingWakesTheWaiter) {
  Register("/s", KOVA_EXTENSION_SERIALIZE_URL, SlowProc);
  HttpRequest *older = AtStep("/s/x");
  HttpRequest *newer = Live("/s/x", true);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    SerialiseRequest(newer);
    done = true;
  });
  // Bounded: the clock never moves, so only the finish can end the wait.
  for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(done.load());
  FinishSerialisedRequest(older);
  waiter.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
