// Line readers over a NUL-ended ini text.
#include "agents/ini_lines.h"

#include <cstring>

namespace {

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

const char *SkipWhite(const char *p) {
  while (*p && IsWhite(*p)) ++p;
  return p;
}

const char *LineEnd(const char *p) {
  while (*p && *p != '\r' && *p != '\n') ++p;
  return p;
}

}  // namespace

const char *NextIniLine(const char *place) {
  if (!place) return nullptr;
  return SkipWhite(LineEnd(place));
}

const char *GetIniLine(const char *text, const char **cursor, int *length, bool headers_are_lines) {
  if (length) *length = 0;
  if (!text || !cursor) return nullptr;
  const char *line = SkipWhite(*cursor ? *cursor : text);
  while (*line == ';') line = NextIniLine(line);
  if (*line == '\0') {
    *cursor = line;
    return nullptr;
  }
  if (*line == '[' && !headers_are_lines) {
    *cursor = line;
    return line;
  }
  const char *end = LineEnd(line);
  if (length) *length = static_cast<int>(end - line);
  *cursor = SkipWhite(end);
  return line;
}
