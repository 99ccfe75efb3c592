// Token digests, the expected texts of the five versions, and the values made for
// forwarding, login and password change.
#include "security/token_codec.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/debug.h"
#include "foundation/md5.h"
#include "security/acl_file.h"

namespace {

// Computes and checks the digest texts that tie a session token to its session, client address and
// password. A token value is a head, which ends with the digest D1, and D2, D3 or a password
// change part may follow it. CreateSecurityToken derives the text expected for a version, and
// VerifySecurityToken compares it with the presented one. The makers further down write what these
// checks accept, so a change to a layout or a digested text has to be made on both sides. No state
// is kept between calls.
constexpr char kZeroHash[] = "00000000000000000000000000000000";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Hex(uint32_t value, int digits) {
  char text[16];
  snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
  return text;
}

const char *OrEmpty(const char *text) { return text != nullptr ? text : ""; }

bool Overflow(int version) {
  if (DebugCategory(DEBUG_SECURITY)) DebugOutput("CreateSecurityToken[%d]: buffer overflow check failed\n", version);
  return false;
}

// The length test comes first because CRYPTO_memcmp reads all length bytes and does not stop at a
// zero byte.
bool StartsWith(const char *text, const char *prefix, size_t length) {
  return strlen(text) >= length && CRYPTO_memcmp(text, prefix, length) == 0;
}

}  // namespace

uint32_t TokenClientAddress(uint32_t networkOrderAddress, bool ipSecurityDisabled) {
  uint8_t octets[4];
  if (ipSecurityDisabled) {
    octets[0] = 127, octets[1] = 0, octets[2] = 0, octets[3] = 1;
  } else {
    memcpy(octets, &networkOrderAddress, sizeof octets);
  }
  return static_cast<uint32_t>(octets[0]) | static_cast<uint32_t>(octets[1]) << 8 |
         static_cast<uint32_t>(octets[2]) << 16 | static_cast<uint32_t>(octets[3]) << 24;
}

bool TokenDigest(const std::string &text, char out[33]) {
  out[0] = '\0';
  if (text.size() >= kTokenWorkBytes) return false;
  MD5HexDigest(text.c_str(), out);
  return true;
}

std::string TokenFields(uint32_t installation, uint32_t user, uint32_t sequence, int version) {
  // Hex sets only a least width. The masks keep user and version to four digits; a larger value
  // would shift the fields after it, which are read by position.
  return std::string(kTokenCookieName) + Hex(installation, 8) + Hex(user & 0xFFFF, 4) + Hex(sequence, 8) +
         Hex(static_cast<uint32_t>(version) & 0xFFFF, 4);
}

// Digests the token's fields with the client address and the stored hash but without the version,
// so the makers can write another version into the head and D1 still holds.
bool MakeTokenD1(const TokenFacts &facts, char out[33]) {
  const std::string text = std::string(kTokenCookieName) + Hex(facts.InstallationId, 8) +
                           Hex(facts.UserNumber & 0xFFFF, 4) + Hex(facts.SequenceNumber, 8) +
                           Hex(facts.ClientAddress, 8) + OrEmpty(facts.StoredHash);
  return TokenDigest(text, out);
}

