// The process-wide option values that server code reads; the user-options code sets
// them from the options it loads. Until then they hold the options' defaults.
#pragma once

#include <atomic>
#include <cstdint>

struct OptionValues {
  std::atomic<int32_t> ReleaseFreeMemoryMinutes{30};
  std::atomic<int32_t> UserExpirationDays{7};
  std::atomic<int32_t> UserExpirationMinutes{0};  // overrides the days when not 0
  std::atomic<int32_t> ForceBadPostFailure{0};
};

inline OptionValues TnxKovaOptionValues;

// Option bits of the WorkingSet flag word, read as they stand.
constexpr uint32_t OPTION_SLEEP_MODE_CHECK = 0x40000;
constexpr uint32_t OPTION_SCHEDULER_OFF = 0x200000;
constexpr uint32_t OPTION_SSL_OFF = 0x40000000;
