// The page search. Two slots, the home-page copy and the extension's own file, are
// filled language by language from the candidates; a candidate counts only when it is
// a regular file that resolves inside the root it was built from.
#include "pages/page_search.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "foundation/foundation.h"
#include "pages/archive_member.h"
#include "pages/user_cache.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/plain_file.h"
#include "server/url_text.h"
#include "server/working_set.h"

namespace {

// Turns a requested path into the file to serve and tells whether an extension alias is served on
// this instance's port. The search finds the root the path lies under, keeps the rest as the tail,
// and runs one pass per language to fill two slots. A slot keeps its first hit, so the order of
// passes and of candidates within a pass is the priority. The chosen path then replaces the
// caller's text, and the result describes it.
constexpr const char kLabel[] = "file";
// Counts the terminating NUL: a path of 259 characters still fits the caller's buffer, one of 260
// does not.
constexpr size_t kPathSize = 260;

HttpRequest *RequestOf(EXTENSION_CONTROL_BLOCK *ecb) {
  return ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
}

bool EndsWithNoCase(const std::string &text, const char *suffix) {
  const size_t n = strlen(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

struct Slot {
  std::string path;
  bool filled() const { return !path.empty(); }
};

struct Archive {
  std::string urlPath;
  std::string file;
};

// The archives registered for alias; the list only grows at its head while the
// server runs, so it is read without a lock.
std::vector<Archive> ArchivesOf(WorkingSet *ws, const std::string &alias) {
  std::vector<Archive> found;
  for (ArchiveEntry *entry = ws->Archives; entry != nullptr; entry = entry->Next) {
    if (entry->UrlPath == nullptr || entry->ArchiveFile == nullptr) continue;
    if (strlen(entry->UrlPath) == alias.size() && strcasecmp(entry->UrlPath, alias.c_str()) == 0) {
      found.push_back({entry->UrlPath, entry->ArchiveFile});
    }
  }
  return found;
}

bool IsRegularFile(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The home-page copy is recorded and unchanged since: the extension's own file wins.
// The list only grows at its head while the server runs and is read without a lock.
bool HomeCopyUnchanged(WorkingSet *ws, const std::string &path) {
  // The first entry with the same path decides. A recorded time of 1000 against a modification
  // time of 1000 counts as unchanged, against 1001 as changed; a file that stat cannot read counts
  // as changed.
  for (HomePageRefreshEntry *entry = ws->HomePageRefreshList; entry != nullptr; entry = entry->Next) {
    if (entry->Path == nullptr || static_cast<size_t>(entry->PathLength) != path.size() ||
        memcmp(entry->Path, path.c_str(), path.size()) != 0) {
      continue;
    }
    struct stat info;
    return stat(path.c_str(), &info) == 0 && entry->Time >= info.st_mtime;
  }
  return false;
}

struct Search {
  HttpRequest *request = nullptr;
  std::string alias;
  std::string base;
  std::string home;
  std::string extension;
  std::string cache;
  bool inCache = false;
  Slot homeSlot;
  Slot extensionSlot;

  // A filled slot is left alone, so later languages, twins and archives cannot replace an earlier
  // hit.
  void Try(Slot &slot, const std::string &candidate, const std::string &root) {
    if (slot.filled() || candidate.size() >= kPathSize) return;
    if (IsUsableCandidate(candidate, root)) slot.path = candidate;
  }
  void TryArchive(Slot &slot, const std::string &archive, const std::string &member) {
    if (slot.filled() || archive.size() >= kPathSize || !IsRegularFile(archive)) return;
    char copy[kPathSize] = "";
    // The slot takes the path that extraction leaves in copy. A failure or an empty path leaves
    // the slot open for the next candidate.
    if (ExtractArchiveMember(request, archive.c_str(), member.c_str(), alias, copy) && copy[0] != '\0') {
      slot.path = copy;
    }
  }
  bool Done() const { return homeSlot.filled() && extensionSlot.filled(); }

  // For language "ENG", alias "/tool" and tail "/a.htm" this tries home + "/ENG/tool/a.htm" and
  // extension + "/ENG/a.htm". The home tree holds a directory per alias, while the extension's own
  // tree needs none.
  void Pass(const std::string &language, const std::string &tail) {
    const std::string languagePart = language.empty() ? "" : "/" + language;
    // The alias "/" is dropped, since the tail brings its own slash.
    const std::string aliasPart = alias.size() > 1 ? alias : "";
    const std::string homeCandidate = home + languagePart + aliasPart + tail;
    const std::string extensionCandidate = extension + languagePart + tail;
    const std::string cacheCandidate = cache + tail;
    // Cache candidates carry no language directory, so they are tried just in the pass with the
    // empty language, and only when the request's path lay in the cache.
    const bool withCache = language.empty() && inCache;
    Try(homeSlot, homeCandidate, home);
    if (!extension.empty()) Try(extensionSlot, extensionCandidate, extension);
    if (withCache) Try(extensionSlot, cacheCandidate, cache);
    if (FindText(tail.c_str(), ".htm", 1) != nullptr) {
      auto twin = [](const std::string &candidate) {
        // "a.htm" gives "a.frm"; "a.html" contains ".htm" but does not end in it, so it gives an
        // empty string and no twin.
        return EndsWithNoCase(candidate, ".htm") ? candidate.substr(0, candidate.size() - 4) + ".frm" : std::string();
      };
      std::string t = twin(homeCandidate);
      if (!t.empty()) Try(homeSlot, t, home);
      t = twin(extensionCandidate);
      if (!t.empty() && !extension.empty()) Try(extensionSlot, t, extension);
      t = twin(cacheCandidate);
      if (!t.empty() && withCache) Try(extensionSlot, t, cache);
    }
    // Archives come last in a pass, so a plain file or twin of the same language wins over an
    // archive member.
    for (const Archive &archive : ArchivesOf(request->WorkingSet, alias)) {
      if (Done()) break;
      TryArchive(homeSlot, home + languagePart + aliasPart + "/" + archive.file, tail);
      if (!extension.empty()) TryArchive(extensionSlot, extension + languagePart + "/" + archive.file, tail);
    }
  }
};

}  // namespace

bool IsSettingsFileName(const char *path) {
  if (path == nullptr) return false;
  const char *slash = strrchr(path, '/');
  std::string name = slash != nullptr ? slash + 1 : path;
  return EndsWithNoCase(name, ".ini");
}

bool IsUsableCandidate(const std::string &candidate, const std::string &root) {
  // Pass hands over the home root even when it is empty. The candidate would then start at the top
  // of the file system, for example "/ENG/tool/a.htm", so an empty root is refused here.
  if (root.empty() || IsSettingsFileName(candidate.c_str()) || !IsRegularFile(candidate)) return false;
  return IsPathInsideDirectory(candidate.c_str(), root.c_str());
}

std::string RequestLanguage(HttpRequest *request) {
  if (request == nullptr || request->Language == nullptr) return "";
  const char *language = request->Language;
  // The result becomes a directory name in Pass. Accepting exactly three letters keeps slashes and
  // dots out of that path.
  if (strlen(language) != 3) return "";
  for (int i = 0; i < 3; ++i) {
    if (!isascii(static_cast<unsigned char>(language[i])) || !isalpha(static_cast<unsigned char>(language[i]))) return "";
  }
  return language;
}

std::string HomePageDirectory(HttpRequest *request) {
  WorkingSet *ws = request->WorkingSet;
  if (ws->Parameters == nullptr) return "";
  // The length is bounded by the field's size, so a directory that fills the field without a NUL
  // is not read past its end.
  std::string base(ws->Parameters->WBEMDirectory, strnlen(ws->Parameters->WBEMDirectory, sizeof ws->Parameters->WBEMDirectory));
  if (base.empty()) return "";
  return base + "/homepage";
}

// The return value is 0 on every path; callers learn the outcome from result, which is reset once
// the arguments have passed the null checks.
int TnxKovaSearchHtmlForm(EXTENSION_CONTROL_BLOCK *ecb, char *path, PageSearchResult *result) {
  HttpRequest *request = RequestOf(ecb);
  if (request == nullptr || path == nullptr || result == nullptr) return 0;
  *result = PageSearchResult{};
  for (char *c = path; *c != '\0'; ++c) {
    if (*c == '\\') *c = '/';
  }
  Search search;
  search.request = request;
  search.alias = RequestAlias(request);
  search.extension = RequestUrlBase(request);
  search.home = HomePageDirectory(request);
  char cache[kPathSize];
  FormatUserCachePath(ecb, cache);
  search.cache = cache;

  const char *at = nullptr;
  std::string root;
  // The extension's directory is tried first, then home, then cache, and the first root found in
  // path ends the loop. A cache hit also changes the alias to "/", which affects the archive
  // lookup and the home candidates.
  for (int which = 0; which < 3 && at == nullptr; ++which) {
    const std::string &candidate = which == 0 ? search.extension : which == 1 ? search.home : search.cache;
    if (candidate.empty()) continue;
    at = FindText(path, candidate.c_str(), 1);
    if (at != nullptr) {
      root = candidate;
      if (which == 2) {
        search.alias = "/";
        search.inCache = true;
      }
    }
  }
  result->alias = search.alias;
  if (at == nullptr) return 0;
  result->underRoot = true;
  result->inCache = search.inCache ? 1 : 0;
  // This copy must be made before path is overwritten, because at points into path. Root
  // "/x/homepage" and path "/x/homepage/tool/a.htm" give the tail "/tool/a.htm".
  const std::string tail = at + root.size();
  const size_t tailLength = tail.size();
  const bool requestedHtm = FindText(tail.c_str(), ".htm", 1) != nullptr;

  std::vector<std::string> languages;
  const std::string language = RequestLanguage(request);
  // "GER" gives the passes GER, ENG and no language; "eng" or no valid language gives just ENG and
  // no language.
  if (!language.empty() && strcasecmp(language.c_str(), "ENG") != 0) languages.push_back(language);
  languages.push_back("ENG");
  languages.push_back("");
  for (const std::string &l : languages) {
    if (search.Done()) break;
    search.Pass(l, tail);
  }

  std::string chosen;
  if (search.homeSlot.filled() && search.extensionSlot.filled()) {
    const bool homeHtm = FindText(search.homeSlot.path.c_str(), ".htm", 1) != nullptr;
    const bool extensionFrm = FindText(search.extensionSlot.path.c_str(), ".frm", 1) != nullptr;
    // With both slots filled the home copy wins, except when it is an .htm against the extension's
    // .frm, or when it is recorded as unchanged.
    chosen = (homeHtm && extensionFrm) || HomeCopyUnchanged(request->WorkingSet, search.homeSlot.path)
                 ? search.extensionSlot.path
                 : search.homeSlot.path;
  } else if (search.homeSlot.filled()) {
    chosen = search.homeSlot.path;
  } else if (search.extensionSlot.filled()) {
    chosen = search.extensionSlot.path;
  }
  if (!chosen.empty()) {
    // Both ways of filling a slot limit the path to 259 characters, so the copy with its NUL fits
    // the 260 bytes that the caller must provide.
    memcpy(path, chosen.c_str(), chosen.size() + 1);
    result->found = true;
  }
  const size_t length = strlen(path);
  // The tail is found again by its length from the end. "/a.htm" has six characters, and so has
  // the twin "/a.frm", so the pointer lands on the same slash; a path shorter than the tail gives
  // its start.
  result->tail = path + (length >= tailLength ? length - tailLength : 0);
  // Only whether the requested name held ".htm" is used after the path changed.
  result->htm = requestedHtm ? result->tail : nullptr;
  if (DebugCategory(DEBUG_FORM)) DebugOutput("TnxKovaSearchHtmlForm[%d]: '%s'\n", request->LogSocket, path);
  return 0;
}

KOVAIsapiReference *TnxKovaIsLocalExtension(HttpRequest *request, const char *alias, int *port, int *found) {
  if (found != nullptr) *found = 0;
  if (port != nullptr) *port = 0;
  if (request == nullptr || alias == nullptr) return nullptr;
  WorkingSet *ws = request->WorkingSet;
  const size_t length = strlen(alias);
  KOVAIsapiReference *local = nullptr;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (KOVAIsapiReference *record = ws->Extensions; record != nullptr; record = record->Next) {
    // Removed records are skipped, so a later live record with the same name can still match.
    if (record->Removed || strnlen(record->Name, sizeof record->Name) != length || strcasecmp(record->Name, alias) != 0) {
      continue;
    }
    if (found != nullptr) *found = 1;
    char *end = nullptr;
    const long number = strtol(record->HostInetPort, &end, 10);
    // The whole field must be a number in range: "8080" gives 8080, while "", "80a" and "70000"
    // give 0.
    const int recordPort = end != record->HostInetPort && *end == '\0' && number >= 1 && number <= 65535
                               ? static_cast<int>(number)
                               : 0;
    if (port != nullptr) *port = recordPort;
    if (recordPort != 0 && recordPort == WorkingSetPort(ws)) {
      // The hold is taken before CS_SERVER is left, so the record is already held when another
      // thread can enter the section.
      HoldIsapiReference(record);
      local = record;
    }
    // The first live record with the name settles the answer, even when its port differs and NULL
    // is returned.
    break;
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return local;
}
