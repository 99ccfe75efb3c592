// Races of the trust code: failures of one address counted from many threads at once,
// and one signature presented by many requests at once serves exactly one of them.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "security/login_limits.h"
#include "security/replay_cache.h"
#include "security/security_clock.h"
#include "security/trust_options.h"

namespace {

// Starts threads that call the login failure counter or the replay cache at the same moment and
// checks that exactly one call returns true. Both keep state outside the tests, so each test pins
// the security clock to Fixed and clears that state before its threads start, joins them before it
// reads the atomic count, and resets state and clock at the end.
time_t Fixed() { return 1800000000; }

TEST(TrustConcurrency, ParallelFailuresOfOneAddressAreAllCounted) {
  SetSecurityClock(Fixed);
  ResetLoginLimits();
  constexpr int kThreads = 8, kEach = 25;
  // The limit is the total of 8 * 25 = 200 failures, so a single lost increment would leave the
  // count at 199 and no call would report a lockout.
  TnxKovaLoginFailureLimit = kThreads * kEach;
  std::atomic<int> lockouts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (RecordLoginFailure(0x0100007F)) ++lockouts;
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(lockouts.load(), 1) << "the last of all failures starts the lockout";
  EXPECT_TRUE(CheckLoginLockout(0x0100007F).Locked);
  TnxKovaLoginFailureLimit = 5;
  ResetLoginLimits();
  SetSecurityClock(nullptr);
}

TEST(TrustConcurrency, OneSignatureServesOneOfManyRequestsAtOnce) {
  SetSecurityClock(Fixed);
  ReplayCacheReset();
  for (int round = 0; round < 20; ++round) {
    // A key of its own per round keeps the entry of an earlier round from refusing all eight
    // threads.
    const std::string key = "signature-" + std::to_string(round);
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        if (ReplayCacheInsert(key, Fixed() + 300, nullptr)) ++served;
      });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(served.load(), 1) << round;
  }
  ReplayCacheReset();
  SetSecurityClock(nullptr);
}

}  // namespace
