// Small text helpers of the request road: the URL character filters, blank skipping,
// substring search, hexadecimal decoding, the namespace counter, and ASCII-only case
// handling (request texts are matched without regard to the host's locale).
#pragma once

#include <cstddef>
#include <cstdint>

struct HttpRequest;

constexpr int URL_FILTER_QUERY = 0;
constexpr int URL_FILTER_PATH = 1;

// Deletes in place every character outside the path set (flag non-zero) or the query
// set (flag 0); returns the new length. NULL gives 0.
size_t FilterUrlCharacters(char *text, int flag);
// The first character of text that is not white space.
const char *SkipBlanks(const char *text);
char *SkipBlanks(char *text);
// The first place where pattern occurs in text (ASCII case-insensitive when asked),
// or NULL; NULL for a missing text or pattern.
const char *FindText(const char *text, const char *pattern, int ignoreCase);
// Decodes pairs of hexadecimal digits into output, at most capacity bytes. Returns
// true with *count the bytes written; false (with *count 0) for an odd length, a
// non-hexadecimal digit or more bytes than capacity.
bool HexToBytes(const char *text, uint8_t *output, size_t capacity, size_t *count);
// The request's next namespace number (low 16 bits): the first lies in 10..99, then
// each is one more, and a wrap to 0 gives 10.
uint32_t NextNamespaceNumber(HttpRequest *request);

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
// True when text begins with prefix, ASCII case-insensitive.
bool AsciiStartsWithNoCase(const char *text, const char *prefix);
// ASCII case-insensitive equality of two whole texts.
bool AsciiEqualNoCase(const char *a, const char *b);

// Splits an http or https URL (scheme without case) into its host part (everything up
// to the first '/', port included) and its path (from that '/' on, or "/" when the URL
// has none). False for another scheme.
bool SplitUrlHostPath(const char *url, const char **host, size_t *hostLength, const char **path,
                      size_t *pathLength);
