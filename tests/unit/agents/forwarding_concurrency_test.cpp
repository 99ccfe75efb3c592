// Parallel forwarded requests of one browser session while another request of that
// session changes its user and sequence number: every forwarded request names one
// user, and its cookie carries a number and a signature of that same user.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding_fixture.h"

namespace kovatest {
namespace {

// Four threads of eight requests give 32 forwards that share one session, while a changer thread
// keeps rewriting that session's user and number under CS_TOKENS. The peer records each request,
// and the checks run after all threads have joined. For each request the signature is computed
// again from the user it names, so a name from one moment and a hash from another give a mismatch.
constexpr int kThreads = 4;
constexpr int kRounds = 8;

std::string HeaderValue(const std::string &request, const std::string &name) {
  const size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // The match starts at the line break before the name, so four bytes are added for that break and
  // the colon with its blank. For "Cookie" the value starts at at + 10.
  const size_t start = at + 4 + name.size();
  return request.substr(start, request.find("\r\n", start) - start);
}

TEST(ForwardingConcurrency, ParallelRequestsOfOneSessionSignWithTheUserTheyName) {
  TempDir dir;
  ClientInstance instance(dir.path());
  InstallUsers(instance.get(), {"alice", "bobby"});
  HttpSession session{};
  session.UserNumber = 7;
  session.SequenceNumber = 0x100;
  snprintf(session.UserName, sizeof session.UserName, "%s", "alice");

  Peer *self = nullptr;
  Peer peer(Answer(self, "HTTP/1.0 200 OK\r\nContent-length: 2\r\n\r\nok"), kThreads * kRounds, nullptr, 64);
  self = &peer;

  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (uint32_t turn = 0; !done.load(); ++turn) {
      // Name and number change within one hold of the section, so a reader that takes both within
      // one hold cannot see half a change.
      OSCriticalSection(CS_TOKENS, "test", __LINE__);
      snprintf(session.UserName, sizeof session.UserName, "%s", turn % 2 ? "bobby" : "alice");
      session.SequenceNumber = 0x100 + turn;
      OSEndCriticalSection(CS_TOKENS, "test", __LINE__);
      std::this_thread::yield();
    }
  });
  std::atomic<int> relayed{0};
  std::vector<std::thread> browsers;
  for (int t = 0; t < kThreads; ++t) {
    browsers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        BrowserRequest browser(instance.get(), "GET /agent/page.htm HTTP/1.0");
        browser.Header(("Cookie: " + BrowserToken(7, 0x100)).c_str());
        browser.Session(&session);
        if (browser.ForwardTo(peer.port()) && browser.written().find("\r\n\r\nok") != std::string::npos) ++relayed;
      }
    });
  }
  for (std::thread &b : browsers) b.join();
  // Set after the browsers have joined, so the session keeps changing for as long as requests are
  // being forwarded.
  done = true;
  changer.join();

  EXPECT_EQ(relayed.load(), kThreads * kRounds);
  const std::vector<std::string> requests = peer.requests();
  ASSERT_EQ(requests.size(), static_cast<size_t>(kThreads * kRounds));
  for (const std::string &request : requests) {
    const std::string user = HeaderValue(request, "Tarnex-WBEM-UserName");
    ASSERT_TRUE(user == "alice" || user == "bobby") << request;
    const std::string value = HeaderValue(request, "Cookie");
    // The value is 84 characters followed by a 32-character digest; the sequence number is the
    // eight hex digits at offset 68.
    ASSERT_EQ(value.size(), 116u) << request;
    const uint32_t sequence = static_cast<uint32_t>(std::stoul(value.substr(68, 8), nullptr, 16));
    EXPECT_GE(sequence, 0x100u);
    char d3[33];
    // The signed text is the first 84 characters with the named user's stored hash behind them.
    MD5HexDigest((value.substr(0, 84) + StoredHash(user.c_str())).c_str(), d3);
    EXPECT_EQ(value.substr(84), d3) << user;
  }
  EXPECT_EQ(instance->ClientCount.load(), 0);
  InstallUserTable(instance.get(), nullptr);
}

}  // namespace
}  // namespace kovatest
