// The failed-login counts of at most 1024 client addresses, the least recently touched
// dropped first, under a leaf mutex; times from the security clock.
#include "security/login_limits.h"

#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

#include "security/security_clock.h"
#include "security/trust_options.h"

namespace {

// Keeps recent failed logins for each client address and locks an address out when they reach the
// limit. g_counts finds an entry and g_order ranks the same addresses by their last recorded
// failure; both change together under g_mutex. A login calls CheckLoginLockout first, then records
// a failure or clears the address. A limit of 0 or less turns counting and lockouts off.
constexpr size_t kMaxAddresses = 1024;

struct AddressCount {
  std::deque<time_t> Failures;  // within the window, oldest first
  time_t LockedUntil = 0;
  bool Announced = false;
  // The address's node in g_order; splice moves the node without invalidating this iterator.
  std::list<uint32_t>::iterator Order;
};

std::mutex g_mutex;
std::unordered_map<uint32_t, AddressCount> g_counts;
std::list<uint32_t> g_order;  // most recently touched first

AddressCount &Touch(uint32_t address) {
  auto found = g_counts.find(address);
  if (found != g_counts.end()) {
    g_order.splice(g_order.begin(), g_order, found->second.Order);
    return found->second;
  }
  if (g_counts.size() >= kMaxAddresses) {
    // The map entry goes first, as its key is read from the list node that pop_back destroys.
    g_counts.erase(g_order.back());
    g_order.pop_back();
  }
  g_order.push_front(address);
  AddressCount &count = g_counts[address];
  count.Order = g_order.begin();
  return count;
}

}  // namespace

LoginLockout CheckLoginLockout(uint32_t address) {
  LoginLockout answer{false, false};
  if (TnxKovaLoginFailureLimit.load() <= 0) return answer;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Looked up without Touch, so a check neither creates an entry nor renews its place in the
  // order.
  auto found = g_counts.find(address);
  if (found == g_counts.end()) return answer;
  AddressCount &count = found->second;
  if (count.LockedUntil == 0) return answer;
  if (SecurityNow() >= count.LockedUntil) {
    count.LockedUntil = 0;
    count.Announced = false;
    count.Failures.clear();
    return answer;
  }
  answer.Locked = true;
  answer.FirstRefusal = !count.Announced;
  count.Announced = true;
  return answer;
}

bool RecordLoginFailure(uint32_t address) {
  const int limit = TnxKovaLoginFailureLimit.load();
  if (limit <= 0) return false;
  const time_t now = SecurityNow();
  const time_t window = static_cast<time_t>(TnxKovaLoginFailureWindowMins.load()) * 60;
  std::lock_guard<std::mutex> lock(g_mutex);
  AddressCount &count = Touch(address);
  while (!count.Failures.empty() && count.Failures.front() <= now - window) count.Failures.pop_front();
  count.Failures.push_back(now);
  // Failures during a lockout do not extend it. An expired LockedUntil also stops here until
  // CheckLoginLockout resets it, so that call must come first.
  if (count.LockedUntil != 0 || count.Failures.size() < static_cast<size_t>(limit)) return false;
  count.LockedUntil = now + static_cast<time_t>(TnxKovaLoginLockoutMins.load()) * 60;
  count.Announced = false;
  return true;
}

void ClearLoginFailures(uint32_t address) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto found = g_counts.find(address);
  if (found == g_counts.end()) return;
  g_order.erase(found->second.Order);
  g_counts.erase(found);
}

void ResetLoginLimits() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_counts.clear();
  g_order.clear();
}
