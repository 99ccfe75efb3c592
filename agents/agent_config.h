// The agent configuration: one AgentRecord per registered extension with the ini files
// found in its directories and their [CommonHomePage] values, the "NonKOVA" pseudo-agent
// for the configuration base's "ini" directory, and the trust list on the first record.
#pragma once

#include <atomic>

struct WorkingSet;
struct AgentIniFile;

// Rebuilds the configuration from the registered extensions, reads the ini files, merges
// the help files (under CS_SERVER) and reloads the trust list (after leaving it).
void SetupAgentConfiguration(WorkingSet *ws);
// Releases every record, its ini files and the first record's trust list.
void DeleteAgentConfiguration(WorkingSet *ws);

// Reads the [CommonHomePage] records of text into ini's seven values.
void ParseIni(WorkingSet *ws, const char *text, AgentIniFile *ini);

// True when name, from its first '.' on, is ".ini" (case ignored).
bool IsAgentIniFileName(const char *name);

// Directories searched for ini files since the process started (lets tests see that an
// empty directory is never searched).
extern std::atomic<unsigned> g_AgentConfigDirectorySearches;