// True means that an expected text was made, not that the token is right: a rejected password in
// versions 2 and 4 still returns true. VerifySecurityToken decides by comparing.
bool CreateSecurityToken(int version, const TokenFacts &facts, char out[kTokenTextBytes], size_t *length) {
  out[0] = '\0';
  *length = 0;
  const char *presented = OrEmpty(facts.PresentedText);
  char d1[33];
  switch (version) {
    case 0:
      if (DebugCategory(DEBUG_SECURITY)) DebugOutput("CreateSecurityToken[%d]: disabled\n", version);
      return false;
    case 1:
      if (!MakeTokenD1(facts, d1)) return Overflow(version);
      memcpy(out, d1, 33);
      *length = 32;
      return true;
    case 2: {
      if (!MakeTokenD1(facts, d1)) return Overflow(version);
      memcpy(out, d1, 33);
      *length = 32;
      const std::string value = OrEmpty(facts.PresentedValue);
      // For a presented text that does not begin with D1, the expected text stays the bare D1,
      // which it cannot equal, so the comparison fails later.
      if (!StartsWith(presented, d1, 32) || value.size() < kTokenHeadBytes) {
        if (DebugCategory(DEBUG_SECURITY)) DebugOutput("CreateSecurityToken[%dpw]: user/password rejected\n", version);
        return true;
      }
      char d2[33];
      if (!TokenDigest(value.substr(0, kTokenHeadBytes) + OrEmpty(facts.UserName) + OrEmpty(facts.UserHash), d2))
        return Overflow(version);
      memcpy(out + 32, d2, 33);
      *length = 64;
      return true;
    }
    case 4: {
      if (!MakeTokenD1(facts, d1)) return Overflow(version);
      const size_t presentedLength = strlen(presented);
      // The whole presented text is copied, but the length is set to 32: only D1 is vouched for
      // here, and the password change part behind it has its own checksum.
      if (presentedLength >= 32 && presentedLength < kTokenTextBytes && StartsWith(presented, d1, 32)) {
        memcpy(out, presented, presentedLength + 1);
      } else {
        memcpy(out, d1, 33);
        if (DebugCategory(DEBUG_SECURITY)) DebugOutput("CreateSecurityToken[%dac]: user/password rejected\n", version);
      }
      *length = 32;
      return true;
    }
    case 3: {
      std::string value = OrEmpty(facts.PresentedValue);
      const size_t presentedLength = strlen(presented);
      // D3 sits at 84 and the value ends right after it.
      if (value.size() != 116 || presentedLength >= kTokenTextBytes) return false;
      const std::string carried = value.substr(84, 32);
      // CreateProxySecurityToken took the digest with the hash at 84 and then wrote D3 over it, so
      // the hash is put back there before digesting. A missing hash falls back to kZeroHash on
      // both sides.
      const char *hash = facts.UserHash != nullptr && facts.UserHash[0] != '\0' ? facts.UserHash : kZeroHash;
      if (strlen(hash) != 32) return false;
      value.replace(84, 32, hash);
      char d3[33];
      if (!TokenDigest(value, d3)) return Overflow(version);
      if (CRYPTO_memcmp(d3, carried.data(), 32) != 0) return false;
      memcpy(out, presented, presentedLength + 1);
      *length = presentedLength;
      return true;
    }
    default:
      return false;
  }
}

bool VerifySecurityToken(int version, const TokenFacts &facts) {
  char expected[kTokenTextBytes];
  size_t length = 0;
  // Version 3 gives back the presented text as the expected one, so two empty texts would compare
  // equal; length 0 is therefore refused.
  if (!CreateSecurityToken(version, facts, expected, &length) || length == 0) return false;
  size_t presented = strlen(OrEmpty(facts.PresentedText));
  if (version == 4 && presented > 32) presented = 32;
  return presented == length && CRYPTO_memcmp(expected, facts.PresentedText, length) == 0;
}

std::string CreateProxySecurityToken(const std::string &header, const char *storedHash, uint32_t sequence,
                                     uint32_t reserved) {
  const size_t start = header.find(kTokenCookieName);
  if (start == std::string::npos) return header;
  size_t end = header.find(';', start);
  if (end == std::string::npos) end = header.size();
  std::string value = header.substr(start, end - start);
  // A shorter value has no head to build on; before, its copy was overrun.
  if (value.size() < kTokenHeadBytes) return header;
  const char *hash = storedHash != nullptr && strlen(storedHash) == 32 ? storedHash : kZeroHash;
  value.replace(32, 4, "0003");
  // Sequence and reserved take 16 digits after the head, and the hash follows at 84. The digest is
  // taken with the hash in place and then overwrites it, so the hash itself is not forwarded.
  value.insert(kTokenHeadBytes, Hex(sequence, 8) + Hex(reserved, 8) + hash);
  char d3[33];
  if (!TokenDigest(value, d3)) return header;
  value.replace(84, 32, d3);
  return header.substr(0, start) + value;
}

