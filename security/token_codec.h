// The security-token cookie "Tarnex-KOVD": the digests of its five versions, the
// expected token text a checker compares with, the forwarded (0003), login (0002) and
// password-change (0004) values, and the digit mixing of a new password hash. All of
// it pure: the callers bring the users' hashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr char kTokenCookieName[] = "Tarnex-KOVD=";
constexpr size_t kTokenNameBytes = 12;
// Name, installation id, user number, sequence number, version.
constexpr size_t kTokenFieldsBytes = 36;
// The fields and D1.
constexpr size_t kTokenHeadBytes = 68;
// The expected token text of a checker, and a presented one it will compare.
constexpr size_t kTokenTextBytes = 128;
// A text to digest must stay below this.
constexpr size_t kTokenWorkBytes = 512;
constexpr char kTokenCookieSuffix[] = "; secure; path=/";

// The 32-bit number of an IPv4 address whose least significant byte is its first
// octet; with IpSecurity disabled 127.0.0.1 stands in for every client.
uint32_t TokenClientAddress(uint32_t networkOrderAddress, bool ipSecurityDisabled);

// MD5 of text as 32 upper-case digits; false (out empty) when text would reach the
// work area's 512 characters.
bool TokenDigest(const std::string &text, char out[33]);

// What a checker or maker knows of a token.
struct TokenFacts {
  uint32_t ClientAddress = 0;  // TokenClientAddress
  uint32_t InstallationId = 0;
  uint32_t UserNumber = 0;
  uint32_t SequenceNumber = 0;
  const char *StoredHash = "";      // D1's: the hash of the user the checker names
  const char *PresentedText = "";   // the token text as presented
  const char *PresentedValue = "";  // the whole value from "Tarnex-KOVD=" to its end
  const char *UserName = "";        // 0002: the header user
  const char *UserHash = "";        // 0002: the header user's hash; 0003: D3's hash
};

// The fields of a value: "Tarnex-KOVD=" and the four numbers in hexadecimal.
std::string TokenFields(uint32_t installation, uint32_t user, uint32_t sequence, int version);
// D1; false when the digest would overflow.
bool MakeTokenD1(const TokenFacts &facts, char out[33]);

// The expected token text of version for the facts into out (128 bytes) and its
// length. False when there is none: version 0000, another version, an overflow or a
// failed 0003 check; a checker then rejects the token.
bool CreateSecurityToken(int version, const TokenFacts &facts, char out[kTokenTextBytes], size_t *length);
// The checker's rule: the expected text is not empty, has the presented length (for
// 0004 a longer one counts as 32) and agrees with it over that length.
bool VerifySecurityToken(int version, const TokenFacts &facts);

// The forwarder's header: the "Tarnex-KOVD" value (exact case) becomes a 0003 value
// carrying sequence, reserved and D3 over storedHash (NULL: 32 '0's); cookies after it
// are dropped, cookies before it stay. A header without the cookie, or whose value is
// shorter than its head, is returned unchanged.
std::string CreateProxySecurityToken(const std::string &header, const char *storedHash, uint32_t sequence,
                                     uint32_t reserved);

// The "Tarnex-KOVD" value in a cookie header (found without case), up to its ';'; empty
// when there is none.
std::string FindTokenValue(const char *header);

// Login: the head of the header's value with version 0002, then D2 over head, user and
// the hash of user and password. Empty when the header has no value with a whole head
// or the digest would overflow.
std::string ManufactureSecurityToken(const char *header, const char *user, const char *password);
// The same into output (128 bytes); output is left alone when the header holds no
// "Tarnex-KOVD=", and is empty when no token can be made.
void TnxKovaManufactureSecurityToken(const char *header, const char *user, const char *password, char *output);
// Password change: the head of value with version 0004, then M (the hash of user and
// password mixed with actingHash) and C. Empty without a whole head, an acting hash of
// 32 characters, or when user and password are 254 characters or more together.
std::string ManufacturePwdChangeToken(const std::string &value, const char *actingHash, const char *user,
                                      const char *password);

// XORs each hexadecimal digit of hash (up to the shorter text) with the key's digit at
// the same place; upper-case digits out; applying it again restores the input.
void MixHashDigits(char *hash, const char *key);
// C: the first 8 lower-case digits of MD5(key hash + M).
std::string PwdChangeChecksum(const char *keyHash, const std::string &mixed);
// True only for a key hash of 32 characters and a text of exactly 40 (M then C) whose C
// is the checksum.
bool VerifyPwdChangeChecksum(const char *keyHash, const char *text);
