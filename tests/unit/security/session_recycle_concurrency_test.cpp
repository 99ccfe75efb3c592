// Recycling sessions while requests are being served: a session that a live request
// holds is never the one recycled, so no request loses the cache directory it writes
// its page into and no two browsers share a session; the recycled directory's tree is
// gone when the user check returns.
#include <dirent.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "check_fixture.h"
#include "server/request_reader.h"

namespace {

namespace fs = std::filesystem;
using kovatest::UserNumberOf;

// A request on the instance's connection list, as the listener leaves one, through
// the user check with cookie (none when empty).
struct LiveRequest {
  WorkingSet *ws;
  HttpRequest *request;

  LiveRequest(WorkingSet *w, const std::string &cookie) : ws(w) {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    request = kovatest::NewBareRequest(ws, -1, "127.0.0.1", "test");
    request->Connection = FindOrAddConnectionData(ws, request);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    request->ServerVariables = NewServerVariableTable(request);
    request->FullUri = DuplicatePoolString("/page.htm", &ws->MemoryRoot, &request->MemoryGroup, "test", __LINE__);
    if (!cookie.empty()) {
      request->Cookie = DuplicatePoolString(cookie.c_str(), &ws->MemoryRoot, &request->MemoryGroup, "test", __LINE__);
      TnxKovaPutServerVariable(request, "HTTP_COOKIE", nullptr, cookie.c_str(), 1);
    }
    TnxKovaUpdateUserToken(request);
  }
  ~LiveRequest() {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    if (request->Connection != nullptr) request->Connection->Request = nullptr;
    TnxKovaClearPool(ws->MemoryRoot, request->MemoryGroup, "test", __LINE__);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  }
  uint32_t number() const { return request->UserId; }
  std::string cookie() const {
    std::string text = request->SetCookie != nullptr ? request->SetCookie : "";
    return text.substr(0, text.find(';'));
  }
};

class SessionRecycle : public kovatest::UserCheckTest {
 protected:
  // A page of one request in the user's cache; requests of one user name theirs apart,
  // as the page engine does.
  fs::path PageOf(uint32_t number, int which = 0) {
    char name[32];
    snprintf(name, sizeof name, "cache/USER%04X/PORT08FD", number & 0xFFFF);
    return fs::path(dir_.path()) / name / ("page" + std::to_string(which) + ".htm");
  }
  bool WritePage(uint32_t number, int which = 0) {
    const fs::path page = PageOf(number, which);
    std::error_code error;
    fs::create_directories(page.parent_path(), error);
    std::ofstream out(page);
    out << "page";
    return out.good();
  }
  int Sessions() {
    int count = 0;
    for (HttpSession *s = ws_->Sessions; s != nullptr; s = s->Next) ++count;
    return count;
  }
  // Names in the cache directory that begin with '.': trees set aside and not removed.
  int SetAsideLeft() {
    int left = 0;
    for (const auto &entry : fs::directory_iterator(fs::path(dir_.path()) / "cache")) {
      if (entry.path().filename().string()[0] == '.') ++left;
    }
    return left;
  }
};

TEST_F(SessionRecycle, TheLeastRecentlyUsedSessionThatNoLiveRequestHoldsIsRecycled) {
  // The oldest session belongs to a request that is still being served.
  auto live = std::make_unique<LiveRequest>(ws_.get(), "");
  const uint32_t held = live->number();
  ASSERT_TRUE(WritePage(held));
  std::vector<std::string> cookies;
  for (int i = 1; i < kSessionLimit; ++i) {
    kovatest::g_checkNow += 1;
    cookies.push_back(Get("").value);
  }
  ASSERT_EQ(Sessions(), kSessionLimit);
  const uint32_t next = UserNumberOf(cookies[0]);
  ASSERT_TRUE(WritePage(next));

  kovatest::g_checkNow += 1;
  const uint32_t newcomer = UserNumberOf(Get("").value);
  EXPECT_EQ(newcomer, next);
  EXPECT_TRUE(fs::exists(PageOf(held)));
  EXPECT_FALSE(fs::exists(PageOf(next).parent_path().parent_path()));
  EXPECT_EQ(SetAsideLeft(), 0);
  EXPECT_EQ(Sessions(), kSessionLimit);

  // Once its request has ended, the held session is the oldest and goes next.
  live.reset();
  kovatest::g_checkNow += 1;
  EXPECT_EQ(UserNumberOf(Get("").value), held);
  EXPECT_FALSE(fs::exists(PageOf(held).parent_path().parent_path()));
  EXPECT_EQ(SetAsideLeft(), 0);
}

TEST_F(SessionRecycle, WhenEveryRequestHoldsItsSessionANewcomerGetsNone) {
  std::vector<std::unique_ptr<LiveRequest>> live;
  for (int i = 0; i < kSessionLimit; ++i) {
    live.push_back(std::make_unique<LiveRequest>(ws_.get(), ""));
    ASSERT_TRUE(WritePage(live.back()->number()));
  }
  kovatest::CheckReply newcomer = Get("");
  EXPECT_TRUE(newcomer.setCookie.empty());
  EXPECT_EQ(newcomer.userGroup, "anonymous");
  for (const auto &request : live) EXPECT_TRUE(fs::exists(PageOf(request->number()))) << request->number();
  EXPECT_EQ(Sessions(), kSessionLimit);
  live.pop_back();
  EXPECT_FALSE(Get("").setCookie.empty());
}

TEST_F(SessionRecycle, PagesOfLiveRequestsSurviveNewBrowsersArriving) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  std::mutex holdersMutex;
  std::map<HttpSession *, int> holders;
  std::atomic<int> lostPages{0}, sharedSessions{0}, noSession{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string cookie;
      for (int i = 0; i < kRounds; ++i) {
        // Most requests come from new browsers; some come back with their cookie.
        LiveRequest live(ws_.get(), i % 4 == 3 ? cookie : "");
        HttpSession *session = live.request->Session;
        if (session == nullptr) {
          ++noSession;
          continue;
        }
        bool fresh = i % 4 != 3;
        {
          std::lock_guard<std::mutex> lock(holdersMutex);
          if (fresh && holders[session]++ != 0) ++sharedSessions;
        }
        if (!WritePage(live.number(), t)) ++lostPages;
        std::this_thread::yield();
        if (!fs::exists(PageOf(live.number(), t))) ++lostPages;
        if (fresh) {
          std::lock_guard<std::mutex> lock(holdersMutex);
          --holders[session];
        }
        if (t % 2 == 0) cookie = live.cookie();
        // The page leaves with its request, as the request's clean-up deletes it.
        std::error_code error;
        fs::remove(PageOf(live.number(), t), error);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(lostPages.load(), 0);
  EXPECT_EQ(sharedSessions.load(), 0);
  EXPECT_EQ(noSession.load(), 0);
  EXPECT_EQ(Sessions(), kSessionLimit);
  EXPECT_EQ(SetAsideLeft(), 0);
}

}  // namespace
