// URL character filters, blank skipping, substring search, hexadecimal decoding, the
// per-request namespace counter and ASCII case helpers.
#include "server/url_text.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <random>

#include "server/http_request.h"

namespace {

// Works on zero-terminated request text one byte at a time, with ASCII rules that do not depend on
// the locale. The filter edits its text in place, the searches and the URL splitter return
// pointers into the caller's text, and the hexadecimal decoder writes to a buffer of the caller.
// Only the namespace counter keeps state: its current value lives in the request, and its first
// value comes from a random generator held by each thread.
bool KeptInUrl(unsigned char c, int flag) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"': case '<': case '>': case '[': case ']': case '^': case '{': case '|': case '}': case '`':
      return false;
    case '#': case '\\':
      return flag == URL_FILTER_QUERY;
    default:
      return true;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Namespace draws come from several request threads at once.
uint32_t DrawNumber() {
  static std::atomic<uint64_t> counter{0};
  // Each thread owns its generator, so drawing needs no lock. The shared counter is mixed into the
  // seed so that threads differ even if random_device repeats a value.
  thread_local std::mt19937 generator(static_cast<uint32_t>(std::random_device{}()) ^
                                      static_cast<uint32_t>(counter.fetch_add(1)));
  return generator();
}

}  // namespace

size_t FilterUrlCharacters(char *text, int flag) {
  if (text == nullptr) return 0;
  char *out = text;
  for (const char *in = text; *in != '\0'; ++in) {
    // The cast makes bytes above 0x7F compare as large values, so they are dropped whether or not
    // char is signed.
    if (KeptInUrl(static_cast<unsigned char>(*in), flag)) *out++ = *in;
  }
  *out = '\0';
  return static_cast<size_t>(out - text);
}

const char *SkipBlanks(const char *text) {
  if (text == nullptr) return nullptr;
  while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n' || *text == '\v' || *text == '\f') ++text;
  return text;
}

char *SkipBlanks(char *text) { return const_cast<char *>(SkipBlanks(static_cast<const char *>(text))); }

const char *FindText(const char *text, const char *pattern, int ignoreCase) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  for (const char *start = text; *start != '\0'; ++start) {
    size_t i = 0;
    while (pattern[i] != '\0' && start[i] != '\0' &&
           (ignoreCase ? AsciiLower(start[i]) == AsciiLower(pattern[i]) : start[i] == pattern[i])) {
      ++i;
    }
    if (pattern[i] == '\0') return start;
    // The text ended inside the pattern, and later starts have even less text left, so no match
    // can follow.
    if (start[i] == '\0') return nullptr;
  }
  // An empty pattern gets here only with an empty text, and matches it.
  return *pattern == '\0' ? text : nullptr;
}

bool HexToBytes(const char *text, uint8_t *output, size_t capacity, size_t *count) {
  if (count != nullptr) *count = 0;
  if (text == nullptr || output == nullptr) return false;
  size_t length = strlen(text);
  // Checking the size before the loop means no write can pass capacity. An empty text succeeds
  // with a count of 0.
  if (length % 2 != 0 || length / 2 > capacity) return false;
  for (size_t i = 0; i < length; i += 2) {
    int high = HexValue(text[i]);
    int low = HexValue(text[i + 1]);
    // Pairs decoded before the bad digit stay in output, although count remains 0.
    if (high < 0 || low < 0) return false;
    output[i / 2] = static_cast<uint8_t>(high * 16 + low);
  }
  if (count != nullptr) *count = length / 2;
  return true;
}

uint32_t NextNamespaceNumber(HttpRequest *request) {
  if (request == nullptr) return 0;
  // 0 means that no number has been drawn yet.
  if (request->Namespace == 0) {
    uint32_t draw;
    do {
      draw = static_cast<uint32_t>(time(nullptr) + DrawNumber()) % 100;
    } while (draw < 10);
    request->Namespace = static_cast<uint16_t>(draw);
  } else {
    request->Namespace = static_cast<uint16_t>(request->Namespace + 1);
    // 65535 plus 1 wraps to 0, which would otherwise be taken for "not drawn" on the next call.
    if (request->Namespace == 0) request->Namespace = 10;
  }
  return request->Namespace;
}

bool AsciiStartsWithNoCase(const char *text, const char *prefix) {
  if (text == nullptr || prefix == nullptr) return false;
  for (; *prefix != '\0'; ++prefix, ++text) {
    if (*text == '\0' || AsciiLower(*text) != AsciiLower(*prefix)) return false;
  }
  return true;
}

bool AsciiEqualNoCase(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return false;
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
  }
  // At least one text has ended here, so the two are equal only if both have.
  return *a == *b;
}

bool SplitUrlHostPath(const char *url, const char **host, size_t *hostLength, const char **path,
                      size_t *pathLength) {
  if (url == nullptr) return false;
  size_t skip;
  if (AsciiStartsWithNoCase(url, "http://")) {
    skip = 7;
  } else if (AsciiStartsWithNoCase(url, "https://")) {
    skip = 8;
  } else {
    return false;
  }
  const char *start = url + skip;
  const char *slash = strchr(start, '/');
  *host = start;
  *hostLength = slash != nullptr ? static_cast<size_t>(slash - start) : strlen(start);
  *path = slash != nullptr ? slash : "/";
  *pathLength = strlen(*path);
  return true;
}
