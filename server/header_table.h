// Header tables: the singly linked name/value lists that hold a request's header lines,
// the headers an extension adds, and the HTTP client's request and response headers.
#pragma once

#include "foundation/pool_types.h"

struct HeaderEntry {
  HeaderEntry *Next;
  char *Name;   // pool string of the table owner's group
  char *Value;  // pool string, NULL until a value is given
};

// The head of a list; NULL when empty.
typedef HeaderEntry *HeaderTable;

constexpr int HEADER_APPEND = 0;
constexpr int HEADER_MERGE = 1;

// Adds name/value to table. A NULL name splits value at its first ':' (a value without
// ':' adds nothing). In merge mode the first entry of the same whole name (ASCII
// case-insensitive) takes the value as "old, new"; otherwise a new entry is linked at
// the end. Returns the entry, or NULL.
HeaderEntry *AddHeaderEntry(MemoryRoot *root, PoolGroup *group, HeaderTable *table, const char *name,
                            const char *value, int merge);
// Appends without merging; logId names the owner in log lines.
HeaderEntry *TnxKovaAddHeaderToTable(int logId, MemoryRoot *root, PoolGroup *group, HeaderTable *table,
                                     const char *name, const char *value);