std::string FindTokenValue(const char *header) {
  if (header == nullptr) return "";
  for (const char *p = header; *p != '\0'; ++p) {
    if (strncasecmp(p, kTokenCookieName, kTokenNameBytes) != 0) continue;
    const char *end = strchr(p, ';');
    return end != nullptr ? std::string(p, end) : std::string(p);
  }
  return "";
}

std::string ManufactureSecurityToken(const char *header, const char *user, const char *password) {
  const std::string value = FindTokenValue(header);
  if (value.size() < kTokenHeadBytes) return "";
  std::string head = value.substr(0, kTokenHeadBytes);
  // The version is set before the digest is taken, because version 2 is checked by digesting the
  // head as it arrives, followed by user name and hash.
  head.replace(32, 4, "0002");
  char hash[kAclHashBytes];
  AclPasswordHash(OrEmpty(user), OrEmpty(password), hash);
  const std::string text = head + OrEmpty(user) + hash;
  // The maker's work area ends at 255.
  if (text.size() >= 255) return "";
  char d2[33];
  if (!TokenDigest(text, d2)) return "";
  return head + d2;
}

// Without a token in the header the output is left untouched; with one that is too short it
// becomes empty. The buffer needs kTokenTextBytes.
void TnxKovaManufactureSecurityToken(const char *header, const char *user, const char *password, char *output) {
  if (output == nullptr || FindTokenValue(header).empty()) return;
  const std::string token = ManufactureSecurityToken(header, user, password);
  snprintf(output, kTokenTextBytes, "%s", token.c_str());
}

std::string ManufacturePwdChangeToken(const std::string &value, const char *actingHash, const char *user,
                                      const char *password) {
  if (value.size() < kTokenHeadBytes || actingHash == nullptr || strlen(actingHash) != 32) return "";
  if (strlen(OrEmpty(user)) + strlen(OrEmpty(password)) >= 254) return "";
  std::string head = value.substr(0, kTokenHeadBytes);
  head.replace(32, 4, "0004");
  char mixed[kAclHashBytes];
  AclPasswordHash(OrEmpty(user), OrEmpty(password), mixed);
  // Mixing comes before the checksum, which covers the mixed digits. The part after the head is 32
  // mixed digits and 8 of checksum, the 40 that VerifyPwdChangeChecksum asks for.
  MixHashDigits(mixed, actingHash);
  return head + mixed + PwdChangeChecksum(actingHash, mixed);
}

// XORs digit by digit, so mixing again with the same key brings the hash back: 'A' with '3' gives
// '9', and '9' with '3' gives 'A'. It stops at the end of the shorter text and leaves other
// characters alone.
void MixHashDigits(char *hash, const char *key) {
  if (hash == nullptr || key == nullptr) return;
  for (size_t i = 0; hash[i] != '\0' && key[i] != '\0'; ++i) {
    const int h = HexValue(hash[i]);
    const int k = HexValue(key[i]);
    if (h < 0 || k < 0) continue;
    hash[i] = "0123456789ABCDEF"[h ^ k];
  }
}

std::string PwdChangeChecksum(const char *keyHash, const std::string &mixed) {
  char digest[33];
  MD5HexDigest((std::string(OrEmpty(keyHash)) + mixed).c_str(), digest);
  std::string checksum(digest, 8);
  for (char &c : checksum) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return checksum;
}

// The checksums are compared as numbers, so the case of the presented digits does not matter,
// although PwdChangeChecksum writes lower case.
bool VerifyPwdChangeChecksum(const char *keyHash, const char *text) {
  if (keyHash == nullptr || text == nullptr || strlen(keyHash) != 32 || strlen(text) != 40) return false;
  uint32_t presented = 0;
  for (int i = 32; i < 40; ++i) {
    const int digit = HexValue(text[i]);
    if (digit < 0) return false;
    presented = presented << 4 | static_cast<uint32_t>(digit);
  }
  const std::string expected = PwdChangeChecksum(keyHash, std::string(text, 32));
  return presented == static_cast<uint32_t>(strtoul(expected.c_str(), nullptr, 16));
}
