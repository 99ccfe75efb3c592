// The check list's queue and its search thread: the per-instance SearchList, its
// requests, and the walk over the fixed volumes (services/file_search.cpp) that serves
// every queued request at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/file_info.h"
#include "foundation/os_events.h"
#include "foundation/pool_types.h"
#include "tnxkova/checklist.h"
#include "tnxkova/os.h"

// Walk results beside 0.
constexpr int kAllRequestDone = 4002;  // the queue became empty
constexpr int kExitOnShutdown = 4003;  // the instance is shutting down

// The request's own copy of one node.
struct CheckListNode {
  CheckListNode *Next;
  char *Name;  // upper-cased name and extension, its directory part removed
  uintptr_t UserValue;
};

struct CheckListRequest {
  CheckListRequest *Next;
  CheckListNode *Nodes;
  char *StopDirectory;  // pool string; NULL until the walk assigns one
  CheckListCallback Callback;
  void *UserObject;
  OSSemaphoreEvent *Event;  // owned by the caller, who closes it after its wait
  int32_t State;
  int32_t Error;
  // Walk round in which StopDirectory was assigned; a request whose stop directory is
  // never met again (deleted, renamed, unmounted) completes two wraps later.
  uint64_t StopRound;
  // The directory visit at which StopDirectory was assigned: that visit completes nothing.
  uint64_t StopVisit;
};

// Who drives the search thread's start: one word under CS_SERVER, so two first callers
// never both start a thread.
enum SearchThreadState : int32_t {
  SEARCH_THREAD_IDLE = 0,
  SEARCH_THREAD_STARTING = 1,
  SEARCH_THREAD_RUNNING = 2,
};

struct SearchList {
  CheckListRequest *Queue;  // oldest first
  char *StopDirectory;      // the last one assigned, for the log
  int32_t Arrivals;         // requests queued that the walk has not yet given a StopDirectory
  FileInfo Info;
  OSFindData FindData;
  int32_t ThreadState;       // SearchThreadState, under CS_SERVER
  OSSemaphoreEvent *Event;   // wakes the search thread
  CheckListRequest *Current;
  CheckListNode *CurrentNode;
  // Set when a request arrived while the thread idled: the next directory the walk
  // starts at becomes every waiting request's StopDirectory.
  bool WalkJustStarted;
  uint64_t Visit;  // directory starts of the walk, counted by the search thread
};

struct WorkingSet;

// Signals the search thread (a new request, or shutdown); nothing while no search list
// exists. Installed as the server's SignalFileSearch.
void TnxKovaSignalSearchThread(WorkingSet *ws);
// Sets SignalFileSearch.
void InstallCheckListHooks();

// ---- Between the queue and the walk ----
void FreeCheckListRequest(CheckListRequest *request);
// Removes (and frees) every request in state 3 or 3001, under CS_SERVER; 4002 when the
// queue is then empty, else 0.
int DeleteRequest(SearchList *list);
// One round over the roots; 0 when it went all the way round, else 4002 or 4003.
int SearchRoots(WorkingSet *ws, SearchList *list, uint64_t round);
// At the start of directory: completions, then the StopDirectory of new arrivals. 0, 4002.
int CheckRequest(WorkingSet *ws, SearchList *list, const std::string &directory, uint64_t round);
// Compares one file of directory with every queued request. 0, 4002.
int CheckFiles(WorkingSet *ws, SearchList *list, const std::string &directory, const OSFindData &found);
// Completes every queued request (the walk has no roots to go round). 0, 4002.
int CompleteAllRequests(WorkingSet *ws, SearchList *list);
// True when the instance is shutting down.
bool SearchShuttingDown(WorkingSet *ws);

// ---- Test and benchmark seam ----
// Replaces the fixed volumes with these directories (absolute paths), walked in order;
// an empty list returns to the volumes.
void TnxKovaSetSearchRoots(const std::vector<std::string> &roots);
