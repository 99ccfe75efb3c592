// Lookup in a client's request headers.
#include "services/client_headers.h"

#include <strings.h>

#include <cstring>

#include "services/http_client.h"

// Walks the request header list in order and stops at the first matching name, so a match whose
// value is NULL gives "" and later entries are not tried.
const char *GetClientHeaderValue(HttpClient *client, const char *name) {
  if (client == nullptr || name == nullptr) return "";
  const size_t length = strlen(name);
  for (HeaderEntry *entry = client->RequestHeaders; entry != nullptr; entry = entry->Next) {
    if (entry->Name == nullptr || strncasecmp(entry->Name, name, length) != 0) continue;
    return entry->Value != nullptr ? entry->Value : "";
  }
  return "";
}
