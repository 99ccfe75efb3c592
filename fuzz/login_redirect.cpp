// The login's redirect builder over any redirecturl and query: the Location always
// begins with one '/', never with "//" or "/\", and holds no line break.
//   the input: redirecturl, a NUL, then the query (cut at its first NUL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "security/login_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t split = input.find('\0');
  const std::string url = input.substr(0, split);
  const std::string query = split == std::string::npos ? std::string() : std::string(input.c_str() + split + 1);
  const std::string location = BuildLoginRedirect(url.c_str(), query.c_str());
  if (location.empty() || location[0] != '/') abort();
  if (location.size() > 1 && (location[1] == '/' || location[1] == '\\')) abort();
  if (location.find_first_of("\r\n") != std::string::npos) abort();
  return 0;
}
