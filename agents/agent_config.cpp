// The agent configuration: building the records from the registered extensions and the
// ini files of their directories, reading their [CommonHomePage] values, and freeing them.
#include "agents/agent_config.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "agents/help_aggregate.h"
#include "agents/ini_files.h"
#include "agents/ini_lines.h"
#include "foundation/debug.h"
#include "foundation/foundation.h"
#include "security/trust_list.h"
#include "server/agent_record.h"
#include "server/extension_registry.h"
#include "server/working_set.h"

// Builds the list of agent records that hangs off the working set, and takes it down again. A
// build drops the old list, then under CS_SERVER makes records for the registered extensions,
// collects ini files into them, parses those files and merges the help files; the trust list is
// loaded after the section is left. One path list serves the whole build, so the order in which
// directories are searched decides which record owns a file. Release detaches the list under the
// section and frees it outside.
std::atomic<unsigned> g_AgentConfigDirectorySearches{0};

namespace {

constexpr const char *kLabel = "agentcfg";
constexpr const char *kMainIniName = "tnxkovd.ini";
constexpr const char *kNonKova = "NonKOVA";

std::string Field(const char *text, size_t capacity) { return std::string(text, strnlen(text, capacity)); }

char *CopyText(const char *text) {
  const size_t length = strlen(text);
  char *copy = static_cast<char *>(malloc(length + 1));
  if (copy) memcpy(copy, text, length + 1);
  return copy;
}

// Cuts text to fit and always terminates the field, so capacity must be at least 1. With a
// capacity of 8, "abcdefghij" gives a length of 7: "abcdefg" is copied and the zero goes to index
// 7.
void CopyField(char *field, size_t capacity, const char *text) {
  const size_t length = strnlen(text, capacity - 1);
  memcpy(field, text, length);
  field[length] = '\0';
}

// The strings come from malloc in CopyText and the struct from new, so each is released by its own
// counterpart. Values that were never set are null, which free accepts.
void FreeIniFile(AgentIniFile *ini) {
  free(ini->Name);
  free(ini->Description);
  free(ini->Version);
  free(ini->NavigationFile);
  free(ini->HelpContents);
  free(ini->HelpIndex);
  free(ini->HelpSearch);
  free(ini->Directory);
  delete ini;
}

// Each next pointer is saved before its node is freed. The records must already be detached from
// the working set, since no section is entered here.
void FreeRecords(AgentRecord *record) {
  while (record) {
    AgentRecord *next = record->Next;
    for (AgentIniFile *ini = record->IniFiles; ini;) {
      AgentIniFile *after = ini->Next;
      FreeIniFile(ini);
      ini = after;
    }
    FreeTrustList(record->TrustList);
    delete record;
    record = next;
  }
}

// The paths listed during one search, compared without case, so a file found twice is
// listed once.
struct IniPathList {
  std::vector<std::string> paths;
  bool Add(const std::string &path) {
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      if (strcasecmp(it->c_str(), path.c_str()) == 0) return false;
    }
    paths.push_back(path);
    return true;
  }
};

// The ini file names of directory, sorted (case ignored, ties bytewise) so that the
// records do not depend on the order of the directory.
std::vector<std::string> IniNamesIn(const std::string &directory) {
  std::vector<std::string> names;
  if (directory.empty()) return names;
  g_AgentConfigDirectorySearches.fetch_add(1, std::memory_order_relaxed);
  const std::string pattern = directory + "/*.*";
  OSFindData data{};
  const intptr_t handle = OSFindFirstFile(pattern.c_str(), &data);
  if (handle == -1) return names;
  // The first find has already filled data, so an entry is tested before the next one is asked
  // for. Any result other than 0 ends the search.
  do {
    const char *name = data.Name;
    if ((data.Attributes & 0x10) == 0 && IsAgentIniFileName(name)) names.emplace_back(name);
  } while (OSFindNextFile(handle, &data) == 0);
  OSFindClose(handle);
  // Indices are sorted rather than the strings themselves, so no string swap is made.
  std::vector<size_t> order(names.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&names](size_t a, size_t b) {
    const int folded = strcasecmp(names[a].c_str(), names[b].c_str());
    return folded != 0 ? folded < 0 : strcmp(names[a].c_str(), names[b].c_str()) < 0;
  });
  std::vector<std::string> sorted;
  sorted.reserve(names.size());
  for (size_t i : order) sorted.push_back(names[i]);
  return sorted;
}

