// The user check under load: one browser's parallel requests, many browsers at once,
// users-file re-reads and password changes meanwhile. Every request sees a whole user
// (name and group of one user), never a torn pair.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "check_fixture.h"

namespace {

using kovatest::CheckReply;
using kovatest::HashOf;
using kovatest::MakeRecord;

bool Whole(const CheckReply &reply) {
  return (reply.user == "admin" && reply.group == "administrator") ||
         (reply.user == "anonymous" && reply.group == "anonymous") ||
         (reply.user == "oper" && reply.group == "operator");
}

class UserCheckConcurrency : public kovatest::UserCheckTest {
 protected:
  void SetUp() override {
    UserCheckTest::SetUp();
    WriteUsers({MakeRecord("admin", "administrator", HashOf("admin", "pw").c_str()),
                MakeRecord("oper", "operator", HashOf("oper", "op").c_str())});
  }
};

TEST_F(UserCheckConcurrency, BrowsersRereadsAndPasswordChangesTogether) {
  constexpr int kRounds = 60;
  std::mutex latestMutex;
  CheckReply shared = Login(Get("").value, "admin", "pw");
  ASSERT_TRUE(shared.accepted);
  std::string latest = shared.value;
  std::atomic<int> torn{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  // One browser: parallel requests that each send the newest cookie they know.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::string cookie;
        {
          std::lock_guard<std::mutex> lock(latestMutex);
          cookie = latest;
        }
        CheckReply reply = Get(cookie);
        if (!Whole(reply)) ++torn;
        std::lock_guard<std::mutex> lock(latestMutex);
        latest = reply.value;
      }
    });
  }
  // Many browsers, each logging in and using its own cookie.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      const char *user = t % 2 == 0 ? "admin" : "oper";
      const char *password = t % 2 == 0 ? "pw" : "op";
      CheckReply reply = Login(Get("").value, user, password);
      for (int i = 0; i < kRounds; ++i) {
        if (!Whole(reply)) ++torn;
        reply = Get(reply.value);
      }
    });
  }
  // Re-reads and password changes of a user nobody logs in with.
  std::thread rereads([&] {
    while (!stop.load()) TnxKovaReadACL(ws_.get());
  });
  std::thread changes([&] {
    kovatest::TestRequest admin(ws_.get(), "admin", "administrator");
    for (int i = 0; i < 20 && !stop.load(); ++i) {
      const std::string hash = HashOf("oper", "op");
      TnxKovaSetPasswordHash(admin.get(), "oper", hash.c_str());
    }
  });
  for (std::thread &thread : threads) thread.join();
  stop.store(true);
  rereads.join();
  changes.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(UserTableRef(ws_.get()).Count(), 2u);
}

}  // namespace
