// The search thread's walk: every fixed volume, each within its own device, over
// absolute paths with a stack on the heap (no chdir, which would move the working
// directory of every thread of the host), comparing every file with every queued
// request and completing requests where the walk has gone once round.
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/foundation.h"
#include "server/working_set.h"
#include "services/checklist.h"

namespace {

constexpr char kLabel[] = "file_search";
// Longest path the find layer takes.
constexpr size_t kLongestPath = 4095;

std::mutex g_roots_mutex;
std::vector<std::string> g_roots;

bool Traced() { return DebugCategory(DEBUG_FILESEARCH) != 0; }

std::string Join(const std::string &directory, const char *name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string Upper(const char *text) {
  std::string upper(text);
  for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return upper;
}

// The roots of one round: the seam's directories, else the fixed volumes in the order
// of the mount table, each once.
std::vector<std::string> RoundRoots(WorkingSet *ws) {
  {
    std::lock_guard<std::mutex> lock(g_roots_mutex);
    if (!g_roots.empty()) return g_roots;
  }
  std::vector<std::string> roots;
  MemoryRoot root = ws->MemoryRoot;
  PoolGroup group = kNewGroup;
  VolumeEnumeration enumeration{};
  if (OSFindFirstVolume(&root, &group, &enumeration)) {
    for (const char *volume = enumeration.Buffer; *volume; volume += strlen(volume) + 1) {
      if (OSGetDriveType(volume) != DRIVE_FIXED) continue;
      bool seen = false;
      for (const std::string &r : roots) seen = seen || r == volume;
      if (!seen) roots.emplace_back(volume);
    }
  }
  OSFindCloseVolume(&enumeration);
  if (group != kNewGroup) TnxKovaClearPool(root, group, kLabel, __LINE__);
  return roots;
}

// A directory listed to its end and closed, so no listing stays open across a descent.
// "." and ".." are left out; a directory that cannot be listed yields nothing.
std::vector<OSFindData> ListDirectory(const std::string &directory) {
  std::vector<OSFindData> entries;
  const std::string pattern = Join(directory, "*.*");
  if (pattern.size() > kLongestPath) return entries;
  OSFindData data;
  const intptr_t handle = OSFindFirstFile(pattern.c_str(), &data);
  if (handle == -1) return entries;
  do {
    if (strcmp(data.Name, ".") != 0 && strcmp(data.Name, "..") != 0) entries.push_back(data);
  } while (OSFindNextFile(handle, &data) == 0);
  OSFindClose(handle);
  return entries;
}

char *CopyText(WorkingSet *ws, const std::string &text) {
  auto *copy = static_cast<char *>(
      TnxKovaCallocMemory(&ws->MemoryRoot, &ws->MemoryGroup, text.size() + 1, 1, kLabel, __LINE__));
  if (copy) memcpy(copy, text.c_str(), text.size());
  return copy;
}

// Gives directory as StopDirectory to every queued request that has none. CS_SERVER
// is held.
void AssignStop(WorkingSet *ws, SearchList *list, const std::string &directory, uint64_t round) {
  bool assigned = false;
  for (CheckListRequest *request = list->Queue; request; request = request->Next) {
    if (request->StopDirectory) continue;
    request->StopDirectory = CopyText(ws, directory);
    if (!request->StopDirectory) continue;
    request->StopRound = round;
    request->StopVisit = list->Visit;
    assigned = true;
  }
  list->Arrivals = 0;
  if (assigned) {
    if (list->StopDirectory) TnxKovaFreeMemory(list->StopDirectory, kLabel, __LINE__);
    list->StopDirectory = CopyText(ws, directory);
    if (Traced()) DebugOutput("FileSearchThread: StopDirectory %s\n", directory.c_str());
  }
}

// Calls the callbacks of requests just completed (state 3, no current node), releases
// their callers and removes them. Runs without a lock held.
int FinishCompleted(WorkingSet *ws, SearchList *list, const std::vector<CheckListRequest *> &done) {
  for (CheckListRequest *request : done) {
    list->Current = request;
    list->CurrentNode = nullptr;
    request->Callback(ws);
    list->Current = nullptr;
    OSSignalSemaphoreEvent(request->Event, kLabel, __LINE__);
  }
  return DeleteRequest(list);
}

void ClearMatch(FileInfo *info) {
  OSFindData *found = info->FindData;
  memset(info, 0, sizeof *info);
  info->FindData = found;
}

}  // namespace

void TnxKovaSetSearchRoots(const std::vector<std::string> &roots) {
  std::lock_guard<std::mutex> lock(g_roots_mutex);
  g_roots = roots;
}

int CheckRequest(WorkingSet *ws, SearchList *list, const std::string &directory, uint64_t round) {
  std::vector<CheckListRequest *> done;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (list->WalkJustStarted) {
    AssignStop(ws, list, directory, round);
    list->WalkJustStarted = false;
  }
  for (CheckListRequest *request = list->Queue; request; request = request->Next) {
    if (!request->StopDirectory || request->StopVisit == list->Visit) continue;
    if (request->State == CHECKLIST_STATE_COMPLETE || request->State == CHECKLIST_STATE_ABORTED) continue;
    // The round counter completes a request whose stop directory went away.
    if (directory == request->StopDirectory || round >= request->StopRound + 2) {
      request->State = CHECKLIST_STATE_COMPLETE;
      request->Error = 0;
      done.push_back(request);
    }
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);

  if (!done.empty() && FinishCompleted(ws, list, done) == kAllRequestDone) return kAllRequestDone;

  // Requests that arrived during the walk stop when the walk comes back to this
  // directory: one whole round from here. (Stopping at its parent would skip, on the
  // next round, the parent's entries walked before this one.)
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  AssignStop(ws, list, directory, round);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return 0;
}

int CompleteAllRequests(WorkingSet *ws, SearchList *list) {
  std::vector<CheckListRequest *> done;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (CheckListRequest *request = list->Queue; request; request = request->Next) {
    if (request->State == CHECKLIST_STATE_COMPLETE || request->State == CHECKLIST_STATE_ABORTED) continue;
    request->State = CHECKLIST_STATE_COMPLETE;
    request->Error = 0;
    done.push_back(request);
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return FinishCompleted(ws, list, done);
}

int CheckFiles(WorkingSet *ws, SearchList *list, const std::string &directory, const OSFindData &found) {
  const std::string name = Upper(found.Name);
  // Only this thread removes requests while it runs, so the snapshot stays valid; a
  // request queued meanwhile meets the next file.
  std::vector<CheckListRequest *> requests;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (CheckListRequest *request = list->Queue; request; request = request->Next) requests.push_back(request);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);

  bool aborted = false;
  for (CheckListRequest *request : requests) {
    if (request->State == CHECKLIST_STATE_COMPLETE || request->State == CHECKLIST_STATE_ABORTED) continue;
    for (CheckListNode *node = request->Nodes; node; node = node->Next) {
      if (name != node->Name) continue;
      // The match's texts live in a group of their own, cleared after the callback,
      // so a long search keeps its pool use flat.
      PoolGroup group = kNewGroup;
      list->FindData = found;
      ClearMatch(&list->Info);
      const std::string absolute = Join(directory, found.Name);
      list->Info.AbsoluteName = static_cast<char *>(
          TnxKovaCallocMemory(&ws->MemoryRoot, &group, absolute.size() + 1, 1, kLabel, __LINE__));
      if (list->Info.AbsoluteName) memcpy(list->Info.AbsoluteName, absolute.c_str(), absolute.size());
      OSGetFileStatistics(&ws->MemoryRoot, &group, absolute.c_str(), &list->Info);

      request->State = CHECKLIST_STATE_FOUND;
      list->Current = request;
      list->CurrentNode = node;
      const int answer = request->Callback(ws);
      list->Current = nullptr;
      list->CurrentNode = nullptr;
      ClearMatch(&list->Info);
      if (group != kNewGroup) TnxKovaClearPool(ws->MemoryRoot, group, kLabel, __LINE__);

      if (answer == 0) {
        if (Traced()) DebugOutput("CheckFiles: UserAbort\n");
        request->State = CHECKLIST_STATE_ABORTED;
        OSSignalSemaphoreEvent(request->Event, kLabel, __LINE__);
        aborted = true;
        break;
      }
    }
  }
  return aborted ? DeleteRequest(list) : 0;
}

int SearchRoots(WorkingSet *ws, SearchList *list, uint64_t round) {
  const std::vector<std::string> roots = RoundRoots(ws);
  // Without a root there is nothing to go round: every request is answered at once.
  if (roots.empty()) return CompleteAllRequests(ws, list);

  struct Frame {
    std::string path;
    std::vector<OSFindData> entries;
    size_t next;
  };
  for (const std::string &root : roots) {
    std::vector<Frame> stack;
    auto enter = [&](const std::string &directory) {
      ++list->Visit;
      const int result = CheckRequest(ws, list, directory, round);
      if (result == 0) stack.push_back(Frame{directory, ListDirectory(directory), 0});
      return result;
    };
    int result = enter(root);
    while (result == 0 && !stack.empty()) {
      Frame &top = stack.back();
      if (top.next == top.entries.size()) {
        stack.pop_back();
        continue;
      }
      const OSFindData entry = top.entries[top.next++];
      if (entry.Attributes & OS_ATTRIBUTE_DIRECTORY) {
        const std::string child = Join(top.path, entry.Name);
        // A volume mounted below this root is walked as its own root, if at all.
        if (child.size() <= kLongestPath && OSSameVolume(child.c_str(), root.c_str())) {
          result = enter(child);
        }
      } else if (top.path.size() + 1 + strlen(entry.Name) <= kLongestPath) {
        result = CheckFiles(ws, list, top.path, entry);
      }
      if (result == 0 && SearchShuttingDown(ws)) result = kExitOnShutdown;
    }
    if (result != 0) return result;
    if (SearchShuttingDown(ws)) return kExitOnShutdown;
  }
  return 0;
}