// Returns null when either allocation fails, with nothing left behind. The directory is kept in
// full on the heap because a record's UrlBase is a fixed field that may have been cut.
AgentIniFile *NewIniFile(const std::string &name, const std::string &directory) {
  AgentIniFile *ini = new (std::nothrow) AgentIniFile{};
  if (!ini) return nullptr;
  CopyField(ini->FileName, sizeof ini->FileName, name.c_str());
  ini->Directory = CopyText(directory.c_str());
  if (!ini->Directory) {
    delete ini;
    return nullptr;
  }
  return ini;
}

void AppendIniFile(AgentRecord *record, AgentIniFile *ini) {
  AgentIniFile **link = &record->IniFiles;
  while (*link) link = &(*link)->Next;
  *link = ini;
}

// Called for a record with the extension base first and its own directory second. The first record
// therefore claims the files of the extension base, and later records find those paths already
// listed. The main ini name is accepted for the first record only, even if another copy lies in a
// later record's own directory.
void ListDirectory(AgentRecord *record, bool first, const std::string &directory, IniPathList &list) {
  for (const std::string &name : IniNamesIn(directory)) {
    if (!first && strcasecmp(name.c_str(), kMainIniName) == 0) continue;
    if (!list.Add(directory + "/" + name)) continue;
    if (AgentIniFile *ini = NewIniFile(name, directory)) AppendIniFile(record, ini);
  }
}

void CheckIniDirectory(WorkingSet *ws, const std::string &base, IniPathList &list) {
  if (base.empty()) return;
  const std::string directory = base + "/ini";
  AgentRecord *nonkova = nullptr;
  for (const std::string &name : IniNamesIn(directory)) {
    if (!list.Add(directory + "/" + name)) continue;
    // The extra record is made when the first unlisted file turns up, so a missing or empty
    // directory adds none. It goes to the tail, which leaves the first record, the holder of the
    // trust list, in place.
    if (!nonkova) {
      nonkova = new (std::nothrow) AgentRecord{};
      if (!nonkova) return;
      CopyField(nonkova->Name, sizeof nonkova->Name, kNonKova);
      CopyField(nonkova->UrlBase, sizeof nonkova->UrlBase, directory.c_str());
      AgentRecord **link = &ws->AgentConfiguration;
      while (*link) link = &(*link)->Next;
      *link = nonkova;
    }
    if (AgentIniFile *ini = NewIniFile(name, directory)) AppendIniFile(nonkova, ini);
  }
}

void ReadAllIniFiles(WorkingSet *ws) {
  for (AgentRecord *record = ws->AgentConfiguration; record; record = record->Next) {
    for (AgentIniFile *ini = record->IniFiles; ini; ini = ini->Next) {
      // Each file is read from the directory it was found in.
      const std::string path = std::string(ini->Directory ? ini->Directory : record->UrlBase) + "/" + ini->FileName;
      if (DebugCategory(DEBUG_HOMEPAGE)) DebugOutput("ReadAllIniFiles: read ini file='%s'\n", path.c_str());
      char *text = TnxKovaReadOnlyIniFile(ws, path.c_str());
      // A file that cannot be read keeps its entry with null values, and the remaining files are
      // still read.
      if (!text) continue;
      ParseIni(ws, text, ini);
      TnxKovaFreeMemory(text, kLabel, __LINE__);
    }
  }
}

}  // namespace

// Because the first dot counts, "agent.INI" passes while "agent.v2.ini" fails, its tail being
// ".v2.ini".
bool IsAgentIniFileName(const char *name) {
  const char *dot = strchr(name, '.');
  return dot != nullptr && strcasecmp(dot, ".ini") == 0;
}

