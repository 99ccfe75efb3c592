// Merging sitemap contents and index files into the trees of their HelpAggregation:
// the scanners, the insertion rules, the grouping of same-named contents entries, the
// book stack and the name order.
#pragma once

#include <cstddef>

#include "agents/help_records.h"

struct AgentIniFile;

// Reads the ini file's HelpContents or HelpIndex (relative to the aggregation's base
// directory) and merges it. A result code: 0, or one of HelpResult with its event.
int ProcessContentsFile(HelpRun &run, const AgentIniFile &ini, HelpAggregation &agg);
int ProcessIndexFile(HelpRun &run, const AgentIniFile &ini, HelpAggregation &agg);
// The same merges over a NUL-ended text; source names where it came from.
int MergeContentsText(HelpRun &run, HelpAggregation &agg, const char *text, const char *source);
int MergeIndexText(HelpRun &run, HelpAggregation &agg, const char *text, const char *source);

// Name order of index keywords and topics and of the search lists: letters fold to lower
// case (C locale), a trailing '"' takes no part, and a name that is a beginning of the
// other comes first. <0, 0 or >0.
int CompareHelpNames(const char *a, const char *b);
// Equal without regard to case; a null name is the empty text.
bool SameHelpName(const char *a, const char *b);

HelpNode *NewHelpNode(HelpRun &run, const HelpAggregation &agg);

// Insertion into the contents tree; true when the node was placed or absorbed.
bool InsertTocEntry(HelpRun &run, HelpAggregation &agg, HelpNode *node);
bool InsertTocEntryAt(HelpRun &run, HelpAggregation &agg, HelpNode *place, HelpNode *node);
// Gathers every run of consecutive same-named siblings into a new book; 0 (1 would be
// an allocation failure).
int GroupSameNamedEntries(HelpRun &run, HelpAggregation &agg, HelpNode *node);
// One more level for node, its descendants and its following siblings with theirs.
void IncrementLevels(HelpNode *node);

// Insertion into the index tree; true when the node was placed (or dropped as a
// repeated keyword).
bool InsertIndexEntry(HelpRun &run, HelpAggregation &agg, HelpNode *node);

// The book stack of the file being parsed.
void StartBookStack(HelpRun &run);
void FreeBookStack(HelpRun &run);
void PushBook(HelpRun &run, const char *name);
void PopBook(HelpRun &run);
const char *TopBook(HelpRun &run);
HelpBookPath *BookPath(HelpRun &run);
// True when both paths exist and their first n entries are there and equal without
// regard to case; true for n = 0.
bool SameBookPath(const HelpBookPath *a, const HelpBookPath *b, int n);
