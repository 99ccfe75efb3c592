// The check list's queue and exports: KOVACheckList queues a request and blocks its
// caller until the search thread has answered it; the accessors report the current
// request to its callback; the search thread loops over the walk while requests wait.
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "services/checklist.h"

namespace {

constexpr char kLabel[] = "checklist";

bool Traced() { return DebugCategory(DEBUG_FILESEARCH) != 0; }

}  // namespace

void FreeCheckListRequest(CheckListRequest *request) {
  for (CheckListNode *node = request->Nodes; node;) {
    CheckListNode *next = node->Next;
    TnxKovaFreeMemory(node->Name, kLabel, __LINE__);
    TnxKovaFreeMemory(node, kLabel, __LINE__);
    node = next;
  }
  if (request->StopDirectory) TnxKovaFreeMemory(request->StopDirectory, kLabel, __LINE__);
  TnxKovaFreeMemory(request, kLabel, __LINE__);
}

int DeleteRequest(SearchList *list) {
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (CheckListRequest **link = &list->Queue; *link;) {
    CheckListRequest *request = *link;
    if (request->State == CHECKLIST_STATE_COMPLETE || request->State == CHECKLIST_STATE_ABORTED) {
      *link = request->Next;
      FreeCheckListRequest(request);
    } else {
      link = &request->Next;
    }
  }
  const int result = list->Queue ? 0 : kAllRequestDone;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return result;
}

