// The in-place tokenizer. Delimiters inside double quotes, or after the stop character
// has been seen outside quotes, do not split; the quotes stay in the token.
#include "foundation/tokenizer.h"

#include <cctype>
#include <cstring>

int TokenizeString(char *string, std::span<char *> tokens, const char *delimiters, int maximum, char stop,
                   bool trim) {
  if (!string || tokens.empty()) return 0;
  // A token array smaller than the maximum would be overrun: its last slot takes the rest.
  size_t limit = tokens.size();
  if (maximum > 0 && static_cast<size_t>(maximum) < limit) limit = static_cast<size_t>(maximum);
  if (!delimiters) delimiters = "";

  if (trim) string[strcspn(string, "\x1a\r\n")] = '\0';

  char *p = string;
  size_t count = 0;
  for (;;) {
    if (trim)
      while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    if (!*p) return static_cast<int>(count);
    tokens[count++] = p;
    if (count == limit) return static_cast<int>(count);

    bool quoted = false;
    bool stopped = false;
    for (; *p; ++p) {
      if (*p == '"') {
        quoted = !quoted;
      } else if (!quoted && !stopped) {
        if (*p == stop && stop != '\0') {
          stopped = true;
        } else if (strchr(delimiters, *p)) {
          break;
        }
      }
    }
    if (!*p) return static_cast<int>(count);
    *p++ = '\0';
  }
}

int TokenizeStringMax(char *string, std::span<char *> tokens, const char *delimiters, int maximum) {
  return TokenizeString(string, tokens, delimiters, maximum, ';', true);
}

int TokenizeStringAll(char *string, std::span<char *> tokens, const char *delimiters) {
  return TokenizeStringMax(string, tokens, delimiters, 0);
}
