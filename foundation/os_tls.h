// TLS library support: the lock slots, the random seed and the socket BIO.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include <openssl/types.h>

// The time record that goes into the seed, as the seed lays it out (12 bytes,
// little-endian): seconds, milliseconds, zone (minutes west of UTC), daylight flag,
// two filler bytes.
struct SeedTimeRecord {
  uint32_t Seconds;
  uint16_t Milliseconds;
  int16_t TimeZone;
  int16_t DaylightFlag;
};

constexpr size_t kSeedTimeBytes = 12;
constexpr size_t kSeedBytes = 128;

// Fills seed with the time record rotated left by Milliseconds % 12 bytes, then at most
// 116 bytes of text (null reads as ""); returns the number of bytes filled.
size_t BuildRandomSeed(const char *text, const SeedTimeRecord &time, unsigned char (&seed)[kSeedBytes]);
// Seeds the TLS library's generator from the clock and text; returns the seconds that
// went into the seed.
time_t SeedRandomFromTime(const char *text);

// Fills slot 9 with one unnamed mutex per lock the TLS library reports, when it is
// empty. OpenSSL 3 reports one and never calls the callback; the slot keeps its
// bookkeeping all the same.
void InstallSslLocking(const char *label, int line);
void SslLockingCallback(int mode, int n, const char *file, int line);
void RemoveSslLocking(void);
// How many mutexes slot 9 holds (0 when empty).
int SslLockCount(void);

// Attaches socket to ssl through a BIO that sends with MSG_NOSIGNAL, so a peer that
// has gone never raises SIGPIPE; use it instead of SSL_set_fd. The socket stays the
// caller's. 1 on success, 0 on failure.
int OSSetSslSocket(SSL *ssl, int socket);