namespace {

// The name and extension of a requested name, its directory removed, in capitals.
char *NodeName(WorkingSet *ws, const char *requested) {
  const size_t capacity = strlen(requested) + 1;
  std::string name(capacity, '\0');
  std::string extension(capacity, '\0');
  int name_capacity = static_cast<int>(capacity);
  int extension_capacity = static_cast<int>(capacity);
  OSSplitPath(requested, nullptr, nullptr, nullptr, nullptr, name.data(), &name_capacity, extension.data(),
              &extension_capacity);
  std::string joined = std::string(name.c_str()) + extension.c_str();
  for (char &c : joined) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  auto *copy = static_cast<char *>(
      TnxKovaCallocMemory(&ws->MemoryRoot, &ws->MemoryGroup, joined.size() + 1, 1, kLabel, __LINE__));
  if (copy) memcpy(copy, joined.c_str(), joined.size());
  return copy;
}

// The request with copies of the caller's named nodes; NULL when none has a name (or
// memory ran out). CS_SERVER is held.
CheckListRequest *NewRequest(WorkingSet *ws, const FileNode *list, CheckListCallback callback, void *object,
                             OSSemaphoreEvent *event) {
  auto *request = TnxKovaCallocArray<CheckListRequest>(&ws->MemoryRoot, &ws->MemoryGroup, 1, kLabel, __LINE__);
  if (!request) return nullptr;
  request->Callback = callback;
  request->UserObject = object;
  request->Event = event;
  CheckListNode **tail = &request->Nodes;
  for (const FileNode *node = list; node; node = node->Next) {
    if (!node->Name) continue;
    auto *copy = TnxKovaCallocArray<CheckListNode>(&ws->MemoryRoot, &ws->MemoryGroup, 1, kLabel, __LINE__);
    if (!copy) break;
    copy->Name = NodeName(ws, node->Name);
    if (!copy->Name) {
      TnxKovaFreeMemory(copy, kLabel, __LINE__);
      break;
    }
    copy->UserValue = node->UserValue;
    *tail = copy;
    tail = &copy->Next;
  }
  if (!request->Nodes) {
    FreeCheckListRequest(request);
    return nullptr;
  }
  return request;
}

// The instance's SearchList, created on first use. CS_SERVER is held.
SearchList *EnsureSearchList(WorkingSet *ws) {
  if (ws->SearchList) return ws->SearchList;
  auto *list = TnxKovaCallocArray<SearchList>(&ws->MemoryRoot, &ws->MemoryGroup, 1, kLabel, __LINE__);
  if (!list) return nullptr;
  list->Event = OSCreateSemaphoreEvent(ws->MemoryRoot, ws->MemoryGroup, kLabel, __LINE__);
  if (!list->Event) {
    TnxKovaFreeMemory(list, kLabel, __LINE__);
    return nullptr;
  }
  list->Info.FindData = &list->FindData;
  ws->SearchList = list;
  return list;
}

// Unlinks request from the queue (CS_SERVER held); false when it was not there.
bool Unlink(SearchList *list, CheckListRequest *request) {
  for (CheckListRequest **link = &list->Queue; *link; link = &(*link)->Next) {
    if (*link == request) {
      *link = request->Next;
      return true;
    }
  }
  return false;
}

// Every queued request ends unanswered (state 3001, no callback) and its caller is
// released: shutdown, or a search thread that could not start. CS_SERVER is held.
void ReleaseQueued(SearchList *list) {
  while (CheckListRequest *request = list->Queue) {
    list->Queue = request->Next;
    request->State = CHECKLIST_STATE_ABORTED;
    OSSignalSemaphoreEvent(request->Event, kLabel, __LINE__);
    FreeCheckListRequest(request);
  }
  list->Current = nullptr;
  list->CurrentNode = nullptr;
  list->Arrivals = 0;
}

void FileSearchThread(void *argument) {
  auto *ws = static_cast<WorkingSet *>(argument);
  SearchList *list = ws->SearchList;
  if (Traced()) DebugOutput("FileSearchThread: Started\n");
  uint64_t round = 0;
  for (;;) {
    if (SearchShuttingDown(ws)) break;
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    const bool empty = list->Queue == nullptr;
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
    if (empty) {
      if (Traced()) DebugOutput("FileSearchThread: Waiting for signal to search\n");
      OSWaitForSemaphoreEvent(list->Event, kLabel, __LINE__);
      continue;
    }
    const int result = SearchRoots(ws, list, ++round);
    if (result == kExitOnShutdown) break;
    if (result == kAllRequestDone && Traced()) DebugOutput("FileSearchThread: ALL_REQUEST_DONE\n");
  }
  if (Traced()) DebugOutput("FileSearchThread: EXIT_ON_SHUTDOWN\n");
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  ReleaseQueued(list);
  OSCloseSemaphoreEvent(&list->Event, kLabel, __LINE__);
  list->ThreadState = SEARCH_THREAD_IDLE;
  ws->FileSearchThread = 0;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
}

// The caller that claimed the start: state 0 to its own callback, then the thread.
// Returns true when the request stays queued (the caller waits for it).
bool StartSearch(WorkingSet *ws, SearchList *list, CheckListRequest *request) {
  list->Current = request;
  list->CurrentNode = request->Nodes;
  request->State = CHECKLIST_STATE_QUEUED;
  request->Error = 0;
  const int answer = request->Callback(ws);

  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  list->Current = nullptr;
  list->CurrentNode = nullptr;
  bool queued = true;
  if (answer == CHECKLIST_STATE_ABORTED) {
    if (Traced()) DebugOutput("KOVACheckList: User abort\n");
    Unlink(list, request);
    if (list->Arrivals > 0) --list->Arrivals;
    FreeCheckListRequest(request);
    queued = false;
  }
  if (SearchShuttingDown(ws)) {
    ReleaseQueued(list);
    OSCloseSemaphoreEvent(&list->Event, kLabel, __LINE__);
    list->ThreadState = SEARCH_THREAD_IDLE;
  } else if (!list->Queue) {
    list->ThreadState = SEARCH_THREAD_IDLE;
  } else {
    // Others may have queued behind this caller's callback: they are walked even when
    // its own request was abandoned.
    list->WalkJustStarted = true;
    const int stack = ws->IsapiStackSize > 0 ? ws->IsapiStackSize : kDefaultIsapiStackSize;
    const ThreadHandle thread =
        OSStartThread("FileSearchThread", FileSearchThread, static_cast<unsigned>(stack), ws);
    if (thread == -1) {
      DebugOutput("KOVACheckList: the search thread could not be started\n");
      ReleaseQueued(list);
      list->ThreadState = SEARCH_THREAD_IDLE;
    } else {
      ws->FileSearchThread = thread;
      list->ThreadState = SEARCH_THREAD_RUNNING;
    }
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return queued;
}

SearchList *ListOf(WorkingSet *ws) { return ws ? ws->SearchList : nullptr; }

}  // namespace

bool SearchShuttingDown(WorkingSet *ws) { return (ws->Flags & WS_SHUT_DOWN) != 0; }

void TnxKovaSignalSearchThread(WorkingSet *ws) {
  if (!ws) return;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (SearchList *list = ws->SearchList) {
    // Without a search thread nobody else closes the event at shutdown.
    if (SearchShuttingDown(ws) && list->ThreadState == SEARCH_THREAD_IDLE)
      OSCloseSemaphoreEvent(&list->Event, kLabel, __LINE__);
    else
      OSSignalSemaphoreEvent(list->Event, kLabel, __LINE__);
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
}

extern "C" KOVA_API void KOVACheckList(WorkingSet *ws, FileNode *nodes, CheckListCallback callback,
                                       void *userObject) {
  if (!ws || !nodes || !callback) return;
  // The instance's pool words change under CS_SERVER, so they are read under it too.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  OSSemaphoreEvent *event = OSCreateSemaphoreEvent(ws->MemoryRoot, ws->MemoryGroup, kLabel, __LINE__);
  SearchList *list = !event || SearchShuttingDown(ws) ? nullptr : EnsureSearchList(ws);
  CheckListRequest *request = list ? NewRequest(ws, nodes, callback, userObject, event) : nullptr;
  bool starter = false;
  if (request) {
    // A request that finds the queue empty joins no walk in progress: the next walk
    // starts afresh and gives it its first directory.
    if (!list->Queue) {
      list->WalkJustStarted = true;
      list->Arrivals = 0;
    }
    CheckListRequest **tail = &list->Queue;
    while (*tail) tail = &(*tail)->Next;
    *tail = request;
    ++list->Arrivals;
    if (list->ThreadState == SEARCH_THREAD_IDLE) {
      list->ThreadState = SEARCH_THREAD_STARTING;
      starter = true;
    }
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);

  bool wait = request != nullptr;
  if (starter)
    wait = StartSearch(ws, list, request);
  else if (request)
    TnxKovaSignalSearchThread(ws);
  if (wait) OSWaitForSemaphoreEvent(event, kLabel, __LINE__);
  OSCloseSemaphoreEvent(&event, kLabel, __LINE__);
}

extern "C" KOVA_API int KOVACheckListState(WorkingSet *ws) {
  SearchList *list = ListOf(ws);
  return list && list->Current ? list->Current->State : 0;
}

extern "C" KOVA_API int KOVACheckListError(WorkingSet *ws) {
  SearchList *list = ListOf(ws);
  return list && list->Current ? list->Current->Error : 0;
}

extern "C" KOVA_API void *KOVAGetCheckListUserObject(WorkingSet *ws) {
  SearchList *list = ListOf(ws);
  return list && list->Current ? list->Current->UserObject : nullptr;
}

extern "C" KOVA_API uintptr_t KOVAGetFileNode(WorkingSet *ws) {
  SearchList *list = ListOf(ws);
  return list && list->Current && list->CurrentNode ? list->CurrentNode->UserValue : 0;
}

extern "C" KOVA_API intptr_t KOVAGetFileInfo(WorkingSet *ws, int selector) {
  SearchList *list = ListOf(ws);
  if (!list || !list->Current || list->Current->State != CHECKLIST_STATE_FOUND) {
    return 0;
  }
  const FileInfo &info = list->Info;
  const OSFindData &found = *info.FindData;
  auto text = [](const char *value) { return reinterpret_cast<intptr_t>(value); };
  switch (selector) {
    case FILEINFO_WRITE_TIME: return static_cast<intptr_t>(found.WriteTime);
    case FILEINFO_FILE_SIZE: return static_cast<intptr_t>(found.Size);
    case FILEINFO_ATTRIBUTES: return static_cast<intptr_t>(found.Attributes);
    case FILEINFO_ABSOLUTE_NAME: return text(info.AbsoluteName);
    case FILEINFO_COMPANY_NAME: return text(info.CompanyName);
    case FILEINFO_FILE_DESCRIPTION: return text(info.FileDescription);
    case FILEINFO_FILE_VERSION: return text(info.FileVersion);
    case FILEINFO_INTERNAL_NAME: return text(info.InternalName);
    case FILEINFO_LEGAL_COPYRIGHT: return text(info.LegalCopyright);
    case FILEINFO_ORIGINAL_FILE_NAME: return text(info.OriginalFileName);
    case FILEINFO_PRODUCT_NAME: return text(info.ProductName);
    case FILEINFO_PRODUCT_VERSION: return text(info.ProductVersion);
    case FILEINFO_CHECKSUM: return static_cast<intptr_t>(info.CheckSum);
    case FILEINFO_LANGUAGE: return text(info.Language);
    case FILEINFO_FILE_STATUS: return static_cast<intptr_t>(info.FileStatus);
    default: return 0;
  }
}

void InstallCheckListHooks() { TnxKovaServerHooks.SignalFileSearch = TnxKovaSignalSearchThread; }

namespace {
const bool g_registered = TnxKovaAddHookInstaller(InstallCheckListHooks);
}  // namespace
