// Ring-file bytes of any shape (the debug file, the event log): the listing must end,
// read nothing outside the bytes, emit no markup and list no more than the text once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pages/ring_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string file(reinterpret_cast<const char *>(data), size);
  const std::string listed = RingListingText(file);
  if (listed.find_first_of("<>") != std::string::npos) __builtin_trap();
  size_t characters = 0;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed.compare(i, 4, "&lt;") == 0 || listed.compare(i, 4, "&gt;") == 0) i += 3;
    ++characters;
  }
  if (size < 9 ? !listed.empty() : characters > size - 9) __builtin_trap();
  return 0;
}
