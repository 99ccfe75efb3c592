// Fuzz target: key and value pairs through the option code on a scratch instance, the
// IP list parser, and one save to a temporary directory whose files must load back to
// the same option text.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <strings.h>

#include "agents/ini_files.h"
#include "foundation/foundation.h"
#include "security/ip_ranges.h"
#include "security/option_tables.h"
#include "security/user_options.h"
#include "server/pool_strings.h"
#include "server/working_set.h"

namespace {

struct Scratch {
  WorkingSet ws{};
  StartupParameters parameters{};
  std::string dir;
  Scratch() {
    char templ[] = "/tmp/kova-fuzz-options-XXXXXX";
    dir = mkdtemp(templ) ? templ : "/tmp";
    mkdir((dir + "/homepage").c_str(), 0700);
    ws.Size = sizeof ws;
    ws.Parameters = &parameters;
    ws.Socket = -1;
    ws.WBEMPort = kWbemPort;
    ws.Port = uint32_t(kAgentPortLow);
    snprintf(parameters.ExtensionBase, sizeof parameters.ExtensionBase, "%s/none", dir.c_str());
    snprintf(parameters.WBEMDirectory, sizeof parameters.WBEMDirectory, "%s", dir.c_str());
  }
};

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string Trimmed(const std::string &text) {
  size_t first = 0, last = text.size();
  while (first < last && IsWhite(text[first])) ++first;
  while (last > first && IsWhite(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// How many saved entries a reader sees under this name: the reader trims names, so
// " 7" and "7" are one key on load, and the later one wins.
int EntriesNamed(const std::string &saved, const std::string &name) {
  int count = 0;
  for (size_t at = 0; at < saved.size();) {
    size_t end = saved.find(';', at);
    if (end == std::string::npos) end = saved.size();
    const std::string entry = saved.substr(at, end - at);
    const size_t equals = entry.find('=');
    if (equals != std::string::npos && strcasecmp(Trimmed(entry.substr(0, equals)).c_str(), name.c_str()) == 0) ++count;
    at = end + 1;
  }
  return count;
}

// Entries that an ini line gives back unchanged: a name and value without white space
// at their ends, within the readers' sizes, a name that is no header and a key that
// is saved and not rewritten by the local-access mapping of a load.
bool ReadsBackAsItStands(const std::string &entry) {
  const size_t equals = entry.find('=');
  if (entry.empty() || equals == std::string::npos) return false;
  const std::string name = entry.substr(0, equals), value = entry.substr(equals + 1);
  if (name.empty() || name.size() >= 80 || value.size() >= 260 || name[0] == '[') return false;
  for (const std::string *part : {&name, &value})
    if (!part->empty() && (IsWhite(part->front()) || IsWhite(part->back()))) return false;
  if (OptionKindOf(name.c_str()) == OPTION_KIND_NEVER) return false;
  for (const char *mapped : {"LocalAccessEnabled", "LocalSecurityAccess", "LocalAccessType"})
    if (strcasecmp(name.c_str(), mapped) == 0) return false;
  return true;
}

void Forget(WorkingSet *ws) {
  ResetUserOptions(ws);
  if (ws->UserOptions) TnxKovaFreeMemory(ws->UserOptions, "fuzz", __LINE__);
  ws->UserOptions = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Scratch scratch;
  WorkingSet *ws = &scratch.ws;
  const std::string input(reinterpret_cast<const char *>(data), size);
  Forget(ws);

  // Pairs are split at NUL bytes: key, value, key, value...
  std::string parts[16];
  int count = 0;
  for (size_t at = 0; at <= input.size() && count < 16; ++count) {
    size_t end = input.find('\0', at);
    if (end == std::string::npos) end = input.size();
    parts[count] = input.substr(at, end - at);
    at = end + 1;
  }
  // ResetToDefault and the list keys reach the same code through the pairs.
  for (int i = 0; i + 1 < count; i += 2) TnxKovaConfigureUserOptions(ws, parts[i].c_str(), parts[i + 1].c_str());
  if (count > 0) BuildIPRangeSet(ws, parts[0].c_str(), 1, true);

  TnxKovaSaveTnxkovdIniFile(ws);
  const std::string saved = ws->UserOptions ? ws->UserOptions : "";
  Forget(ws);
  TnxKovaLoadIniFiles(ws);
  const std::string loaded = ws->UserOptions ? ws->UserOptions : "";
  // Every entry saved comes back (in the order of the two files).
  for (size_t at = 0; at < saved.size();) {
    size_t end = saved.find(';', at);
    if (end == std::string::npos) end = saved.size();
    const std::string entry = saved.substr(at, end - at);
    if (ReadsBackAsItStands(entry) && EntriesNamed(saved, entry.substr(0, entry.find('='))) == 1 && (";" + loaded + ";").find(";" + entry + ";") == std::string::npos) {
      fprintf(stderr, "saved '%s'\nloaded '%s'\nmissing '%s'\n", saved.c_str(), loaded.c_str(), entry.c_str());
      __builtin_trap();
    }
    at = end + 1;
  }
  return 0;
}
