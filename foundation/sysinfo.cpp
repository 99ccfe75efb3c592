// The computer name (the host name up to its first '.') and the system's language,
// taken from the locale settings and mapped to a page-language code.
#include "foundation/sysinfo.h"

#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace {

struct LocaleLanguage {
  const char *letters;
  int id;
};

// Locale languages and their primary language ids.
constexpr LocaleLanguage kLocaleLanguages[] = {
    {"zh", 0x04}, {"da", 0x06}, {"de", 0x07}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B},
    {"fr", 0x0C}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13}, {"nb", 0x14},
    {"nn", 0x14}, {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"ru", 0x19}, {"sv", 0x1D},
};

constexpr int kEnglish = 0x09;

struct LanguageRow {
  const char *code;
  int id;  // -1 never matches
};

// Searched in this order; the first row with the language's id gives its code.
constexpr LanguageRow kLanguageTable[38] = {
    {"", -1},     {"", -1},     {"", -1},     {"PT", 0x16},  {"", -1},     {"", 0x04},   {"", -1},
    {"DK", 0x06}, {"NL", 0x13}, {"", -1},     {"FI", 0x0B},  {"FRE", 0x0C}, {"FRE", 0x0C}, {"", -1},
    {"GER", 0x07}, {"", -1},    {"", -1},     {"", -1},      {"ITA", 0x10}, {"JPN", 0x11}, {"", 0x12},
    {"SPA", 0x0A}, {"", -1},    {"", -1},     {"NO", 0x14},  {"", 0x15},   {"PT", 0x16}, {"", -1},
    {"", 0x19},   {"", -1},     {"", -1},     {"SPA", 0x0A}, {"SE", 0x1D}, {"", -1},     {"", 0x04},
    {"", -1},     {"", -1},     {"ENG", 0x09},
};

const char *LocaleSetting() {
  for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *value = getenv(name);
    if (value && *value) return value;
  }
  return nullptr;
}

}  // namespace

char *OSGetComputerName(char *buffer, int size) {
  if (!buffer || size <= 0) return buffer;
  buffer[0] = '\0';
  if (size < 64) return buffer;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return buffer;
  size_t length = strcspn(host, ".");
  if (length > 63) length = 63;
  memcpy(buffer, host, length);
  buffer[length] = '\0';
  return buffer;
}

int OSSystemLanguageId(void) {
  const char *locale = LocaleSetting();
  if (!locale) return kEnglish;
  size_t length = strcspn(locale, "_.@");
  for (const LocaleLanguage &language : kLocaleLanguages)
    if (length == strlen(language.letters) && strncasecmp(locale, language.letters, length) == 0)
      return language.id;
  return kEnglish;
}

const char *GetSystemLanguageCode(void) {
  int id = OSSystemLanguageId() & 0x3FF;
  for (const LanguageRow &row : kLanguageTable)
    if (row.id == id) return row.code;
  return kLanguageTable[37].code;
}
