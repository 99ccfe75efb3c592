// The forwarder's cookie header over any header: a header without the cookie or with a
// value shorter than its head comes back unchanged; otherwise the cookies before the
// value stay, those after it go, the value grows by 48 characters, and a forwarded
// 0001 value of 68 characters checks with the hash it was made with.
//   byte 0: bit 0 give a stored hash; the rest: the cookie header (cut at a NUL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "security/token_codec.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

constexpr char kHash[] = "0123456789ABCDEF0123456789ABCDEF";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  std::string header(reinterpret_cast<const char *>(data + 1), size - 1);
  header = header.c_str();
  const char *hash = (data[0] & 1) != 0 ? kHash : nullptr;
  const std::string out = CreateProxySecurityToken(header, hash, 0x1234ABCD, 0);
  const size_t start = header.find(kTokenCookieName);
  if (start == std::string::npos) {
    Check(out == header);
    return 0;
  }
  size_t end = header.find(';', start);
  if (end == std::string::npos) end = header.size();
  const size_t length = end - start;
  if (length < kTokenHeadBytes || length + 48 >= kTokenWorkBytes) {
    Check(out == header);
    return 0;
  }
  Check(out.compare(0, start, header, 0, start) == 0);
  const std::string value = out.substr(start);
  Check(value.size() == length + 48);
  Check(value.find(';') == std::string::npos);
  Check(value.compare(32, 4, "0003") == 0);
  Check(value.compare(68, 16, "1234ABCD00000000") == 0);
  if (length == kTokenHeadBytes) {
    TokenFacts facts;
    const std::string text = value.substr(kTokenFieldsBytes);
    facts.PresentedText = text.c_str();
    facts.PresentedValue = value.c_str();
    facts.UserHash = hash;
    Check(VerifySecurityToken(3, facts));
  }
  return 0;
}
