// Choosing the debug categories: debug.ini lines, the category form of the debug pages
// and its posted data.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/debug.h"
#include "foundation/debug_state.h"
#include "foundation/ring_file.h"

namespace {

// Sets the category mask in Debug() from text, either by flipping the one category named on a
// debug.ini line or by rebuilding the mask from posted form data, and shows the current choice in
// the debug output or as HTML. Form values are the category bits in decimal, so
// DebugReadCategoryForm can parse what DebugFormatCategoryForm writes. Names on a line go through
// MatchDebugCategory and may be shortened.
bool StartsWithNoCase(std::string_view item, std::string_view prefix) {
  return item.size() >= prefix.size() && strncasecmp(item.data(), prefix.data(), prefix.size()) == 0;
}

// The unsigned decimal after prefix; false when no digit follows. strtoul wraps a
// leading '-', so the signed value of the top bit (-2147483648) gives 0x80000000.
bool ParseValue(std::string_view item, size_t prefix, uint32_t *value) {
  std::string text(item.substr(prefix));
  const char *start = text.c_str();
  char *end = nullptr;
  unsigned long parsed = strtoul(start, &end, 10);
  if (end == start) return false;
  *value = static_cast<uint32_t>(parsed);
  return true;
}

}  // namespace

void DebugToggleCategory(const char *line) {
  if (!line) return;
  // The last character is taken for the line end and left out: "http" with its line feed compares
  // 4 characters. Naming a category twice switches it back.
  int index = MatchDebugCategory(line, static_cast<int>(strlen(line)) - 1);
  if (index < 0) return;
  Debug().category_mask.fetch_xor(DebugCategoryTable[index].bit);
  DebugOutput("debug.ini: %-13s is %s\n", DebugCategoryTable[index].name,
              DebugEnabledText(DebugCategoryTable[index].bit));
}

void DebugShowCategories(void) {
  DebugOutput("DebugShowCategories\n");
  for (int i = 0; DebugCategoryTable[i].name; ++i)
    DebugOutput("%-13s is %s\n", DebugCategoryTable[i].name, DebugEnabledText(DebugCategoryTable[i].bit));
}

void DebugEnablePrinter(void) {
  OSOpenPrinter();
  // Sets only the flag; WritePrinter opens the device named in printer_name anew for each output.
  Debug().printer.store(true);
}

void DebugFormatCategoryForm(char *buffer, size_t capacity) {
  if (!buffer || capacity == 0) return;
  std::string form = "<p>\r\n";
  char line[160];
  for (int i = 0; DebugCategoryTable[i].name; ++i) {
    uint32_t bit = DebugCategoryTable[i].bit;
    // Signed, so the top bit is printed as -2147483648, which ParseValue turns back into
    // 0x80000000. A row has at most 76 characters, so the 32 rows and the closing text stay below
    // kDebugCategoryFormSize.
    snprintf(line, sizeof line, "<input type=checkbox name=category value=%d%s>%s\r\n", static_cast<int32_t>(bit),
             DebugCategory(bit) ? " checked" : "", DebugCategoryTable[i].name);
    form += line;
  }
  snprintf(line, sizeof line, "%d", DebugHexDumpLimit());
  form +=
      "</p>\r\nWhen the <b>socket</b> category is selected, the data displayed in the hex dump may be limited by "
      "setting the byte limit <input type=text name=DebugByteLimit size=5 value=";
  form += line;
  form += "> a value of 0 means there is no limit.<br>";
  snprintf(buffer, capacity, "%s", form.c_str());
}

void DebugWriteCategoryForm(void *context, DebugPrintCallback print) {
  if (!print) return;
  char text[kDebugCategoryFormSize];
  DebugFormatCategoryForm(text, sizeof text);
  print(context, "%s", text);
}

// Starts from an empty mask, as browsers do not post unticked boxes:
// "category=2&category=16&DebugByteLimit=64" gives mask 0x12 and limit 64.
void DebugReadCategoryForm(const char *posted) {
  if (!posted) return;
  std::string_view data(posted);
  uint32_t mask = 0;
  bool any_category = false;
  // Every item counts, the first one too: a form with a single box ticked posts its
  // category as the first item.
  size_t start = 0;
  while (start <= data.size()) {
    size_t end = data.find('&', start);
    if (end == std::string_view::npos) end = data.size();
    std::string_view item = data.substr(start, end - start);
    uint32_t value = 0;
    if (StartsWithNoCase(item, "category=")) {
      if (ParseValue(item, 9, &value)) {
        mask |= value;
        any_category = true;
      }
    } else if (StartsWithNoCase(item, "DebugInput=reset file")) {
      if (Debug().file_output.load()) DebugRingFile().Remove();
    } else if (StartsWithNoCase(item, "DebugByteLimit=")) {
      if (ParseValue(item, 15, &value)) DebugSetHexDumpLimit(static_cast<int>(value));
    }
    start = end + 1;
  }
  // Data without a readable category leaves the mask as it was, so a post that only sets the byte
  // limit does not switch the categories off.
  if (any_category) Debug().category_mask.store(mask);
}
