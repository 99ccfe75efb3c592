// Fuzz target: the extension file reader over any bytes; every record it hands out
// must pass the registry's count check, and what it writes back reads back the same.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/extension_file.h"
#include "server/extension_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  ReadExtensionFile(bytes, nullptr, [](KOVAIsapiReference &record) {
    if (!CheckIsapiLists(&record)) __builtin_trap();
    std::vector<uint8_t> out;
    EncodeExtensionRecord(record, out);
    // What is written reads back as the same record: written again, the same bytes.
    int seen = 0;
    ReadExtensionFile(out, nullptr, [&](KOVAIsapiReference &again) {
      std::vector<uint8_t> twice;
      EncodeExtensionRecord(again, twice);
      if (twice != out) __builtin_trap();
      return ++seen > 0;
    });
    if (seen != 1) __builtin_trap();
    return true;
  });
  return 0;
}
