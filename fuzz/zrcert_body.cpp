// The decoding of a posted "AddZRCert=" body, and the print of what it decodes to: the
// decoded text is never longer than the body and holds no '&'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/cert_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view body(reinterpret_cast<const char *>(data), size);
  std::string pem;
  if (!DecodeZRCertBody(body, &pem)) return 0;
  if (pem.size() > body.size() || pem.find('&') != std::string::npos) abort();
  std::string printed;
  PrintCertificate(pem, &printed);
  return 0;
}
