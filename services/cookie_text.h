// The parts of a Set-Cookie text: NAME=VALUE pairs and their attributes, each with the
// number of the pair it belongs to.
#pragma once

enum CookieItemType {
  COOKIE_EXPIRES = 0,
  COOKIE_PATH = 1,
  COOKIE_DOMAIN = 2,
  COOKIE_SECURE = 3,
  COOKIE_PAIR = 4,
};

constexpr int kMaxCookieItems = 50;

struct CookieItem {
  int Type;
  int Number;  // the pair the item belongs to, from 1
  const char *Name;
  int NameLength;
  const char *Value;  // NULL for a bare word
  int ValueLength;
};

// Parses text into at most maximum items (*count of them); 1 when it stopped at the
// maximum, else 0.
int ParseCookie(const char *text, CookieItem *items, int maximum, int *count);
// The first item of that pair number and type, or NULL.
const CookieItem *FindCookieAttribute(const CookieItem *items, int count, int number, int type);
