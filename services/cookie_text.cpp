// Reading a Set-Cookie text into its items.
#include "services/cookie_text.h"

#include "server/url_text.h"

namespace {

// Splits a Set-Cookie text at its semicolons into items that point into the text, so the text must
// outlive them. TypeOf returns a name's index in this table as the item type, so the order must
// match CookieItemType, and the entries must be lower case because only the input is lowered.
constexpr const char *CookieAttributeNames[] = {"expires", "path", "domain", "secure"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int TypeOf(const char *name, int length) {
  for (int type = 0; type < 4; ++type) {
    const char *attribute = CookieAttributeNames[type];
    int i = 0;
    while (i < length && attribute[i] != '\0' && AsciiLower(name[i]) == attribute[i]) ++i;
    // Both must end together, so neither "pat" nor "paths" counts as "path".
    if (i == length && attribute[i] == '\0') return type;
  }
  return COOKIE_PAIR;
}

}  // namespace

int ParseCookie(const char *text, CookieItem *items, int maximum, int *count) {
  *count = 0;
  if (text == nullptr) return 0;
  int number = 0;
  const char *p = text;
  for (;;) {
    if (*count >= maximum) return 1;
    // An attribute keeps the number of the pair before it: "sid=abc; path=/" gives pair 1 and a
    // path that is also numbered 1.
    CookieItem item{COOKIE_PAIR, number, nullptr, 0, nullptr, 0};
    while (IsBlank(*p)) ++p;
    item.Name = p;
    while (*p != '\0' && *p != '=' && *p != ';') ++p;
    item.NameLength = static_cast<int>(p - item.Name);
    item.Type = TypeOf(item.Name, item.NameLength);
    if (item.Type == COOKIE_PAIR) item.Number = ++number;
    if (*p == '=') {
      ++p;
      while (IsBlank(*p)) ++p;
      item.Value = p;
      while (*p != '\0' && *p != ';') ++p;
      item.ValueLength = static_cast<int>(p - item.Value);
    }
    items[(*count)++] = item;
    if (*p != ';') return 0;
    ++p;
  }
}

const CookieItem *FindCookieAttribute(const CookieItem *items, int count, int number, int type) {
  for (int i = 0; i < count; ++i) {
    if (items[i].Number == number && items[i].Type == type) return &items[i];
  }
  return nullptr;
}
