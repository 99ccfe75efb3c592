// The home-page freshness check of start-up: for each [HomePageFiles] record, the
// agent's own file is compared with the copy in the base's "homepage" directory by
// existence, time or "<!DOCVERSION", and outdated copies go into the refresh list.
#include "server/homepage_check.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "server/server_hooks.h"
#include "server/working_set.h"

namespace {

// Decides at start-up which home-page copies are out of date and queues them on the instance's
// HomePageRefreshList. ExamineHomePageFiles draws records from a server hook and turns each into a
// source path and a copy path; ExamineHomePageFile tests the matches of the source and opens the
// files for their versions only when existence, time and mode bits leave the matter open. File
// reads run under CS_FILES and the list push under CS_SERVER, one after the other and not nested.
constexpr const char kLabel[] = "server";
// Only this many bytes of a document are searched, so a marker further back is not seen and the
// document counts as 0.0.
constexpr size_t kVersionWindow = 8192;
constexpr int kOpenWait = 3;

bool Logged() { return DebugCategory(DEBUG_STARTUP) != 0; }

// Reads up to the window of fd into buffer (one byte more than the window) and ends
// it after what was read.
void ReadWindow(int fd, char *buffer) {
  size_t used = 0;
  // read may deliver less than asked for, so it is repeated until the window is full; end of file
  // and an error both end the loop with what has arrived.
  while (used < kVersionWindow) {
    const ssize_t n = read(fd, buffer + used, kVersionWindow - used);
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  buffer[used] = '\0';
}

}  // namespace

void ReadDocumentVersion(const char *text, int *major, int *minor) {
  *major = 0;
  *minor = 0;
  const char *marker = text ? strcasestr(text, "<!DOCVERSION") : nullptr;
  if (!marker) return;
  const char *p = marker + strlen("<!DOCVERSION");
  while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
  int a = 0, b = 0;
  // Both numbers must parse: "3.2" in quotes gives 3 and 2, while "3" alone or a version without
  // the opening quote leaves 0.0.
  if (sscanf(p, "\"%d.%d\"", &a, &b) == 2) {
    *major = a;
    *minor = b;
  }
}

bool CheckHomePageVersion(MemoryRoot *root, PoolGroup *group, const char *source, const char *homePage,
                          bool whenEqual) {
  if (!source || !homePage) return false;
  if (Logged()) DebugOutput("%s: '%s' to '%s'\n", "CheckHomePageVersion", source, homePage);
  // One byte more than the window, so the end of a full window still has its NUL.
  char *buffer = static_cast<char *>(TnxKovaCallocMemory(root, group, 1, kVersionWindow + 1, kLabel, __LINE__));
  if (!buffer) return false;
  OSCriticalSection(CS_FILES, kLabel, __LINE__);
  const int from = TnxKovaOpenSharedFileWithWait(source, O_RDONLY | O_CLOEXEC, SH_DENYNO, 0, kOpenWait);
  const int to = TnxKovaOpenSharedFileWithWait(homePage, O_RDONLY | O_CLOEXEC, SH_DENYNO, 0, kOpenWait);
  bool result = false;
  if (from >= 0 && to >= 0) {
    int sourceMajor, sourceMinor, copyMajor, copyMinor;
    ReadWindow(from, buffer);
    ReadDocumentVersion(buffer, &sourceMajor, &sourceMinor);
    ReadWindow(to, buffer);
    ReadDocumentVersion(buffer, &copyMajor, &copyMinor);
    // The parts compare as numbers, major first: 2.0 beats 1.9, and 1.10 beats 1.9. Equal
    // versions, including two documents without a marker, take the caller's whenEqual.
    if (sourceMajor != copyMajor) {
      result = sourceMajor > copyMajor;
    } else if (sourceMinor != copyMinor) {
      result = sourceMinor > copyMinor;
    } else {
      result = whenEqual;
    }
  } else {
    result = from >= 0;
  }
  if (from >= 0) close(from);
  if (to >= 0) close(to);
  OSEndCriticalSection(CS_FILES, kLabel, __LINE__);
  TnxKovaFreeMemory(buffer, kLabel, __LINE__);
  if (Logged()) DebugOutput("%s: '%s' %snewer version\n", "CheckHomePageVersion", source, result ? "" : "not ");
  return result;
}

void AddHomePageRefresh(WorkingSet *ws, const char *path, time_t time) {
  // ExamineHomePageFile passes 0 for a copy that does not exist, so a missing copy gets no entry.
  if (!ws || !path || time == 0) return;
  const size_t length = strlen(path);
  auto *entry = static_cast<HomePageRefreshEntry *>(TnxKovaCallocMemory(
      &ws->MemoryRoot, &ws->MemoryGroup, 1, sizeof(HomePageRefreshEntry) + length + 1, kLabel, __LINE__));
  if (!entry) return;
  entry->PathLength = static_cast<int32_t>(length);
  entry->Path = reinterpret_cast<char *>(entry + 1);
  memcpy(entry->Path, path, length + 1);
  entry->Time = time;
  // The entry is complete before the lock is taken, so only the two link writes need it; the
  // newest entry comes first.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  entry->Next = ws->HomePageRefreshList;
  ws->HomePageRefreshList = entry;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
}

void ExamineHomePageFile(WorkingSet *ws, const char *source, const char *homePage, int mask) {
  if (!ws || !source || !homePage) return;
  const char *slash = strrchr(source, '/');
  const std::string directory = slash ? std::string(source, static_cast<size_t>(slash - source)) : ".";
  OSFindData found;
  const intptr_t search = OSFindFirstFile(source, &found);
  if (search == -1) return;
  do {
    // continue goes to the loop's condition, so the search still moves on to the next match.
    if (!(found.Attributes & OS_ATTRIBUTE_ARCHIVE)) continue;
    const std::string path = directory + "/" + found.Name;
    struct stat copy;
    const bool exists = OSStat(homePage, &copy) == 0;
    const time_t copyTime = exists ? copy.st_mtime : 0;
    bool newer = false;
    bool outdated = !exists || (mask & HOMEPAGE_ALWAYS);
    if (exists && static_cast<time_t>(found.WriteTime) > copyTime) {
      newer = true;
      if (mask & HOMEPAGE_NEWER) outdated = true;
    }
    // A newer file time only settles equal versions here: with HOMEPAGE_VERSION alone, a newer
    // source at 1.4 against a copy at 1.5 is not outdated.
    if (!outdated && (mask & HOMEPAGE_VERSION))
      outdated = CheckHomePageVersion(&ws->MemoryRoot, &ws->MemoryGroup, path.c_str(), homePage, newer);
    if (outdated) {
      AddHomePageRefresh(ws, homePage, copyTime);
    } else if (Logged()) {
      DebugOutput("%s: %s exists\n", "ExamineHomePageFile", homePage);
    }
  } while (OSFindNextFile(search, &found) == 0);
  OSFindClose(search);
}

void ExamineHomePageFiles(WorkingSet *ws) {
  if (!ws || !ws->Parameters) return;
  const char *base = ws->Parameters->WBEMDirectory;
  const char *extensionBase = ws->Parameters->ExtensionBase;
  void *cursor = nullptr;
  for (;;) {
    char name[260] = "";
    int length = 0;
    int mode = 0;
    TnxKovaServerHooks.GetHomePageFileRecord(ws, &cursor, &length, name, sizeof name, &mode);
    // A length still 0 ends the walk; a refused name below only skips its own record.
    if (length == 0) break;
    // The names come from the agent's ini file: neither may leave its directory.
    if (!name[0] || !OSIsPlainRelativePath(name)) continue;
    const std::string source = std::string(extensionBase) + "/" + name;
    const std::string homePage = std::string(base) + "/homepage/" + name;
    ExamineHomePageFile(ws, source.c_str(), homePage.c_str(), mode);
  }
}
