// The discovery file reader over any bytes: one record per whole 226 bytes, a short
// tail ignored, texts no longer than their 64-byte fields and free of NULs, and every
// row escaped so that it stays inside its script string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundation/text_escape.h"
#include "pages/discovery_file.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

bool StaysInString(const std::string &escaped) {
  for (size_t i = 0; i < escaped.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(escaped[i]);
    if (c == '<' || c == '\r' || c == '\n' || c < 0x20) return false;
    if (c == '\\') {
      ++i;  // the escaped character
      continue;
    }
    if (c == '"') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<DiscoveryRecord> records = ParseDiscoveryRecords({data, size});
  Check(records.size() == size / kDiscoveryFileRecordSize);
  for (const DiscoveryRecord &r : records) {
    Check(r.Name.size() <= 64 && r.Id.size() <= 64);
    Check(r.Name.find('\0') == std::string::npos && r.Id.find('\0') == std::string::npos);
    Check(StaysInString(EscapeScriptString(r.Name)) && StaysInString(EscapeScriptString(r.Id)));
    const int master = GetDiscoveryMasterCode(r.Type);
    Check(master >= 0 && master <= 3);
  }
  return 0;
}
