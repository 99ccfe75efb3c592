// Security tokens by known answers: the digests of each version, the checker's
// acceptance rule, the forwarded, login and password-change values, and the digit
// mixing with its checksum.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "foundation/md5.h"
#include "security/acl_file.h"
#include "security/token_codec.h"

namespace {

// The buffer holds 32 digits and the terminator.
std::string Md5(const std::string &text) {
  char out[33];
  MD5HexDigest(text.c_str(), out);
  return out;
}

// The form of a stored hash: MD5 of name, colon and password, so the same password gives different
// hashes for different users.
std::string HashOf(const char *name, const char *password) { return Md5(std::string(name) + ":" + password); }

const std::string kAdminHash = HashOf("admin", "pw");

// The facts shared by these tests. The numbers match those passed to TokenFields(0x12345678, 1,
// 0xABCD, ...), so digests made here fit the values built there; change them together.
TokenFacts Facts(const char *address, const char *hash) {
  TokenFacts f;
  f.ClientAddress = TokenClientAddress(inet_addr(address), false);
  f.InstallationId = 0x12345678;
  f.UserNumber = 0x0001;
  f.SequenceNumber = 0x0000ABCD;
  f.StoredHash = hash;
  return f;
}

std::string D1(const char *address, const char *hash) {
  char d1[33];
  EXPECT_TRUE(MakeTokenD1(Facts(address, hash), d1));
  return d1;
}

TEST(TokenDigests, D1KnownAnswers) {
  EXPECT_EQ(TokenClientAddress(inet_addr("127.0.0.1"), false), 0x0100007Fu);
  EXPECT_EQ(TokenClientAddress(inet_addr("10.1.2.3"), false), 0x0302010Au);
  // With the flag set, the client's address is replaced by that of 127.0.0.1.
  EXPECT_EQ(TokenClientAddress(inet_addr("10.1.2.3"), true), 0x0100007Fu);
  struct Case {
    const char *address;
    const char *text;
    std::string hash;
  } cases[] = {
      {"127.0.0.1", "0100007F", ""},
      {"127.0.0.1", "0100007F", kAdminHash},
      {"10.1.2.3", "0302010A", ""},
      {"10.1.2.3", "0302010A", kAdminHash},
  };
  for (const Case &c : cases) {
    // D1 is the MD5 of the name, installation, user, sequence, address and stored hash, joined
    // without separators. The version is not part of it, so the same D1 serves in tokens of
    // different versions.
    EXPECT_EQ(D1(c.address, c.hash.c_str()),
              Md5(std::string("Tarnex-KOVD=12345678") + "0001" + "0000ABCD" + c.text + c.hash))
        << c.address << " " << c.hash;
  }
  // The head is 12 + 8 + 4 + 8 + 4 = 36 characters, with the version at offset 32. The user number
  // keeps four digits, so 0x10001 appears as 0001.
  EXPECT_EQ(TokenFields(0x12345678, 0x10001, 0xABCD, 1), "Tarnex-KOVD=1234567800010000ABCD0001");
}

TEST(TokenDigests, AnOverflowGivesNoText) {
  char out[33];
  // 511 characters are the longest text that gets a digest. One more returns false and leaves an
  // empty string, so a caller has to look at the result before using the text.
  EXPECT_TRUE(TokenDigest(std::string(511, 'x'), out));
  EXPECT_FALSE(TokenDigest(std::string(512, 'x'), out));
  EXPECT_STREQ(out, "");
  // A 0002 whose D2 text reaches the work area's end is rejected, not checked against MD5("").
  TokenFacts f = Facts("127.0.0.1", "");
  const std::string d1 = D1("127.0.0.1", "");
  const std::string value = TokenFields(0x12345678, 1, 0xABCD, 2) + d1;
  const std::string longName(420, 'n');
  const std::string text = d1 + Md5("");
  f.PresentedText = text.c_str();
  f.PresentedValue = value.c_str();
  f.UserName = longName.c_str();
  EXPECT_FALSE(VerifySecurityToken(2, f));
}

// The presented value of version with token text made of the given parts.
struct Presented {
  std::string value;
  std::string text;
  // The text is what follows the 36-character head, and the value is the head and text together.
  // The checker needs both forms.
  Presented(int version, const std::string &tokenText)
      : value(TokenFields(0x12345678, 1, 0xABCD, version) + tokenText), text(tokenText) {}
  // Hands over pointers into this object's strings, so the Presented must outlive the use of the
  // returned facts.
  TokenFacts Apply(TokenFacts f) const {
    f.PresentedText = text.c_str();
    f.PresentedValue = value.c_str();
    return f;
  }
};

TEST(TokenAcceptance, TableOfPresentedTokens) {
  const std::string d1 = D1("127.0.0.1", kAdminHash.c_str());
  const std::string head2 = TokenFields(0x12345678, 1, 0xABCD, 2) + d1;
  // D2 is the MD5 of the whole value up to and including D1, then the user name and that user's
  // hash. It therefore ties the password to this one token.
  const std::string d2 = Md5(head2 + "admin" + kAdminHash);
  const std::string d2Wrong = Md5(head2 + "admin" + HashOf("admin", "wrong"));
  struct Case {
    const char *what;
    int version;
    std::string text;
    const char *address;  // the checker's client
    bool accepted;
  } cases[] = {
      {"0000 of 36 characters", 0, "", "127.0.0.1", false},
      {"0001 with D1", 1, d1, "127.0.0.1", true},
      {"0001 from another address", 1, d1, "10.1.2.3", false},
      {"0001 one character short", 1, d1.substr(0, 31), "127.0.0.1", false},
      {"0001 one character long", 1, d1 + "0", "127.0.0.1", false},
      {"0002 with D1 and D2", 2, d1 + d2, "127.0.0.1", true},
      {"0002 with D2 of a wrong password", 2, d1 + d2Wrong, "127.0.0.1", false},
      {"0002 of 33 characters", 2, d1 + "0", "127.0.0.1", false},
      {"0002 with D1 alone", 2, d1, "127.0.0.1", false},
      {"0004 beginning with D1", 4, d1 + std::string(40, 'A'), "127.0.0.1", true},
      {"0004 with another head", 4, std::string(32, 'A') + std::string(40, 'A'), "127.0.0.1", false},
      {"version 5", 5, d1, "127.0.0.1", false},
  };
  // The rows fix the lengths: 0001 takes exactly the 32 digits of D1 and 0002 exactly 64, while
  // 0004 is accepted here as soon as its text begins with D1. Versions 0 and 5 are refused.
  for (const Case &c : cases) {
    Presented p(c.version, c.text);
    TokenFacts f = p.Apply(Facts(c.address, kAdminHash.c_str()));
    f.UserName = "admin";
    f.UserHash = kAdminHash.c_str();
    EXPECT_EQ(VerifySecurityToken(c.version, f), c.accepted) << c.what;
  }
}

TEST(ProxyToken, ForwardedValueLayoutAndD3) {
  const std::string d1 = D1("127.0.0.1", "");
  const std::string value = TokenFields(0x12345678, 1, 0xABCD, 1) + d1;
  const std::string header = "first=1; " + value + "; after=2";
  const std::string out = CreateProxySecurityToken(header, kAdminHash.c_str(), 0xCAFE, 0);
  ASSERT_EQ(out.substr(0, 9), "first=1; ");
  const std::string forwarded = out.substr(9);
  // 116 is the 36-character head, 32 for D1, two numbers of 8 digits and 32 for D3. The cookies
  // before the token are kept, and those after it are dropped.
  ASSERT_EQ(forwarded.size(), 116u);
  EXPECT_EQ(forwarded.find("after"), std::string::npos);
  EXPECT_EQ(forwarded.substr(32, 4), "0003");
  EXPECT_EQ(forwarded.substr(36, 32), d1);
  EXPECT_EQ(forwarded.substr(68, 8), "0000CAFE");
  EXPECT_EQ(forwarded.substr(76, 8), "00000000");
  std::string withHash = forwarded;
  // D3 is computed over the value with the user's hash standing in D3's own place, and the digest
  // then overwrites the hash. A receiver who knows the hash can repeat this, and the hash itself
  // is not sent.
  withHash.replace(84, 32, kAdminHash);
  EXPECT_EQ(forwarded.substr(84, 32), Md5(withHash));

  // The receiver's check: D3 verifies with the header user's hash only.
  TokenFacts f;
  // The presented text begins after the 36-character head, as in Presented.
  const std::string text = forwarded.substr(36);
  f.PresentedText = text.c_str();
  f.PresentedValue = forwarded.c_str();
  f.UserHash = kAdminHash.c_str();
  EXPECT_TRUE(VerifySecurityToken(3, f));
  const std::string other = HashOf("admin", "other");
  f.UserHash = other.c_str();
  EXPECT_FALSE(VerifySecurityToken(3, f));
  // Anything after D3 fails.
  const std::string longer = forwarded + "X";
  // One extra character makes the value 117 long. It must fail even though the digest inside it is
  // right.
  const std::string longerText = longer.substr(36);
  f.UserHash = kAdminHash.c_str();
  f.PresentedValue = longer.c_str();
  f.PresentedText = longerText.c_str();
  EXPECT_FALSE(VerifySecurityToken(3, f));

  // Without a hash, 32 '0's stand in.
  const std::string zero = CreateProxySecurityToken(value, nullptr, 1, 0);
  std::string zeroed = zero;
  zeroed.replace(84, 32, std::string(32, '0'));
  EXPECT_EQ(zero.substr(84, 32), Md5(zeroed));
  // No cookie, or a value shorter than its head: unchanged.
  EXPECT_EQ(CreateProxySecurityToken("a=b", kAdminHash.c_str(), 1, 0), "a=b");
  const std::string shortValue = "x=1; Tarnex-KOVD=1234";
  EXPECT_EQ(CreateProxySecurityToken(shortValue, kAdminHash.c_str(), 1, 0), shortValue);
  // The cookie's name is matched by case. substr(12) removes "Tarnex-KOVD=", so only the spelling
  // of the name differs from a value that would be converted.
  EXPECT_EQ(CreateProxySecurityToken("tarnex-kovd=" + value.substr(12), nullptr, 1, 0), "tarnex-kovd=" + value.substr(12));
}

TEST(ManufacturedTokens, LoginAndPasswordChange) {
  const std::string d1 = D1("127.0.0.1", "");
  const std::string value = TokenFields(0x12345678, 1, 0xABCD, 1) + d1;
  const std::string header = "x=1; " + value + "; y=2";
  const std::string login = ManufactureSecurityToken(header.c_str(), "admin", "pw");
  ASSERT_EQ(login.size(), 100u);
  std::string head = value;
  // The login token keeps the fields and D1 of the 0001 value and changes only the version at
  // offset 32. D2 is then made over the changed head, which gives 68 + 32 = 100 characters.
  head.replace(32, 4, "0002");
  EXPECT_EQ(login, head + Md5(head + "admin" + kAdminHash));
  // Filled beforehand to tell two outcomes apart: without a token cookie the output is not
  // written, while a cookie that is too short empties it.
  char output[128] = "untouched";
  TnxKovaManufactureSecurityToken("x=1", "admin", "pw", output);
  EXPECT_STREQ(output, "untouched");
  TnxKovaManufactureSecurityToken("Tarnex-KOVD=short", "admin", "pw", output);
  EXPECT_STREQ(output, "");
  TnxKovaManufactureSecurityToken(header.c_str(), "admin", "pw", output);
  EXPECT_EQ(std::string(output), login);
  // A head, user and hash of 255 characters or more give no token.
  EXPECT_EQ(ManufactureSecurityToken(header.c_str(), std::string(155, 'u').c_str(), "p"), "");

  const std::string change = ManufacturePwdChangeToken(value, kAdminHash.c_str(), "bob", "new");
  // 108 is the 36-character head, 32 for D1, 32 for the mixed new hash and 8 for the checksum.
  ASSERT_EQ(change.size(), 108u);
  EXPECT_EQ(change.substr(32, 4), "0004");
  EXPECT_EQ(change.substr(36, 32), d1);
  std::string mixed = change.substr(68, 32);
  // Mixing with the same key a second time undoes it, which is how the receiver gets the new hash
  // back. Both sides need the same current hash as the key.
  MixHashDigits(mixed.data(), kAdminHash.c_str());
  EXPECT_EQ(mixed, HashOf("bob", "new"));
  EXPECT_TRUE(VerifyPwdChangeChecksum(kAdminHash.c_str(), change.substr(68).c_str()));
  // The checksum fails for another key, for 39 digits instead of 40, and for a key of 31 digits,
  // so the lengths are checked as well as the content.
  EXPECT_FALSE(VerifyPwdChangeChecksum(HashOf("admin2", "pw").c_str(), change.substr(68).c_str()));
  EXPECT_FALSE(VerifyPwdChangeChecksum(kAdminHash.c_str(), change.substr(68, 39).c_str()));
  EXPECT_FALSE(VerifyPwdChangeChecksum(kAdminHash.substr(0, 31).c_str(), change.substr(68).c_str()));
  // 67 characters are one short of the head with D1, and no token is made. The same holds for an
  // empty key hash.
  EXPECT_EQ(ManufacturePwdChangeToken(value.substr(0, 67), kAdminHash.c_str(), "bob", "new"), "");
  EXPECT_EQ(ManufacturePwdChangeToken(value, "", "bob", "new"), "");
  // "bob", the colon and 251 characters make 255, again the first length that is refused.
  EXPECT_EQ(ManufacturePwdChangeToken(value, kAdminHash.c_str(), "bob", std::string(251, 'p').c_str()), "");
}

TEST(MixHashDigits, TwiceRestoresAndKeepsDigits) {
  std::string hash = HashOf("bob", "new");
  const std::string original = hash;
  MixHashDigits(hash.data(), kAdminHash.c_str());
  EXPECT_NE(hash, original);
  // Every mixed digit must still be a hex digit and never a lower-case one, so the result has the
  // same form as a hash.
  for (char c : hash) EXPECT_TRUE(isxdigit(static_cast<unsigned char>(c)) && !islower(static_cast<unsigned char>(c)));
  MixHashDigits(hash.data(), kAdminHash.c_str());
  EXPECT_EQ(hash, original);
  std::string shortKey = original;
  // A key of one digit can change only the first digit of the hash; the rest stays as it was.
  MixHashDigits(shortKey.data(), "F");
  EXPECT_EQ(shortKey.substr(1), original.substr(1));
  // A null hash or a null key must simply return, leaving nothing changed.
  MixHashDigits(nullptr, "F");
  MixHashDigits(shortKey.data(), nullptr);
  // The checksum is the first eight digits of the MD5 of the key hash followed by the unmixed new
  // hash, in lower case.
  std::string checksum = Md5(kAdminHash + original).substr(0, 8);
  for (char &c : checksum) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(PwdChangeChecksum(kAdminHash.c_str(), original), checksum);
}

}  // namespace
