// Line readers over a NUL-ended ini text.
#include "agents/ini_lines.h"

#include <cstring>
#include <strings.h>

#include "foundation/foundation.h"

namespace {

// Walks an ini text in place and splits its lines into names and values. The readers return
// pointers into the caller's text and keep their position in the caller's cursor, so that text
// must stay unchanged and allocated during a walk. GetIniLine delivers the lines, and
// TnxKovaGetSectionRecord joins it with FindIniSection and GetNameValuePair to read one section
// record by record.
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
  // The cursor stays on the header, so a further call reports the section's end again instead of
  // running into the next section.
  if (*line == '[' && !headers_are_lines) {
    *cursor = line;
    return line;
  }
  const char *end = LineEnd(line);
  if (length) *length = static_cast<int>(end - line);
  *cursor = SkipWhite(end);
  return line;
}

// The closing bracket is not compared: the section "Home" would also be found at
// "[HomePageFiles]", so callers pass the full name.
const char *FindIniSection(const char *text, const char *section) {
  if (!text || !section) return nullptr;
  const size_t length = strlen(section);
  for (const char *line = SkipWhite(text); *line; line = NextIniLine(line)) {
    if (line[0] == '[' && strncasecmp(line + 1, section, length) == 0) return NextIniLine(line);
  }
  if (DebugCategory(DEBUG_INFORMATION)) DebugOutput("FindIniSection: warning '%s' not found\n", section);
  return nullptr;
}

void TrimTrailingSpace(char *text) {
  if (!text) return;
  size_t length = strlen(text);
  while (length > 0 && IsWhite(text[length - 1])) text[--length] = '\0';
}

void CopyIniField(const char *begin, const char *end, char *out, size_t size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  if (!begin || !end) return;
  while (begin < end && IsWhite(*begin)) ++begin;
  while (end > begin && IsWhite(end[-1])) --end;
  const size_t length = static_cast<size_t>(end - begin);
  // A field that does not fit is dropped, not cut, so a shortened name or path is never taken for
  // a real one. With size 80, 79 bytes fit.
  if (length >= size) return;
  memcpy(out, begin, length);
  out[length] = '\0';
}

void GetNameValuePair(const char *line, int length, char *name, size_t nameSize, char *value, size_t valueSize) {
  if (name && nameSize) name[0] = '\0';
  if (value && valueSize) value[0] = '\0';
  if (!line || length <= 0) return;
  const char *end = line + length;
  // Only the first '=' splits, so "Url=/a?x=1" gives the value "/a?x=1".
  const char *equals = static_cast<const char *>(memchr(line, '=', static_cast<size_t>(length)));
  CopyIniField(line, equals ? equals : end, name, nameSize);
  if (equals) CopyIniField(equals + 1, end, value, valueSize);
}

const char *TnxKovaGetSectionRecord(const char *text, const char *section, const char **cursor, int *length,
                                    char *name, size_t nameSize, char *value, size_t valueSize) {
  if (length) *length = 0;
  if (!text || !cursor) return nullptr;
  // A null cursor marks the first call; later calls skip the search and go on from where they
  // stopped.
  if (!*cursor && section) *cursor = FindIniSection(text, section);
  int found = 0;
  const char *line = GetIniLine(text, cursor, &found, false);
  if (length) *length = found;
  if (!line || found == 0) return line;
  if (name && nameSize) memset(name, 0, nameSize < 4 ? nameSize : 4);
  if (value && valueSize) memset(value, 0, valueSize < 4 ? valueSize : 4);
  GetNameValuePair(line, found, name, nameSize, value, valueSize);
  return line;
}