void ParseIni(WorkingSet *, const char *text, AgentIniFile *ini) {
  if (!text || !ini) return;
  static const char *const kKeys[] = {"Name", "Description", "Version", "NavigationFile",
                                      "HelpContents", "HelpIndex", "HelpSearch"};
  char **fields[] = {&ini->Name, &ini->Description, &ini->Version, &ini->NavigationFile,
                     &ini->HelpContents, &ini->HelpIndex, &ini->HelpSearch};
  // Without the section, the records before the first header are read.
  const char *cursor = nullptr;
  int length = 0;
  char name[80];
  char value[300];
  for (;;) {
    // The cursor starts as null and carries the position from call to call; a length of 0 ends the
    // loop.
    TnxKovaGetSectionRecord(text, "CommonHomePage", &cursor, &length, name, sizeof name, value, sizeof value);
    if (length == 0) break;
    if (value[0] == '\0') continue;
    const size_t name_length = strlen(name);
    for (size_t k = 0; k < sizeof kKeys / sizeof kKeys[0]; ++k) {
      // A record's name may be a shortened key, and the first key in the table that begins with it
      // wins. "HelpS" reaches HelpSearch, but "Help" fits three keys and goes to HelpContents, so
      // the order of the table matters.
      if (strncasecmp(kKeys[k], name, name_length) != 0 || name_length > strlen(kKeys[k])) continue;
      // The copy is made before the old value is freed, so a failed allocation keeps the old
      // value. When a key is repeated, the last value that is not empty stays.
      if (char *copy = CopyText(value)) {
        free(*fields[k]);
        *fields[k] = copy;
      }
      break;
    }
  }
}

void SetupAgentConfiguration(WorkingSet *ws) {
  if (!ws) return;
  // Done before the section is entered below, because DeleteAgentConfiguration enters and leaves
  // CS_SERVER itself.
  if (ws->AgentConfiguration) DeleteAgentConfiguration(ws);
  const std::string extension_base =
      ws->Parameters ? Field(ws->Parameters->ExtensionBase, sizeof ws->Parameters->ExtensionBase) : std::string();
  const std::string config_base =
      ws->Parameters ? Field(ws->Parameters->WBEMDirectory, sizeof ws->Parameters->WBEMDirectory) : std::string();

  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  AgentRecord **link = &ws->AgentConfiguration;
  for (KOVAIsapiReference *isapi = ws->Extensions; isapi; isapi = isapi->Next) {
    if (DebugCategory(DEBUG_HOMEPAGE)) DebugOutput("SetupAgentConfiguration: isapi->Name='%s'\n", isapi->Name);
    // Names shorter than two characters, such as the built-in extension "/", get no record.
    if (strnlen(isapi->Name, 2) < 2) continue;
    AgentRecord *record = new (std::nothrow) AgentRecord{};
    // Running out of memory ends the list here, but the records made so far are still filled and
    // used.
    if (!record) break;
    CopyField(record->Name, sizeof record->Name, isapi->Name);
    CopyField(record->UrlBase, sizeof record->UrlBase, isapi->UrlBase);
    *link = record;
    link = &record->Next;
  }
  // Without a usable extension one blank record is made, so that the extension base is still
  // searched and the trust list has a first record to hang on.
  if (!ws->AgentConfiguration) ws->AgentConfiguration = new (std::nothrow) AgentRecord{};
  const bool built = ws->AgentConfiguration != nullptr;
  if (built) {
    IniPathList list;
    for (AgentRecord *record = ws->AgentConfiguration; record; record = record->Next) {
      const bool first = record == ws->AgentConfiguration;
      ListDirectory(record, first, extension_base, list);
      ListDirectory(record, first, Field(record->UrlBase, sizeof record->UrlBase), list);
    }
    CheckIniDirectory(ws, config_base, list);
    ReadAllIniFiles(ws);
    if (DebugCategory(DEBUG_HOMEPAGE)) DebugOutput("Help File Aggregation started.\n");
    AggregateHelpFiles(ws);
    if (DebugCategory(DEBUG_HOMEPAGE)) DebugOutput("Help File Aggregation completed.\n");
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  // The list's files are read with CS_SERVER left; the client context follows.
  if (built) LoadTrustedCertificates(ws);
}

void DeleteAgentConfiguration(WorkingSet *ws) {
  if (!ws) return;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (DebugCategory(DEBUG_HOMEPAGE)) DebugOutput("DeleteAgentConfiguration: \n");
  // Once the pointer is cleared under the section, code that enters it later finds no records, so
  // the freeing needs no lock.
  AgentRecord *records = ws->AgentConfiguration;
  ws->AgentConfiguration = nullptr;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  FreeRecords(records);
}
