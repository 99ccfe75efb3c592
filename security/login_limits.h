// The limit on failed logins: failures counted per client address, a lockout once the
// limit is reached within the window, and a success that clears the count.
#pragma once

#include <cstdint>

struct LoginLockout {
  bool Locked;
  // The first refusal of this lockout (the one that writes the event).
  bool FirstRefusal;
};

// Whether address (network byte order) is locked out now.
LoginLockout CheckLoginLockout(uint32_t address);
// Counts a failure; true when it starts a lockout.
bool RecordLoginFailure(uint32_t address);
void ClearLoginFailures(uint32_t address);
// Forgets every address.
void ResetLoginLimits();
