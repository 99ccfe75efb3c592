// Reading, dispatching, loading and saving the ini files, and the reload notices.
#include "agents/ini_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include "agents/ini_lines.h"
#include "foundation/foundation.h"
#include "security/option_tables.h"
#include "security/user_options.h"
#include "server/extension_registry.h"
#include "server/listener.h"
#include "server/option_values.h"
#include "server/pool_strings.h"
#include "server/server_hooks.h"
#include "server/working_set.h"

namespace {

// Reads the agent's ini file and the two generated ones, hands their lines to section handlers,
// and writes the generated pair back from the current options. A load runs from file text through
// DispatchIniSections to a reader in IniSectionTable; a save runs through the writers of the same
// table. The working set's text buffers are shared under CS_SERVER: slot 0 keeps the agent's text
// between uses, slot 1 serves one generated file at a time. Code that needs both sections enters
// CS_SERVER before CS_FILES.
constexpr const char kLabel[] = "ini";
constexpr size_t kNameSize = 80;
constexpr size_t kValueSize = 260;
constexpr size_t kLoginUrlSize = 259;
constexpr off_t kLargestIniFile = 4 * 1024 * 1024;

// Holds CS_SERVER for a scope, so the early return in ReadLoginUrls leaves it too. Copying is
// deleted because a copy's destructor would leave the section a second time.
struct ServerLock {
  ServerLock() { OSCriticalSection(CS_SERVER, kLabel, __LINE__); }
  ~ServerLock() { OSEndCriticalSection(CS_SERVER, kLabel, __LINE__); }
  ServerLock(const ServerLock &) = delete;
  ServerLock &operator=(const ServerLock &) = delete;
};

// Returns null when the file cannot be opened, is not regular, exceeds the limit or gets no
// memory; an empty file gives an empty text instead. The name goes only into the debug lines.
char *ReadWholeFile(WorkingSet *ws, const char *path, int share, const char *name) {
  OSCriticalSection(CS_FILES, kLabel, __LINE__);
  char *text = nullptr;
  // Opened without blocking: a FIFO among an agent's files must not hold CS_FILES (and
  // the agent configuration's CS_SERVER) until a writer comes; only a regular file is
  // read.
  const int fd = TnxKovaOpenSharedFileWithWait(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, share, 0600, 3);
  if (fd < 0) {
    if (DebugCategory(DEBUG_INFORMATION)) DebugOutput("%s: error opening '%s'\n", name, path);
  } else {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kLargestIniFile) {
      const size_t size = static_cast<size_t>(st.st_size);
      text = static_cast<char *>(TnxKovaCallocMemory(&ws->MemoryRoot, &ws->MemoryGroup, 1, size + 1, kLabel, __LINE__));
      size_t done = 0;
      while (text != nullptr && done < size) {
        // A read may return less than asked, so the loop goes on from done. An interrupted read is
        // repeated; an error or an early end of file ends the text after the bytes already there.
        const ssize_t n = read(fd, text + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (text != nullptr) text[done] = '\0';
    } else if (DebugCategory(DEBUG_INFORMATION)) {
      DebugOutput("%s: '%s' is no regular file of at most %ld bytes\n", name, path, long(kLargestIniFile));
    }
    close(fd);
  }
  OSEndCriticalSection(CS_FILES, kLabel, __LINE__);
  return text;
}

std::string AgentIniPath(WorkingSet *ws) { return std::string(ws->Parameters->ExtensionBase) + "/tnxkovd.ini"; }

std::string GeneratedIniPath(WorkingSet *ws, const char *suffix) {
  return std::string(ws->Parameters->WBEMDirectory) + "/homepage/tnxkovd" + suffix + ".ini";
}

bool IsMaintenanceHost(WorkingSet *ws) { return (ws->Parameters->Flags & StartupMaintenance) != 0; }

// A copy of the agent's text, read first when none is kept.
std::string AgentIniText(WorkingSet *ws) {
  // The text is copied under the lock because a save frees this buffer. The caller can then parse
  // without holding CS_SERVER, which ReadLoginUrls enters itself. A failed read leaves the slot
  // null, so the next call tries again.
  ServerLock lock;
  if (ws->IniBuffers[0] == nullptr) ws->IniBuffers[0] = TnxKovaReadIniFile(ws, AgentIniPath(ws).c_str());
  return ws->IniBuffers[0] ? ws->IniBuffers[0] : std::string();
}

void ReleaseIniBuffer(WorkingSet *ws, int which) {
  if (ws->IniBuffers[which] != nullptr) TnxKovaFreeMemory(ws->IniBuffers[which], kLabel, __LINE__);
  ws->IniBuffers[which] = nullptr;
}

// Both generated files go through the whole section table, so login URLs in them are read too; the
// pass only limits which options count. A missing or empty file dispatches nothing.
void LoadGeneratedFile(WorkingSet *ws, const char *suffix, int pass) {
  std::string text;
  {
    ServerLock lock;
    ReleaseIniBuffer(ws, 1);
    ws->IniBuffers[1] = TnxKovaReadIniFile(ws, GeneratedIniPath(ws, suffix).c_str());
    if (ws->IniBuffers[1]) text = ws->IniBuffers[1];
    ReleaseIniBuffer(ws, 1);
  }
  if (!text.empty()) DispatchIniSections(ws, text.c_str(), IniSectionTable, pass);
}

// Compares whole entries, with case: in "/ab;/c" the entry "/a" is not found, since the first
// piece is 3 bytes long and the second differs. A null list holds nothing.
bool ListHoldsEntry(const char *list, const char *entry) {
  for (const char *at = list; at != nullptr && *at != '\0';) {
    const size_t length = strcspn(at, ";");
    if (length == strlen(entry) && strncmp(at, entry, length) == 0) return true;
    at = at[length] == ';' ? at + length + 1 : nullptr;
  }
  return false;
}

void SetLocalAccess(WorkingSet *ws, bool enabled, bool administrator) {
  ServerLock lock;
  if (enabled)
    ws->Flags.fetch_or(OPTION_LOCAL_ACCESS_ENABLED);
  else
    ws->Flags.fetch_and(~uint32_t(OPTION_LOCAL_ACCESS_ENABLED));
  if (administrator) ws->Flags.fetch_and(~uint32_t(OPTION_LOCAL_ACCESS_ANONYMOUS));
}

bool WriteAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The caller holds CS_FILES; this function does not enter it. With null options the section writer
// adds nothing, so the file ends up with the generated header alone.
void WriteGeneratedFile(WorkingSet *ws, const char *suffix, int kind, const char *options) {
  const std::string path = GeneratedIniPath(ws, suffix);
  const int fd = TnxKovaOpenSharedFileWithWait(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, SH_DENYRW,
                                               0600, 3);
  if (fd < 0) {
    if (DebugCategory(DEBUG_INFORMATION)) DebugOutput("TnxKovaSaveTnxkovdIniFile: error opening '%s'\n", path.c_str());
    return;
  }
  // The file holds the security options: owner-only, whatever it was before.
  struct stat st;
  // The 0600 given at opening applies only to a file being created, so an existing one with group
  // or other bits is narrowed here, before any option is written.
  if (fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0 && DebugCategory(DEBUG_INFORMATION))
    DebugOutput("TnxKovaSaveTnxkovdIniFile: cannot make '%s' owner-only, error %d\n", path.c_str(), errno);
  std::string bytes = kGeneratedIniHeader;
  for (const IniSectionRow *row = IniSectionTable; row->Header; ++row)
    if (row->Write) row->Write(ws, options, kind, &bytes);
  if (!WriteAll(fd, bytes) || fsync(fd) != 0) {
    if (DebugCategory(DEBUG_INFORMATION))
      DebugOutput("TnxKovaSaveTnxkovdIniFile: error writing '%s', error %d\n", path.c_str(), errno);
  }
  close(fd);
}

// The five-character limit keeps the sum far from overflow. "65535" passes, "65536" fails the
// range and "-1" fails at its sign; leading zeros are taken, so "00080" counts as 80.
bool IsPortText(const char *text) {
  if (text[0] == '\0' || strlen(text) > 5) return false;
  long port = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    port = port * 10 + (*p - '0');
  }
  return port >= 1 && port <= 65535;
}

bool BeginsNoCase(const char *text, const char *prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// The name is a beginning of word (the empty name too).
bool IsStartOf(const char *name, const char *word) {
  const size_t length = strlen(name);
  return length <= strlen(word) && strncasecmp(name, word, length) == 0;
}

}  // namespace

const char kGeneratedIniHeader[] =
    "; This is a generated file.  It will be modified each time an\r\n"
    "; KOVA is started.  Editing changes made to this file will not\r\n"
    "; be reflected until the affected KOVA's are restarted.  The\r\n"
    "; proper way to make configuration changes is to use the OPTIONS\r\n"
    "; link on the home page.\r\n"
    "\r\n";

// Rows without a reader are still needed: their header changes the selected section in
// DispatchIniSections, so the lines below it do not go to the section before. [HomePageFiles] has
// no reader because GetHomePageFileRecord fetches its records one by one. The row order is also
// the order of sections in a written file.
const IniSectionRow IniSectionTable[] = {
    {"[HomePageFiles]", nullptr, nullptr},
    {"[LoginUrls]", ReadLoginUrls, nullptr},
    {"[DefaultUserGroups]", nullptr, nullptr},
    {"[ManagementServers]", nullptr, nullptr},
    {"[KOVDConfiguration]", ReadConfigurationSection, WriteConfigurationSection},
    {nullptr, nullptr, nullptr},
};

char *TnxKovaReadIniFile(WorkingSet *ws, const char *path) {
  if (ws == nullptr || path == nullptr) return nullptr;
  return ReadWholeFile(ws, path, SH_DENYRW, "TnxKovaReadIniFile");
}

char *TnxKovaReadOnlyIniFile(WorkingSet *ws, const char *path) {
  if (ws == nullptr || path == nullptr) return nullptr;
  return ReadWholeFile(ws, path, SH_DENYWR, "TnxKovaReadOnlyIniFile");
}

// Lines before the first known header have no selected row and are dropped. The readers' results
// are not looked at, so one ignored line does not stop the rest.
void DispatchIniSections(WorkingSet *ws, const char *text, const IniSectionRow *table, int pass) {
  if (text == nullptr || table == nullptr) return;
  const IniSectionRow *selected = nullptr;
  const char *cursor = nullptr;
  int length = 0;
  while (const char *line = GetIniLine(text, &cursor, &length, true)) {
    if (line[0] == '[') {
      for (const IniSectionRow *row = table; row->Header; ++row) {
        // The header must fill the whole line, case aside; the length test keeps "[LoginUrls2]"
        // from selecting "[LoginUrls]".
        if (strlen(row->Header) == size_t(length) && strncasecmp(row->Header, line, size_t(length)) == 0) {
          selected = row;
          break;
        }
      }
    } else if (selected != nullptr && selected->Read != nullptr) {
      selected->Read(ws, line, length, pass);
    }
  }
}

// Adds one prefix to the semicolon-separated login list. The pass is unused, so an entry counts
// whichever file holds it. A value of 259 bytes or more comes out of the split empty and is
// dropped below.
int ReadLoginUrls(WorkingSet *ws, const char *line, int length, int) {
  char name[kNameSize], value[kLoginUrlSize];
  GetNameValuePair(line, length, name, sizeof name, value, sizeof value);
  if (!IsStartOf(name, "Url")) return 0;
  TrimTrailingSpace(value);
  // An empty prefix would make every URL a login URL.
  if (value[0] == '\0') return 0;
  ServerLock lock;
  // A reload reads the same entries again.
  if (ListHoldsEntry(ws->LoginUrls, value)) return 0;
  // The separator goes only between entries: the list "/a" becomes "/a;" and then "/a;/b".
  if (ws->LoginUrls != nullptr && ws->LoginUrls[0] != '\0')
    AppendPoolString(&ws->LoginUrls, ";", &ws->MemoryRoot, &ws->MemoryGroup, kLabel, __LINE__);
  AppendPoolString(&ws->LoginUrls, value, &ws->MemoryRoot, &ws->MemoryGroup, kLabel, __LINE__);
  return 0;
}

// The agent's file may set an option of any kind. In the general file a security or unlisted
// option is ignored, and in the security file a general one is. WriteConfigurationSection splits
// by the same kinds, so a saved option is read back from the file it went to.
int ReadConfigurationSection(WorkingSet *ws, const char *line, int length, int pass) {
  char name[kNameSize], value[kValueSize];
  GetNameValuePair(line, length, name, sizeof name, value, sizeof value);
  const int kind = OptionKindOf(name);
  if (pass == INI_PASS_GENERAL && kind != OPTION_KIND_GENERAL) return 0;
  if (pass == INI_PASS_SECURITY && kind == OPTION_KIND_GENERAL) return 0;
  TnxKovaConfigureUserOptions(ws, name, value);
  return 0;
}

// Picks the entries of one kind out of the semicolon-separated option text. With "A=1;B=2", A
// general and B security, the general file gets the line A=1 and the security file B=2.
int WriteConfigurationSection(WorkingSet *, const char *options, int kind, std::string *out) {
  if (options == nullptr || out == nullptr) return 0;
  *out += "[KOVDConfiguration]\r\n";
  for (const char *entry = options;;) {
    const size_t length = strcspn(entry, ";");
    char name[kNameSize], value[kValueSize];
    GetNameValuePair(entry, int(length), name, sizeof name, value, sizeof value);
    const int entryKind = OptionKindOf(name);
    // An unlisted option has no file of its own and goes with the security options, where the
    // security pass accepts it.
    if (entryKind == kind || (kind == OPTION_KIND_SECURITY && entryKind == OPTION_KIND_UNLISTED)) {
      out->append(entry, length);
      *out += "\r\n";
    }
    if (entry[length] != ';') break;
    entry += length + 1;
  }
  return 0;
}

// The generated files come after the agent's, so their options are configured later. The mapping
// runs last because LocalSecurityAccess may stand in one of the three files. A maintenance host
// stops before both steps.
void TnxKovaLoadIniFiles(WorkingSet *ws) {
  if (ws == nullptr || ws->Parameters == nullptr) return;
  const std::string agent = AgentIniText(ws);
  if (!agent.empty()) DispatchIniSections(ws, agent.c_str(), IniSectionTable, INI_PASS_AGENT);
  if (IsMaintenanceHost(ws)) return;
  LoadGeneratedFile(ws, "", INI_PASS_GENERAL);
  LoadGeneratedFile(ws, "x", INI_PASS_SECURITY);
  MapLocalSecurityAccess(ws, 0);
}

void MapLocalSecurityAccess(WorkingSet *ws, int direction) {
  if (ws == nullptr) return;
  std::string value;
  if (direction == 0) {
    // An enabling word turns local access on as administrator; another word turns it off. The key
    // is then removed, and the test below sets it again only if the flags mean administrator
    // access.
    if (FindOptionEntry(ws, "LocalSecurityAccess", &value)) {
      if (ReadBooleanWord(value.c_str()) == BOOLEAN_ENABLING)
        SetLocalAccess(ws, true, true);
      else
        SetLocalAccess(ws, false, false);
      RemoveOptionKey(ws, "LocalSecurityAccess");
    }
    // Enabled without the anonymous flag means administrator, and all three options are set to say
    // so. Enabled with that flag changes nothing here.
    const uint32_t flags = ws->Flags.load();
    if ((flags & OPTION_LOCAL_ACCESS_ENABLED) && !(flags & OPTION_LOCAL_ACCESS_ANONYMOUS)) {
      TnxKovaConfigureUserOptions(ws, "LocalAccessEnabled", "true");
      TnxKovaConfigureUserOptions(ws, "LocalAccessType", "Administrator");
      TnxKovaConfigureUserOptions(ws, "LocalSecurityAccess", "true");
    } else if (!(flags & OPTION_LOCAL_ACCESS_ENABLED)) {
      RemoveOptionKey(ws, "LocalAccessEnabled");
    }
    return;
  }
  // Removed first, so an old value cannot outlive a change of the flags; only the administrator
  // case puts it back.
  RemoveOptionKey(ws, "LocalSecurityAccess");
  const uint32_t flags = ws->Flags.load();
  if ((flags & OPTION_LOCAL_ACCESS_ENABLED) && !(flags & OPTION_LOCAL_ACCESS_ANONYMOUS)) {
    TnxKovaConfigureUserOptions(ws, "LocalSecurityAccess", "true");
    TnxKovaConfigureUserOptions(ws, "LocalAccessEnabled", "true");
    TnxKovaConfigureUserOptions(ws, "LocalAccessType", "Administrator");
  } else if (flags & OPTION_LOCAL_ACCESS_ENABLED) {
    TnxKovaConfigureUserOptions(ws, "LocalAccessEnabled", "true");
    TnxKovaConfigureUserOptions(ws, "LocalAccessType", "Anonymous");
  }
  if (flags & OPTION_ANONYMOUS_ACCESS_OFF) TnxKovaConfigureUserOptions(ws, "AnonymousAccess", "false");
  TnxKovaConfigureUserOptions(ws, "SleepModeCheck", (ws->Flags.load() & OPTION_SLEEP_MODE_CHECK) ? "true" : "false");
}

// The order counts: the mapping edits the options, so it runs before they are copied; both files
// are written before the other instances are told to read them; and the locks are left before the
// first notice goes out.
void TnxKovaSaveTnxkovdIniFile(WorkingSet *ws) {
  if (ws == nullptr || ws->Parameters == nullptr) return;
  // A maintenance host loaded only its own file: its options are not the machine's.
  if (IsMaintenanceHost(ws)) return;
  MapLocalSecurityAccess(ws, 1);
  std::string options;
  bool hasOptions = false;
  {
    ServerLock lock;
    hasOptions = ws->UserOptions != nullptr;
    if (hasOptions) options = ws->UserOptions;
  }
  OSCriticalSection(CS_FILES, kLabel, __LINE__);
  WriteGeneratedFile(ws, "", OPTION_KIND_GENERAL, hasOptions ? options.c_str() : nullptr);
  WriteGeneratedFile(ws, "x", OPTION_KIND_SECURITY, hasOptions ? options.c_str() : nullptr);
  OSEndCriticalSection(CS_FILES, kLabel, __LINE__);

  std::vector<std::string> ports;
  const bool main = IsMainPort(ws);
  {
    // Freeing the kept agent text makes the next load read that file from disk. The ports are only
    // collected under the lock, and the requests are sent after it is left.
    ServerLock lock;
    ReleaseIniBuffer(ws, 0);
    ReleaseIniBuffer(ws, 1);
    for (const KOVAIsapiReference *e = ws->Extensions; main && e != nullptr; e = e->Next) {
      // The port field is copied into a zeroed buffer one byte longer, so the text ends even when
      // the field is full.
      char port[sizeof e->HostInetPort + 1] = {};
      memcpy(port, e->HostInetPort, sizeof e->HostInetPort);
      if (strcmp(e->Name, "/") == 0 || strcmp(port, "2301") == 0) continue;
      // A withdrawn record ("-1") or a port that is no number has nobody to ask.
      if (!IsPortText(port)) continue;
      ports.emplace_back(port);
    }
  }
  for (const std::string &port : ports) {
    char url[96];
    // The ReloadIniFile route of the built-in extension answers this in the instance on that port.
    // With a five-digit port the URL has 42 characters.
    snprintf(url, sizeof url, "http://127.0.0.1:%.8s/Proxy/ReloadIniFile", port.c_str());
    if (DebugCategory(DEBUG_CONFIGURATION))
      DebugOutput("TnxKovaSaveTnxkovdIniFile: notifying relocated KOVA %s using url %s\n", port.c_str(), url);
    TnxKovaServerHooks.ClientGetUrl(ws, url, 0, 0, nullptr, nullptr);
  }
}

// Fetches one record per call, and the same cursor is passed each time until the length is 0. The
// returned pointer is the value buffer itself and tells nothing about success.
char *GetHomePageFileRecord(WorkingSet *ws, void **cursor, int *length, char *value, int size, int *mode) {
  if (length) *length = 0;
  if (mode) *mode = 0;
  if (value && size > 0) value[0] = '\0';
  if (ws == nullptr || ws->Parameters == nullptr || cursor == nullptr || value == nullptr || size <= 0) return value;
  const char *text = nullptr;
  {
    ServerLock lock;
    if (ws->IniBuffers[0] == nullptr) ws->IniBuffers[0] = TnxKovaReadIniFile(ws, AgentIniPath(ws).c_str());
    text = ws->IniBuffers[0];
  }
  if (text == nullptr) return value;
  char name[kNameSize];
  int found = 0;
  TnxKovaGetSectionRecord(text, "HomePageFiles", reinterpret_cast<const char **>(const_cast<const void **>(cursor)), &found, name, sizeof name,
                          value, size_t(size));
  if (length) *length = found;
  if (found == 0 || !IsStartOf(name, "File")) return value;
  int bits = 0;
  if (char *semicolon = strchr(value, ';')) {
    *semicolon = '\0';
    // In "logo.gif ; CopyNewer & UseVersion" the first token adds 2 and the second 4, which gives
    // mode 6. Tokens are matched by their beginning, so "CopyAlways" meets "CopyAlw" and adds 1;
    // an unknown token adds nothing.
    for (char *token = semicolon + 1; token != nullptr;) {
      char *next = strchr(token, '&');
      if (next) *next++ = '\0';
      while (*token == ' ' || *token == '\t') ++token;
      if (BeginsNoCase(token, "CopyNewer") || BeginsNoCase(token, "UseNewer")) bits += 2;
      if (BeginsNoCase(token, "CopyAlw") || BeginsNoCase(token, "UseAlw")) bits += 1;
      if (BeginsNoCase(token, "CopyVersion") || BeginsNoCase(token, "UseVersion")) bits += 4;
      token = next;
    }
  }
  // Cutting at ';' can leave blanks behind the file name, as in the text "logo.gif ;CopyNewer".
  TrimTrailingSpace(value);
  if (mode) *mode = bits;
  return value;
}

void InstallIniHooks() {
  TnxKovaServerHooks.LoadIniFiles = TnxKovaLoadIniFiles;
  TnxKovaServerHooks.SaveIniFiles = TnxKovaSaveTnxkovdIniFile;
  TnxKovaServerHooks.GetHomePageFileRecord = GetHomePageFileRecord;
  TnxKovaServerHooks.ReadNavigationFile = TnxKovaReadOnlyIniFile;
}

namespace {
const bool g_registered = TnxKovaAddHookInstaller(InstallIniHooks);
}  // namespace
