// The in-place tokenizer over any text, delimiter set, stop character, maximum and token
// array size: it must stay inside the text and the array, and every token it hands back
// must be a NUL-terminated piece of the text, in order.
//   byte 0: bits 0-3 the maximum, bit 4 trimming, bits 5-7 the array size - 1
//   byte 1: the stop character; byte 2: the delimiter count (1-4), then the delimiters;
//   the rest: the text (cut at its first NUL, as the callers' texts are).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "foundation/tokenizer.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const int maximum = data[0] & 0x0f;
  const bool trim = (data[0] & 0x10) != 0;
  const size_t slots = static_cast<size_t>(data[0] >> 5) + 1;
  const char stop = static_cast<char>(data[1]);
  const size_t delimiter_count = (data[2] & 3) + 1;
  if (size < 3 + delimiter_count) return 0;
  std::string delimiters(reinterpret_cast<const char *>(data + 3), delimiter_count);
  delimiters = delimiters.c_str();  // a NUL among them ends the set
  std::string text(reinterpret_cast<const char *>(data + 3 + delimiter_count), size - 3 - delimiter_count);
  text = text.c_str();

  // Exactly sized heap copies, so that a step past either end is seen.
  const size_t length = text.size();
  std::unique_ptr<char[]> buffer(new char[length + 1]);
  memcpy(buffer.get(), text.c_str(), length + 1);
  std::unique_ptr<char *[]> tokens(new char *[slots]);
  std::span<char *> span(tokens.get(), slots);

  int count;
  switch (data[1] & 0x3) {
    case 0:
      count = TokenizeStringMax(buffer.get(), span, delimiters.c_str(), maximum);
      break;
    case 1:
      count = TokenizeStringAll(buffer.get(), span, delimiters.c_str());
      break;
    default:
      count = TokenizeString(buffer.get(), span, delimiters.c_str(), maximum, stop, trim);
      break;
  }

  Check(count >= 0 && static_cast<size_t>(count) <= slots);
  if (maximum > 0 && (data[1] & 0x3) != 1) Check(count <= maximum);
  const char *begin = buffer.get();
  const char *end = begin + length;
  const char *previous = begin;
  for (int i = 0; i < count; ++i) {
    const char *token = tokens[i];
    Check(token >= previous && token < end);
    const size_t token_length = strnlen(token, static_cast<size_t>(end - token) + 1);
    Check(token + token_length <= end);
    previous = token + token_length;
  }
  return 0;
}
