// The clock of the security folder: sessions, sequence numbers and their expiry read
// the time here, so tests can move it without waiting.
#pragma once

#include <ctime>

// The current time in seconds.
time_t SecurityNow();
// Replaces the clock; NULL restores the system clock.
void SetSecurityClock(time_t (*clock)());
