// Bytes of any shape as a PE image: the version reader must neither crash, nor read past
// the image, nor loop; a block it finds is then searched like a real one.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/pe_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::span<const uint8_t> image(data, size);
  std::vector<uint8_t> block;
  if (!FindVersionBlock(image, &block)) {
    // The same bytes as a bare version block.
    block.assign(data, data + size);
  }
  uint32_t translation = 0x040904B0;
  VersionTranslation(block, &translation);
  std::string value;
  for (const char *key : {"CompanyName", "FileDescription", "FileVersion", "InternalName", "LegalCopyright",
                          "OriginalFilename", "ProductName", "ProductVersion"})
    VersionString(block, translation, key, &value);
  VersionLanguageName(static_cast<uint16_t>(translation >> 16));
  return 0;
}
