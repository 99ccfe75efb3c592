// Merging help search files (topics, keywords with topic numbers, stop words) into the
// search aggregation's HelpSearchData.
#pragma once

#include "agents/help_records.h"

struct AgentIniFile;

// Reads the ini file's HelpSearch (relative to the aggregation's base directory) and
// merges it. A result code: 0, or one of HelpResult with its event.
int ProcessSearchFile(HelpRun &run, const AgentIniFile &ini, HelpAggregation &agg);
// The same merge over a NUL-ended text.
int MergeSearchText(HelpRun &run, HelpAggregation &agg, const char *text);

// The '[' of the first line that begins with '[' and name (without regard to case), or
// null.
const char *FindSearchSection(const char *text, const char *name);

// One section line each; 0 when merged, else a result code with its event.
int AddSearchTopic(HelpRun &run, HelpAggregation &agg, const char *line, int length);
int AddSearchKeyword(HelpRun &run, HelpAggregation &agg, const char *line, int length);
int AddStopWord(HelpRun &run, HelpAggregation &agg, const char *line, int length);
