// The help aggregation: every agent's help contents, index and search files merged into
// "tnxhelp.hhc", "tnxhelp.hhk" and "tnxhelp.hhs" in the configuration base's
// "homepage" directory, rebuilt with the agent configuration.
#pragma once

#include "agents/help_records.h"

struct WorkingSet;

// The output file names, by kind - 1.
extern const char *const kHelpOutputNames[3];

// Merges the help files of ws->AgentConfiguration and writes the three outputs. The
// caller holds CS_SERVER. Returns 0.
int AggregateHelpFiles(WorkingSet *ws);

// Removes "<base>/homepage/<name>".
void DeleteHelpOutput(WorkingSet *ws, const char *name);
// Writes the aggregation's output (through a temporary file renamed over it when
// complete), or removes it when there is nothing sound to write. The result code.
int WriteHelpOutput(WorkingSet *ws, HelpAggregation &agg);

// The writers, over a buffered output that remembers a failed write.
struct HelpOutput {
  int fd = -1;
  bool failed = false;
  char buffer[4096];
  size_t used = 0;

  void Write(const char *text, size_t length);
  void Write(const char *text);
  bool Flush();
};
void WriteIndent(HelpOutput &out, int level);
bool WriteContentsTree(HelpNode *node, HelpOutput &out, bool first);
bool WriteIndexTree(HelpNode *keyword, HelpOutput &out, bool first, int *error_word);
// 0 on success, else the result code (its event written).
int WriteSearchFile(const HelpSearchData *data, HelpOutput &out);
