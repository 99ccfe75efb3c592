// Reading the help files that an agent's ini file names: joined to the aggregation's
// base directory, refused when they would leave it, and read whole when they are
// regular files of a bounded size.
#pragma once

#include "agents/help_records.h"

// The path that named gives below the base directory: '\' turned into '/', joined with
// a '/'. Null when named holds a ".." component.
char *HelpInputPath(HelpRun &run, const HelpAggregation &agg, const char *named);

// Reads the file at path (as HelpInputPath made it) whole into run memory, ended by a
// zero byte. Null when it cannot be opened, lies outside the base directory once
// resolved, is not a regular file, or is larger than kHelpMaxFileSize.
char *ReadHelpInput(HelpRun &run, const HelpAggregation &agg, const char *path);
