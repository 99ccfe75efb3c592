// The token reader. The first byte decides the kind of token and the test that ends
// it; the byte that ends a token is given back and starts the next one.
#include "pages/form_token.h"

#include "foundation/foundation.h"
#include "pages/managed_file.h"

namespace {

bool IsControl(int c) { return c < 0x20 || c == 0x7F; }

}  // namespace

size_t ReadFormToken(ManagedFile *file, char *buffer, size_t size) {
  if (file == nullptr || buffer == nullptr || size < 2) return 0;
  // A file read whole into its buffer has no stream left that another request could
  // close for room, and only its own reader touches it: its tokens need no lock.
  const bool whole = file->Mode[0] == 'r' && file->State == -1;
  if (!whole) OSCriticalSection(CS_FORM, "file", __LINE__);
  size_t length = 0;
  int first = ManagedGetcLocked(file);
  if (first >= 0) {
    buffer[length++] = static_cast<char>(first);
    const bool single = first == '\\' || IsControl(first);
    while (!single && length < size - 1) {
      if (first == '<' && buffer[length - 1] == '>' ) break;
      int c = ManagedGetcLocked(file);
      if (c < 0) break;
      bool ends;
      if (first == ' ') {
        ends = c != ' ';
      } else if (first == '<') {
        ends = c == '\r' || c == '\n' || c == '<';
      } else {
        ends = c == ' ' || c == '<' || c == '\\' || IsControl(c);
      }
      if (ends) {
        ManagedUngetcLocked(file, c);
        break;
      }
      buffer[length++] = static_cast<char>(c);
    }
  }
  buffer[length] = '\0';
  if (!whole) OSEndCriticalSection(CS_FORM, "file", __LINE__);
  return length;
}
