// The link-target search over any description text: the field always holds
// "ROOTUrl=", the target and a line end within its 512 bytes; the target is a piece of
// the text with no line end, and a text without "A HREF=" gives none.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pages/extension_objects.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string content(reinterpret_cast<const char *>(data), size);
  content = content.c_str();
  char field[kRootUrlFieldBytes + 16];
  memset(field, 'X', sizeof field);
  const std::string target = ExtractRootUrl(content.c_str(), field);
  Check(target.size() <= 501);
  Check(target.find_first_of("\r\n") == std::string::npos);
  Check(content.find(target) != std::string::npos);
  Check(std::string(field) == "ROOTUrl=" + target + "\r\n");
  Check(field[kRootUrlFieldBytes] == 'X');
  std::string upper = content;
  for (char &c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (upper.find("A HREF=") == std::string::npos) Check(target.empty());
  return 0;
}
