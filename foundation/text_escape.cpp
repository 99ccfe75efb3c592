// HTML and script-string escaping of outside text.
#include "foundation/text_escape.h"

#include <cstring>

namespace {

// Appends the escaped form of one byte to out.
void HtmlByte(char c, std::string &out) {
  switch (c) {
    // Each input byte is looked at once, so the ampersands added here are not escaped again; text
    // that was already escaped is, and "&amp;" becomes "&amp;amp;".
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default: out += c;
  }
}

void ScriptByte(char c, std::string &out) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char u = static_cast<unsigned char>(c);
  switch (c) {
    case '\\': out += "\\\\"; break;
    case '"': out += "\\\""; break;
    case '\'': out += "\\'"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    // Keeps a closing script tag inside the text from ending the script element early, since the
    // HTML parser looks for it even within string literals.
    case '<': out += "\\x3c"; break;
    default:
      // The unsigned copy matters where char is signed: bytes from 0x80 up would compare as
      // negative and be taken for controls. They pass unchanged, which keeps UTF-8 intact, while
      // 0x1b becomes "\x1b".
      if (u < 0x20 || u == 0x7f) {
        out += "\\x";
        out += kHex[u >> 4];
        out += kHex[u & 0xf];
      } else {
        out += c;
      }
  }
}

template <void (*Byte)(char, std::string &)>
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 8);
  for (char c : text) Byte(c, out);
  return out;
}

// An escaped text of 5 bytes needs size 6; with size 5 it is dropped whole, so no escape sequence
// is cut in half.
size_t IntoBuffer(const std::string &escaped, char *out, size_t size) {
  if (size == 0) return escaped.size();
  if (escaped.size() < size) {
    std::memcpy(out, escaped.data(), escaped.size());
    out[escaped.size()] = '\0';
  } else {
    out[0] = '\0';
  }
  return escaped.size();
}

}  // namespace

std::string EscapeHtmlText(std::string_view text) { return Escape<HtmlByte>(text); }
std::string EscapeScriptString(std::string_view text) { return Escape<ScriptByte>(text); }

size_t EscapeHtmlText(std::string_view text, char *out, size_t size) {
  return IntoBuffer(EscapeHtmlText(text), out, size);
}

size_t EscapeScriptString(std::string_view text, char *out, size_t size) {
  return IntoBuffer(EscapeScriptString(text), out, size);
}
