// The list of exported tag tables: lookup, holds, unlinking and the copies of the
// nodes. Each node is one block of the WorkingSet's memory: the node, its rows, then
// its name and the rows' names.
#include "pages/exported_tag_tables.h"

#include <strings.h>

#include <cstring>

#include "foundation/pool.h"
#include "server/working_set.h"

namespace {

// Keeps the WorkingSet's tag tables in a singly linked list where the first match by name wins and
// new nodes join at the tail. Removal takes a node off the list at once, but its memory goes only
// when its hold count is zero. Holds and Removed together decide which call frees it, the removal
// or the last drop. A node found in the list can be used after the lock is left only if a hold was
// taken first.
constexpr const char *kLabel = "tags";

bool SameName(const ExportedTagTable *table, const char *name) {
  return table->Name != nullptr && strlen(table->Name) == strlen(name) && strcasecmp(table->Name, name) == 0;
}

bool Kept(const TagTableEntry &row) { return row.Handler != nullptr; }

void FreeTable(ExportedTagTable *table) { TnxKovaFreeMemory(table, kLabel, __LINE__); }

}  // namespace

ExportedTagTable *FindExportedTagTable(WorkingSet *ws, const char *name) {
  if (ws == nullptr || name == nullptr) return nullptr;
  for (ExportedTagTable *table = ws->ExportedTagTables; table != nullptr; table = table->Next)
    if (SameName(table, name)) return table;
  return nullptr;
}

void HoldExportedTagTable(ExportedTagTable *table) {
  if (table != nullptr) ++table->Holds;
}

void DropExportedTagTable(ExportedTagTable *table) {
  if (table == nullptr || table->Holds <= 0) return;
  // A listed node whose holds fall to zero stays, as Removed is still 0; only an unlinked one is
  // freed here.
  if (--table->Holds == 0 && table->Removed) FreeTable(table);
}

void RemoveExportedTagTables(WorkingSet *ws, const char *name) {
  if (ws == nullptr || name == nullptr) return;
  ExportedTagTable **link = &ws->ExportedTagTables;
  while (*link != nullptr) {
    ExportedTagTable *table = *link;
    if (!SameName(table, name)) {
      // link moves only past a node that stays. After an unlinking it already leads to the next
      // node, so neighbours of the same name go too.
      link = &table->Next;
      continue;
    }
    *link = table->Next;
    table->Next = nullptr;
    table->Removed = 1;
    if (table->Holds == 0) FreeTable(table);
  }
}

int AppendExportedTagTable(WorkingSet *ws, const char *name, const TagTableEntry *rows) {
  if (ws == nullptr || name == nullptr) return 1;
  size_t kept = 0;
  size_t texts = strlen(name) + 1;
  for (const TagTableEntry *row = rows; row != nullptr && !EndsTagTable(*row); ++row) {
    // Both passes must skip the same rows, or the copies would overrun the block sized from this
    // count.
    if (!Kept(*row)) continue;
    ++kept;
    texts += strlen(row->Name) + 1;
  }
  // For the name "abc" and kept rows "x" and "yy" this takes three row slots, the last for the end
  // row, and 4 + 2 + 3 = 9 text bytes.
  const size_t size = sizeof(ExportedTagTable) + (kept + 1) * sizeof(TagTableEntry) + texts;
  auto *table = static_cast<ExportedTagTable *>(
      TnxKovaCallocMemory(&ws->MemoryRoot, &ws->MemoryGroup, 1, size, kLabel, __LINE__));
  if (table == nullptr) return 1;
  auto *copies = reinterpret_cast<TagTableEntry *>(table + 1);
  char *text = reinterpret_cast<char *>(copies + kept + 1);
  const size_t nameLength = strlen(name);
  memcpy(text, name, nameLength + 1);
  table->Name = text;
  text += nameLength + 1;
  size_t index = 0;
  for (const TagTableEntry *row = rows; row != nullptr && !EndsTagTable(*row); ++row) {
    if (!Kept(*row)) continue;
    const size_t length = strlen(row->Name);
    memcpy(text, row->Name, length + 1);
    copies[index].Name = text;
    copies[index].Handler = row->Handler;
    text += length + 1;
    ++index;
  }
  // The end row is all zero already: pool memory comes zero-filled.
  table->Rows = copies;
  ExportedTagTable **link = &ws->ExportedTagTables;
  while (*link != nullptr) link = &(*link)->Next;
  *link = table;
  return 0;
}
