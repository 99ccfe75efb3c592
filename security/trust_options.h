// The options of the login limits and of unverified signed requests, read by the login
// pages and the trust code without a lock.
#pragma once

#include <atomic>
#include <cstdint>

// Failures within the window that lock an address out (0: no limit), the window and the
// lockout in minutes.
inline std::atomic<int32_t> TnxKovaLoginFailureLimit{5};
inline std::atomic<int32_t> TnxKovaLoginFailureWindowMins{5};
inline std::atomic<int32_t> TnxKovaLoginLockoutMins{5};
// TrustByName and TrustByAll may decide alone for a server without a listed certificate.
inline std::atomic<bool> TnxKovaTrustUnverifiedRequests{false};
