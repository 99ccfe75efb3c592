// Posted category-form data of any shape: the reader must neither crash nor read past
// the data.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/debug.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string posted(reinterpret_cast<const char *>(data), size);
  DebugReadCategoryForm(posted.c_str());
  DebugToggleCategory(posted.c_str());
  return 0;
}
