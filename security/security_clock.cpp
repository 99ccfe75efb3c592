// The security folder's clock and its test seam.
#include "security/security_clock.h"

#include <atomic>

namespace {

std::atomic<time_t (*)()> g_clock{nullptr};

}  // namespace

time_t SecurityNow() {
  time_t (*clock)() = g_clock.load();
  return clock != nullptr ? clock() : time(nullptr);
}

void SetSecurityClock(time_t (*clock)()) { g_clock.store(clock); }
