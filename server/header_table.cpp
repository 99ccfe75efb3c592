// Header tables: appending and merging name/value entries in the owner's group.
#include "server/header_table.h"

#include <cstring>

#include "foundation/pool.h"
#include "server/pool_strings.h"
#include "server/url_text.h"

namespace {

// Builds singly linked header lists whose names and values are copied into the caller's pool
// group. AddHeaderEntry settles the name first, then walks the list once to find both a merge
// partner and the end, and finally sets or extends the value. TnxKovaAddHeaderToTable takes the
// same road with merging off, so repeated names stay separate entries in arrival order.
constexpr const char kLabel[] = "client";

// Whole names only: a prefix match would merge "Accept" into "Accept-Encoding".
bool SameName(const char *entryName, const char *name, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (entryName[i] == '\0' || AsciiLower(entryName[i]) != AsciiLower(name[i])) return false;
  }
  return entryName[length] == '\0';
}

}  // namespace

HeaderEntry *AddHeaderEntry(MemoryRoot *root, PoolGroup *group, HeaderTable *table, const char *name,
                            const char *value, int merge) {
  if (table == nullptr || value == nullptr) return nullptr;
  char *ownName = nullptr;
  size_t nameLength;
  if (name == nullptr) {
    const char *colon = strchr(value, ':');
    if (colon == nullptr) return nullptr;
    nameLength = static_cast<size_t>(colon - value);
    ownName = DuplicatePoolBytes(value, nameLength, root, group, kLabel, __LINE__);
    if (ownName == nullptr) return nullptr;
    name = ownName;
    // The value starts right behind the colon, so "Host: a" gives "Host" and " a", blank included.
    value = colon + 1;
  } else {
    nameLength = strlen(name);
  }

  HeaderEntry *entry = nullptr;
  // tail is the address of the link to fill: the table head for an empty list, otherwise the last
  // entry's Next, so linking needs no special case.
  HeaderEntry **tail = table;
  for (HeaderEntry *e = *table; e != nullptr; e = e->Next) {
    if (merge == HEADER_MERGE && entry == nullptr && e->Name != nullptr && SameName(e->Name, name, nameLength)) {
      entry = e;
    }
    tail = &e->Next;
  }
  if (entry == nullptr) {
    entry = TnxKovaCallocArray<HeaderEntry>(root, group, 1, kLabel, __LINE__);
    if (entry == nullptr) {
      if (ownName != nullptr) TnxKovaFreeMemory(ownName, kLabel, __LINE__);
      return nullptr;
    }
    entry->Name = ownName != nullptr ? ownName : DuplicatePoolString(name, root, group, kLabel, __LINE__);
    // The entry owns the split name now; clearing the pointer leaves the free below to the merge
    // case, where the name served only the search.
    ownName = nullptr;
    *tail = entry;
  }
  if (ownName != nullptr) TnxKovaFreeMemory(ownName, kLabel, __LINE__);

  if (entry->Value == nullptr) {
    entry->Value = DuplicatePoolString(value, root, group, kLabel, __LINE__);
  } else {
    AppendPoolString(&entry->Value, ", ", root, group, kLabel, __LINE__);
    AppendPoolString(&entry->Value, value, root, group, kLabel, __LINE__);
  }
  return entry;
}

HeaderEntry *TnxKovaAddHeaderToTable(int logId, MemoryRoot *root, PoolGroup *group, HeaderTable *table,
                                     const char *name, const char *value) {
  (void)logId;
  return AddHeaderEntry(root, group, table, name, value, HEADER_APPEND);
}
