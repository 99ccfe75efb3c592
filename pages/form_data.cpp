// Form data. The raw query or body stays as the request holds it; decoding makes a
// copy per plus-set, once.
#include "pages/form_data.h"

#include <cstring>
#include <strings.h>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/working_set.h"

namespace {

// Turns the query of a GET or the body of a POST into decoded text and finds parameters in it.
// GetFormDataEx keeps one decoded copy per plus-set in a list on the request, so repeated fetches
// return the same pointer. Those copies are writable and shared: a caller that changes one changes
// what later lookups see.
constexpr const char kLabel[] = "file";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

HttpRequest *RequestOf(EXTENSION_CONTROL_BLOCK *ecb) {
  return ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
}

}  // namespace

char *UnescapeUrlValue(char *text, const char *plusSet) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  const bool plus = plusSet != nullptr && strchr(plusSet, '+') != nullptr;
  // Decoding never lengthens the text, so out cannot overtake in and one buffer is enough. With
  // '+' in plusSet "a%20b+c" becomes "a b c", while "%zz" stays as it is.
  char *out = text;
  for (const char *in = text; *in != '\0'; ++in) {
    int high, low;
    // The tests run left to right: a '%' at the very end meets the NUL, which is no hex digit, and
    // in[2] beyond it is not read.
    if (*in == '%' && (high = HexValue(in[1])) >= 0 && (low = HexValue(in[2])) >= 0) {
      *out++ = static_cast<char>(high * 16 + low);
      in += 2;
    } else if (*in == '+' && plus) {
      *out++ = ' ';
    } else {
      *out++ = *in;
    }
  }
  *out = '\0';
  return out;
}

char *GetFormDataEx(EXTENSION_CONTROL_BLOCK *ecb, const char *plusSet) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || ecb->lpszMethod == nullptr) return nullptr;
  // NULL and an empty plusSet share one copy.
  if (plusSet == nullptr) plusSet = "";
  const char *raw = nullptr;
  size_t length = 0;
  if (strcmp(ecb->lpszMethod, "GET") == 0) {
    raw = ecb->lpszQueryString;
    length = raw != nullptr ? strlen(raw) : 0;
  } else if (strcmp(ecb->lpszMethod, "POST") == 0) {
    raw = reinterpret_cast<const char *>(ecb->lpbData);
    // The body need not end with a NUL, so the scan stops at cbAvailable.
    length = raw != nullptr ? strnlen(raw, ecb->cbAvailable) : 0;
  }
  if (raw == nullptr) return nullptr;
  for (FormDataCopy *copy = request->FormDataCopies; copy != nullptr; copy = copy->Next) {
    if (strcmp(copy->PlusSet, plusSet) == 0) return copy->Text;
  }
  // PlusSet has 8 bytes, so at most 7 characters fit beside the NUL.
  if (strlen(plusSet) >= sizeof(FormDataCopy{}.PlusSet)) return nullptr;
  MemoryRoot *root = &request->WorkingSet->MemoryRoot;
  FormDataCopy *copy = static_cast<FormDataCopy *>(
      TnxKovaCallocMemory(root, &request->MemoryGroup, 1, sizeof(FormDataCopy), kLabel, __LINE__));
  if (copy == nullptr) return nullptr;
  copy->Text = static_cast<char *>(TnxKovaCallocMemory(root, &request->MemoryGroup, 1, length + 1, kLabel, __LINE__));
  if (copy->Text == nullptr) {
    TnxKovaFreeMemory(copy, kLabel, __LINE__);
    return nullptr;
  }
  memcpy(copy->Text, raw, length);
  strcpy(copy->PlusSet, plusSet);
  UnescapeUrlValue(copy->Text, plusSet);
  // Linked only when complete, so a failed allocation leaves no half-made copy to be found later.
  copy->Next = request->FormDataCopies;
  request->FormDataCopies = copy;
  return copy->Text;
}

char *GetFormData(EXTENSION_CONTROL_BLOCK *ecb) { return GetFormDataEx(ecb, "+"); }

const char *LookupParameter(EXTENSION_CONTROL_BLOCK *ecb, const char *key) {
  const char *text = GetFormData(ecb);
  if (text == nullptr || key == nullptr) return nullptr;
  const size_t keyLength = strlen(key);
  const char *found = nullptr;
  for (const char *part = text;;) {
    const size_t partLength = strcspn(part, "&\r\n");
    // A match overwrites an earlier one, so the last wins: key "a=" in "a=1&b=2&A=3" returns "3".
    // The '=' belongs in the key, or "a" would also match "ab=5". The result points into the whole
    // text, so the reader must stop at the next '&'.
    if (partLength >= keyLength && strncasecmp(part, key, keyLength) == 0) found = part + keyLength;
    const char *next = strchr(part, '&');
    if (next == nullptr) break;
    part = next + 1;
  }
  return found;
}
