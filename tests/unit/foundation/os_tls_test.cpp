// TLS library support: the seed built from the time record and the text, and the lock
// slot that a repeated start-up does not fill twice.
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "foundation/os_tls.h"

namespace {

// The time record's 12 bytes as laid out before rotation.
void RecordBytes(const SeedTimeRecord &time, unsigned char (&out)[kSeedTimeBytes]) {
  const unsigned char bytes[kSeedTimeBytes] = {
      static_cast<unsigned char>(time.Seconds),        static_cast<unsigned char>(time.Seconds >> 8),
      static_cast<unsigned char>(time.Seconds >> 16),  static_cast<unsigned char>(time.Seconds >> 24),
      static_cast<unsigned char>(time.Milliseconds),   static_cast<unsigned char>(time.Milliseconds >> 8),
      static_cast<unsigned char>(time.TimeZone & 0xFF), static_cast<unsigned char>((time.TimeZone >> 8) & 0xFF),
      static_cast<unsigned char>(time.DaylightFlag),   0,
      0,                                               0};
  std::copy(bytes, bytes + kSeedTimeBytes, out);
}

TEST(RandomSeed, ALongTextFillsTheBufferAfterTheTwelveTimeBytes) {
  std::string expected_text;
  for (int i = 0; i < 200; ++i) expected_text += static_cast<char>('A' + i % 26);
  unsigned char seed[kSeedBytes];
  const SeedTimeRecord time{0x04030201u, 0, -60, 1};
  EXPECT_EQ(BuildRandomSeed(expected_text.c_str(), time, seed), 128u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(seed) + 12, 116), expected_text.substr(0, 116));
}

TEST(RandomSeed, NoTextGivesTheTimeBytesAlone) {
  unsigned char seed[kSeedBytes];
  const SeedTimeRecord time{1, 2, 3, 0};
  EXPECT_EQ(BuildRandomSeed("", time, seed), 12u);
  EXPECT_EQ(BuildRandomSeed(nullptr, time, seed), 12u);
  EXPECT_EQ(BuildRandomSeed("xyz", time, seed), 15u);
}

class SeedRotation : public ::testing::TestWithParam<uint16_t> {};

TEST_P(SeedRotation, IsTheMillisecondsModuloTwelve) {
  const SeedTimeRecord time{0x5A6B7C8Du, GetParam(), -120, 1};  // two hours east of UTC, summer time
  unsigned char record[kSeedTimeBytes];
  RecordBytes(time, record);
  unsigned char seed[kSeedBytes];
  ASSERT_EQ(BuildRandomSeed("", time, seed), 12u);
  const size_t r = GetParam() % 12;
  for (size_t i = 0; i < kSeedTimeBytes; ++i) EXPECT_EQ(seed[i], record[(r + i) % 12]) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, SeedRotation, ::testing::Values(0, 1, 5, 11, 12, 13, 999));

TEST(RandomSeed, SeedingReturnsTheClocksSeconds) {
  const time_t before = time(nullptr);
  const time_t seconds = SeedRandomFromTime("some text");
  const time_t after = time(nullptr);
  // time() reads a coarse clock that may lag the precise one behind the seed by a tick.
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after + 1);
}

TEST(SslLocking, ASecondInstallAddsNothing) {
  RemoveSslLocking();
  EXPECT_EQ(SslLockCount(), 0);
  InstallSslLocking("test", 1);
  const int count = SslLockCount();
  EXPECT_GE(count, 1);
  InstallSslLocking("test", 2);
  EXPECT_EQ(SslLockCount(), count);

  // The callback takes and leaves a slot's mutex; an index outside the slot is ignored.
  SslLockingCallback(1 /* CRYPTO_LOCK */, 0, __FILE__, __LINE__);
  SslLockingCallback(2 /* unlock */, 0, __FILE__, __LINE__);
  SslLockingCallback(1, count, __FILE__, __LINE__);
  SslLockingCallback(1, -1, __FILE__, __LINE__);

  RemoveSslLocking();
  EXPECT_EQ(SslLockCount(), 0);
  RemoveSslLocking();
  InstallSslLocking("test", 3);
  EXPECT_EQ(SslLockCount(), count);
  RemoveSslLocking();
}

}  // namespace
