// MD5 digests: the RFC 1321 suite, the padding boundaries, agreement with OpenSSL over
// many lengths and splits, the digest text's end and the cleared context.
#include "foundation/md5.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The buffer starts full of 'x', so the returned string ends where MD5HexDigest wrote its
// terminator and not at a zero that happened to be there.
std::string Hex(const char *text) {
  char out[40];
  memset(out, 'x', sizeof out);
  MD5HexDigest(text, out);
  return out;
}

std::string Upper(std::string s) {
  // toupper takes int values in the range of unsigned char or EOF; a negative char passed directly
  // would be undefined.
  for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<uint8_t> OpenSslMd5(const std::vector<uint8_t> &data) {
  std::vector<uint8_t> digest(16);
  unsigned int length = 0;
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr), 1);
  EXPECT_EQ(length, 16u);
  return digest;
}

TEST(Md5, Rfc1321SuiteInCapitals) {
  struct Case {
    const char *text;
    const char *digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The table holds the digests in small letters, while MD5HexDigest writes capitals, so the
  // expected side is converted.
  for (const Case &c : cases) EXPECT_EQ(Hex(c.text), Upper(c.digest)) << '"' << c.text << '"';
}

TEST(Md5, PaddingBoundaries) {
  // 55 bytes fit the length in the same block, 56 need another, 64 fill a whole block.
  const std::pair<size_t, const char *> cases[] = {
      {55, "EF1772B6DFF9A122358552954AD0DF65"},
      {56, "3B0C8AC703F828B04C6C197006D17218"},
      {64, "014842D480B571495A4A0363793F7367"},
  };
  // One 0x80 byte and an 8-byte length follow the text: 55 + 1 + 8 = 64 fills exactly one block,
  // 56 + 1 + 8 = 65 spills into a second.
  for (const auto &[length, digest] : cases) EXPECT_EQ(Hex(std::string(length, 'a').c_str()), digest) << length;
}

TEST(Md5, AgreesWithOpenSslOverLengthsAndSplits) {
  // A fixed seed gives the same bytes and splits on each run, so a failing length can be
  // reproduced.
  std::mt19937 random(1321);
  std::vector<uint8_t> data(1100);
  for (uint8_t &b : data) b = static_cast<uint8_t>(random());
  // The range includes 0 and the full 1100 bytes, which is 17 blocks of 64 and 12 bytes more.
  for (size_t length = 0; length <= data.size(); ++length) {
    std::vector<uint8_t> part(data.begin(), data.begin() + static_cast<long>(length));
    std::vector<uint8_t> expected = OpenSslMd5(part);

    uint8_t whole[16];
    tnxkova::MD5_CTX context;
    tnxkova::MD5Init(&context);
    tnxkova::MD5Update(&context, part.data(), part.size());
    tnxkova::MD5Final(whole, &context);
    ASSERT_EQ(std::vector<uint8_t>(whole, whole + 16), expected) << "one update, length " << length;

    uint8_t split[16];
    // MD5Final above has cleared the context, so it must be initialised again before it takes more
    // data.
    tnxkova::MD5Init(&context);
    size_t done = 0;
    while (done < length) {
      // Steps run from 0 to 129 bytes: empty updates, parts of a block, and up to two blocks and
      // one byte in a single call. A step of 0 leaves done unchanged and the loop simply draws
      // again.
      size_t step = std::min<size_t>(length - done, random() % 130);
      tnxkova::MD5Update(&context, part.data() + done, step);
      done += step;
    }
    tnxkova::MD5Final(split, &context);
    ASSERT_EQ(std::vector<uint8_t>(split, split + 16), expected) << "random splits, length " << length;
  }
}

TEST(Md5, TextEndsAtThirtyTwoAndFinalClearsTheContext) {
  char out[40];
  memset(out, 'x', sizeof out);
  MD5HexDigest("password", out);
  EXPECT_EQ(strlen(out), 32u);
  EXPECT_EQ(out[32], '\0');
  // The byte after the terminator keeps its fill, so no more than 33 bytes were written.
  EXPECT_EQ(out[33], 'x');

  tnxkova::MD5_CTX context;
  tnxkova::MD5Init(&context);
  tnxkova::MD5Update(&context, "secret", 6);
  uint8_t digest[16];
  tnxkova::MD5Final(digest, &context);
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&context);
  // The whole object is checked byte by byte, so neither the hash state nor any of the input may
  // remain in it.
  for (size_t i = 0; i < sizeof context; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

}  // namespace
