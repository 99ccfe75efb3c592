// The memory dump of the debug pages. The range comes from the query, so the bytes are
// checked and copied by the pool manager under its lock and printed from the copy:
// only the data of a block in use is ever read, never a header, a free block or memory
// outside the pools.
#include "pages/memory_dump.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/pool_report.h"

namespace {

void PrintLine(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, uintptr_t address, const std::string &hex,
               const std::string &characters) {
  print(ecb, "%016" PRIXPTR ": %-48s- %-16s\r\n", address, hex.c_str(), characters.c_str());
}

void PrintLines(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, uintptr_t address, const unsigned char *bytes,
                size_t count) {
  std::string hex, characters;
  uintptr_t lineStart = address;
  for (size_t i = 0; i < count; ++i) {
    const unsigned char byte = bytes != nullptr ? bytes[i] : 0xFF;
    if (i != 0 && i % 16 == 0) {
      PrintLine(ecb, print, lineStart, hex, characters);
      hex.clear();
      characters.clear();
      lineStart = address + i;
    }
    char piece[4];
    snprintf(piece, sizeof piece, "%02X ", byte);
    hex += piece;
    // The page is read again as template: no '<' may start a tag.
    if (byte == '<') {
      characters += "&lt;";
    } else {
      characters += (byte >= 0x20 && byte < 0x7F) ? static_cast<char>(byte) : '.';
    }
  }
  if (!hex.empty()) PrintLine(ecb, print, lineStart, hex, characters);
}

}  // namespace

void PrintMemoryHexDump(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, const char *query) {
  if (print == nullptr) return;
  uintptr_t address = 0;
  long size = 0;
  if (query != nullptr) {
    for (const char *part = query; *part != '\0';) {
      const size_t length = strcspn(part, "&");
      // A part is read up to a carriage return or line feed.
      const std::string item(part, strcspn(part, "&\r\n"));
      if (item.size() >= 8 && strncasecmp(item.c_str(), "Address=", 8) == 0) {
        address = static_cast<uintptr_t>(strtoull(item.c_str() + 8, nullptr, 16));
      } else if (item.size() >= 5 && strncasecmp(item.c_str(), "Size=", 5) == 0) {
        size = strtol(item.c_str() + 5, nullptr, 10);
      }
      part += length;
      if (*part == '&') ++part;
    }
  }
  if (size < 0) size = 0;
  print(ecb, "Display <b>%ld</b> bytes starting at <b>%016" PRIXPTR "</b>\r\n", size, address);
  if (size == 0) return;
  if (address == 0) {
    if (size <= kNullDumpLimit) PrintLines(ecb, print, 0, nullptr, static_cast<size_t>(size));
    return;
  }
  std::vector<unsigned char> bytes;
  if (!TnxKovaCopyBlockInUse(address, static_cast<size_t>(size), &bytes)) return;
  PrintLines(ecb, print, address, bytes.data(), bytes.size());
}
