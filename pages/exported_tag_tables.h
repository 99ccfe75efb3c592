// The tag tables that extensions export under their name: the nodes of the
// WorkingSet's list, their copies, the holds of the pages rendered with them, and
// their release. The list and the holds are guarded by CS_SERVER, which the caller of
// every function here holds.
#pragma once

#include <cstddef>

#include "pages/template_interpreter.h"

struct WorkingSet;

// The first node whose name equals name (same length, case ignored), or NULL.
ExportedTagTable *FindExportedTagTable(WorkingSet *ws, const char *name);

// A hold keeps a node's rows while a page is rendered with them after CS_SERVER is
// left; the last drop of an unlinked node frees it.
void HoldExportedTagTable(ExportedTagTable *table);
void DropExportedTagTable(ExportedTagTable *table);

// Unlinks every node whose name equals name; each is freed now, or by its last drop.
void RemoveExportedTagTables(WorkingSet *ws, const char *name);

// Appends a node of the WorkingSet's memory holding a copy of name and of the rows
// before the first row without a tag, less those without a handler, ended by an
// all-zero row. 0, or 1 when there was no memory (nothing appended).
int AppendExportedTagTable(WorkingSet *ws, const char *name, const TagTableEntry *rows);

// True for a row that ends a table: no tag.
inline bool EndsTagTable(const TagTableEntry &row) { return row.Name == nullptr || row.Name[0] == '\0'; }
