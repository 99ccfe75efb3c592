// Pool-string helpers: copies, appends and the two query escapes, all in a given
// memory root and group.
#include "server/pool_strings.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/pool.h"

namespace {

// Replaces, extends and escapes texts that live in pool blocks, working through the variable that
// holds them. The setters build the complete new block first and release the old one afterwards,
// so other copies of the old pointer may be stale after a call. A null text changes nothing, and
// apart from SetPoolStringCopy a failed allocation leaves the old value in place.
constexpr char kHex[] = "0123456789ABCDEF";

// Pool blocks start aligned; a pointer that is not cannot be one (and is not handed
// to the check, which would read a misaligned header).
void FreeIfPoolBlock(char *old, const char *label, int line) {
  if (old == nullptr || reinterpret_cast<uintptr_t>(old) % alignof(std::max_align_t) != 0) return;
  if (TnxKovaCheckMemory(old, label, line)) TnxKovaFreeMemory(old, label, line);
}

char *NewCopy(const char *text, size_t length, size_t minimumSize, MemoryRoot *root, PoolGroup *group,
              const char *label, int line) {
  // The size covers the text and its NUL, or minimumSize when that is larger: "abc" with 16 gets
  // 16 bytes, with 2 it gets 4. The copy below writes no terminator and relies on the zeroed block
  // for it.
  size_t size = length + 1 > minimumSize ? length + 1 : minimumSize;
  char *copy = static_cast<char *>(TnxKovaCallocMemory(root, group, 1, size, label, line));
  if (copy != nullptr) memcpy(copy, text, length);
  return copy;
}

}  // namespace

char *SetPoolStringSized(char **variable, const char *text, size_t minimumSize, MemoryRoot *root,
                         PoolGroup *group, const char *label, int line) {
  if (variable == nullptr) return nullptr;
  // A variable set to its own pointer keeps its block as it is, even if that block is smaller than
  // minimumSize.
  if (text == nullptr || text == *variable) return *variable;
  char *copy = NewCopy(text, strlen(text), minimumSize, root, group, label, line);
  if (copy == nullptr) return *variable;
  FreeIfPoolBlock(*variable, label, line);
  *variable = copy;
  return copy;
}

char *SetPoolString(char **variable, const char *text, MemoryRoot *root, PoolGroup *group, const char *label,
                    int line) {
  return SetPoolStringSized(variable, text, 0, root, group, label, line);
}

void SetPoolStringCopy(char **variable, const char *text, MemoryRoot *root, PoolGroup *group, const char *label,
                       int line) {
  if (variable == nullptr || text == nullptr) return;
  char *copy = NewCopy(text, strlen(text), 0, root, group, label, line);
  // There is no pool check here, so the variable is expected to hold NULL or the start of a used
  // pool block. If the copy failed, the old text is freed all the same and the variable becomes
  // NULL.
  if (*variable != nullptr) TnxKovaFreeMemory(*variable, label, line);
  *variable = copy;
}

char *DuplicatePoolString(const char *text, MemoryRoot *root, PoolGroup *group, const char *label, int line) {
  if (text == nullptr) return nullptr;
  return NewCopy(text, strlen(text), 0, root, group, label, line);
}

char *DuplicatePoolBytes(const char *text, size_t length, MemoryRoot *root, PoolGroup *group, const char *label,
                         int line) {
  if (text == nullptr) return nullptr;
  // Exactly length bytes are read, so text needs no NUL of its own, but that many bytes must be
  // readable; a zero byte among them is copied too.
  return NewCopy(text, length, 0, root, group, label, line);
}

char *AppendPoolString(char **variable, const char *text, MemoryRoot *root, PoolGroup *group, const char *label,
                       int line) {
  if (variable == nullptr) return nullptr;
  if (text == nullptr) return *variable;
  size_t oldLength = *variable != nullptr ? strlen(*variable) : 0;
  size_t addLength = strlen(text);
  // A null variable counts as empty, so the first append creates the string. An empty text still
  // moves the value into a new block.
  char *joined = static_cast<char *>(TnxKovaCallocMemory(root, group, 1, oldLength + addLength + 1, label, line));
  if (joined == nullptr) return *variable;
  if (oldLength != 0) memcpy(joined, *variable, oldLength);
  memcpy(joined + oldLength, text, addLength);
  FreeIfPoolBlock(*variable, label, line);
  *variable = joined;
  return joined;
}

char *AppendQueryValue(char **variable, const char *text, MemoryRoot *root, PoolGroup *group, const char *label,
                       int line) {
  if (variable == nullptr) return nullptr;
  if (text == nullptr) return *variable;
  size_t length = strlen(text);
  // Five bytes per character is the worst case, as '&' turns into "%2526". Decoding that once
  // gives "%26", so the character stays escaped until a second decoding.
  char *escaped = static_cast<char *>(TnxKovaCallocMemory(root, group, 1, length * 5 + 1, label, line));
  if (escaped == nullptr) return *variable;
  char *out = escaped;
  for (const char *in = text; *in != '\0'; ++in) {
    unsigned char c = static_cast<unsigned char>(*in);
    if (c == '&' || c == '=') {
      *out++ = '%';
      *out++ = '2';
      *out++ = '5';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 15];
    } else if (c == ' ') {
      *out++ = '+';
    } else {
      *out++ = static_cast<char>(c);
    }
  }
  // The append may free the block that text points into, so the loop has to be finished with text
  // by now.
  char *result = AppendPoolString(variable, escaped, root, group, label, line);
  TnxKovaFreeMemory(escaped, label, line);
  return result;
}

char *EscapeUrlValue(char **variable, const char *text, MemoryRoot *root, PoolGroup *group, const char *label,
                     int line) {
  if (variable == nullptr) return nullptr;
  if (text == nullptr) return *variable;
  size_t length = strlen(text);
  // A character grows to at most three bytes: "a;b c" gets 5 * 3 + 1 = 16 bytes and becomes
  // "a%3Bb+c".
  char *escaped = static_cast<char *>(TnxKovaCallocMemory(root, group, 1, length * 3 + 1, label, line));
  if (escaped == nullptr) return *variable;
  char *out = escaped;
  for (const char *in = text; *in != '\0'; ++in) {
    unsigned char c = static_cast<unsigned char>(*in);
    // '+' must be escaped because a blank is written as '+', and '%' because it starts an escape;
    // a decoder could not tell them apart otherwise.
    if (c == '&' || c == '%' || c == '=' || c == '\\' || c == '\r' || c == '\n' || c == ';' || c == '+') {
      *out++ = '%';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 15];
    } else if (c == ' ') {
      *out++ = '+';
    } else {
      *out++ = static_cast<char>(c);
    }
  }
  // The old value is not kept; it is freed like any other replaced pool string.
  FreeIfPoolBlock(*variable, label, line);
  *variable = escaped;
  return escaped;
}
