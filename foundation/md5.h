// MD5 digests (RFC 1321) and their hexadecimal text form. OpenSSL declares an MD5_CTX of
// its own, so these live in namespace tnxkova.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tnxkova {

struct MD5_CTX {
  uint32_t state[4];
  uint32_t count[2];  // bit count, low word first
  uint8_t buffer[64];
};

void MD5Init(MD5_CTX *context);
void MD5Update(MD5_CTX *context, const void *bytes, size_t length);
// Pads, writes the 16-byte digest and clears the whole context.
void MD5Final(uint8_t digest[16], MD5_CTX *context);
void MD5Transform(uint32_t state[4], const uint8_t block[64]);

// The digest of the text (without its NUL) as 32 uppercase hexadecimal digits and a NUL;
// out holds at least 33 bytes. Returns out.
char *MD5HexDigest(const char *text, char *out);

}  // namespace tnxkova

using tnxkova::MD5HexDigest;
