// The ini files of an instance: the agent's own "tnxkovd.ini" in its extension base and
// the two generated files "homepage/tnxkovd.ini" (general options) and
// "homepage/tnxkovdx.ini" (security options) in the configuration base. Reading,
// dispatching their sections, the load passes, the save and the reload notices to the
// other instances, the login URL section and the home-page file section.
#pragma once

#include <cstddef>
#include <string>

struct WorkingSet;

// Which file ReadConfigurationSection is reading: the agent's, the generated
// "tnxkovd.ini" (only general options are taken) or "tnxkovdx.ini" (all others).
enum IniLoadPass {
  INI_PASS_AGENT = 0,
  INI_PASS_GENERAL = 1,
  INI_PASS_SECURITY = 2,
};

// A section of the ini files: its header with brackets and its handlers.
struct IniSectionRow {
  const char *Header;
  int (*Read)(WorkingSet *ws, const char *line, int length, int pass);
  int (*Write)(WorkingSet *ws, const char *options, int kind, std::string *out);
};
// Ends with a row whose Header is null.
extern const IniSectionRow IniSectionTable[];

// The generated files begin with this text.
extern const char kGeneratedIniHeader[];

// The whole file as a NUL-ended text in ws's memory (free it with TnxKovaFreeMemory),
// or null. Read under CS_FILES; the first with an exclusive lock, the second with a
// shared one, for other agents' files.
char *TnxKovaReadIniFile(WorkingSet *ws, const char *path);
char *TnxKovaReadOnlyIniFile(WorkingSet *ws, const char *path);

// Hands every line of text under a header of table to that section's read handler.
void DispatchIniSections(WorkingSet *ws, const char *text, const IniSectionRow *table, int pass);
int ReadLoginUrls(WorkingSet *ws, const char *line, int length, int pass);
int ReadConfigurationSection(WorkingSet *ws, const char *line, int length, int pass);
// The configuration section for the file of kind (1 or 2) from the option text;
// nothing when options is null.
int WriteConfigurationSection(WorkingSet *ws, const char *options, int kind, std::string *out);

// Loads the agent's file, then (unless the instance is a maintenance host) the two
// generated files, and maps LocalSecurityAccess.
void TnxKovaLoadIniFiles(WorkingSet *ws);
// The older LocalSecurityAccess option and the pair LocalAccessEnabled and
// LocalAccessType: direction 0 after a load, non-zero before a save.
void MapLocalSecurityAccess(WorkingSet *ws, int direction);
// Writes both generated files (not on a maintenance host) and, on the main port, asks
// every other instance to reload them. Takes no numbered lock while it sends.
void TnxKovaSaveTnxkovdIniFile(WorkingSet *ws);

// The next [HomePageFiles] record of the agent's file: the file name into value with
// its mode (1 always, 2 when newer, 4 by version); *length is 0 once the section has
// ended. *cursor starts null.
char *GetHomePageFileRecord(WorkingSet *ws, void **cursor, int *length, char *value, int size, int *mode);

// Puts the ini functions into the server's hooks.
void InstallIniHooks();
