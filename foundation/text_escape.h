// The two escapers of text that came from outside (a request, another client, a
// certificate) on its way into a page: one for HTML text and attribute values, one
// for a double-quoted or single-quoted script string. Every page writer uses these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// '&', '<', '>', '"' and '\'' as "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;".
std::string EscapeHtmlText(std::string_view text);
// A backslash before '\', '"' and '\''; CR and LF as "\r" and "\n"; '<' as "\x3c";
// any other control byte as "\x" and two lowercase hexadecimal digits.
std::string EscapeScriptString(std::string_view text);

// The same into a caller's buffer: the escaped text with its NUL when it fits in
// size bytes, and the length of the whole escaped text (without the NUL) either way,
// so a result of size or more means nothing was written but the NUL at out[0].
size_t EscapeHtmlText(std::string_view text, char *out, size_t size);
size_t EscapeScriptString(std::string_view text, char *out, size_t size);
