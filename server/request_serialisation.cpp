// The serialisation key, the arrival order at the serialisation step, the check against
// the requests ahead and the wake-up of the one waiting behind. Other requests' URLs are
// read only under CS_SERVER from their connection nodes, which the reader writes under
// that lock; FullUri belongs to its own thread.
#include "server/request_serialisation.h"

#include <cstring>
#include <strings.h>

#include "foundation/foundation.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/request_reader.h"
#include "server/working_set.h"

namespace {

// SerialiseRequest drives the work: it picks a key, takes a place number and then repeats
// CheckForActiveRequestBlock through WaitWhileBlocked until no earlier unfinished request holds
// the key or the deadline has passed. Each check leaves its finding in BlockedBy, and
// WakeRequestsWaitingOn follows those links back to the sleepers when a request finishes or leaves
// the active list. SerialOrder, Finished, Waiter and BlockedBy live in the active-request node and
// are shared between request threads, so they change only under CS_SERVER.
constexpr const char kLabel[] = "http";
const char *PathInfo(HttpRequest *request) {
  const char *value = GetServerVariableValue(request, "PATH_INFO");
  return value != nullptr ? value : "";
}

bool Trace() { return DebugCategory(DEBUG_EXTENSIONCALL) != 0; }

// The arrival order at the serialisation step; taken under CS_SERVER.
std::atomic<uint64_t> g_serialOrder{0};

}  // namespace

// The first rule that applies wins: the extension's name flag, then its URL flag, then the URL for
// the whole working set unless OPTION_URL_SYNCHRONIZATION_OFF is set. An extension with both flags
// is therefore keyed on its name, and the working-set option matters only when neither flag
// applies.
const char *GetRequestBlockKey(HttpRequest *request) {
  WorkingSet *ws = request->WorkingSet;
  const char *uri = request->FullUri != nullptr ? request->FullUri : "";
  // Held while its flags and name are read, so a removal meanwhile cannot free it.
  KOVAIsapiReference *found = TnxKovaFindAndHoldIsapiForUrl(ws, uri);
  DWORD flags = 0;
  char name[sizeof(found->Name)] = {0};
  bool have = found != nullptr;
  if (have) {
    flags = found->Flags;
    // One byte less than the zeroed buffer is copied, so name stays terminated even if the source
    // fills its array.
    memcpy(name, found->Name, sizeof name - 1);
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    DropIsapiReference(found);
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  }
  uint32_t wsFlags = ws->Flags.load();

  const char *key = nullptr;
  if (have && (flags & KOVA_EXTENSION_SERIALIZE_NAME) != 0) {
    key = name;
  } else if (have && (flags & KOVA_EXTENSION_SERIALIZE_URL) != 0) {
    key = uri;
  } else if ((wsFlags & OPTION_URL_SYNCHRONIZATION_OFF) == 0) {
    key = uri;
  }
  if (key == nullptr) return nullptr;
  // The key may point at the local name buffer, so it has to be copied before the function
  // returns.
  return DuplicatePoolString(key, &ws->MemoryRoot, &request->MemoryGroup, kLabel, __LINE__);
}

void EnterSerialisationStep(HttpRequest *request) {
  ActiveHTTPRequest *self = request->ActiveRequest;
  if (self == nullptr) return;
  // fetch_add returns the old value, so the first request gets 1 and 0 is left to mean "not at the
  // step yet". Relaxed order is enough because callers hold CS_SERVER.
  self->SerialOrder = g_serialOrder.fetch_add(1, std::memory_order_relaxed) + 1;
  // A kept connection uses the same node for its next request, which must block others again after
  // the previous one set Finished.
  self->Finished = 0;
}

bool CheckForActiveRequestBlock(HttpRequest *request, const char *key, time_t deadline, bool first) {
  WorkingSet *ws = request->WorkingSet;
  size_t keyLength = strlen(key);
  ActiveHTTPRequest *blocker = nullptr;
  const char *blockerUrl = nullptr;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  ActiveHTTPRequest *self = request->ActiveRequest;
  if (self != nullptr && self->SerialOrder == 0) EnterSerialisationStep(request);
  // Once the deadline has passed the scan is skipped, blocker stays NULL and the request goes
  // ahead even if the key is still held.
  if (self != nullptr && SerialisationNow() <= deadline) {
    // The nearest request ahead that holds the key: once it stops blocking, every
    // request ahead of it has too or still blocks it, so it alone needs to wake this one.
    for (ActiveHTTPRequest *node = ws->ActiveRequests; node != nullptr; node = node->Next) {
      if (node == self || node->Request == nullptr || node->Finished) continue;
      // With this request at order 7 and others at 3, 5 and 9, the 9 is skipped here and the test
      // below settles on 5.
      if (node->SerialOrder == 0 || node->SerialOrder >= self->SerialOrder) continue;
      ConnectionData *connection = node->Request->Connection;
      const char *url = connection != nullptr && (connection->Flags & CONNECTION_URL_PARSED) != 0 ? connection->Url : nullptr;
      // A request at the step whose URL could not be kept holds every key.
      if (url != nullptr && strncasecmp(url, key, keyLength) != 0) continue;
      if (blocker == nullptr || node->SerialOrder > blocker->SerialOrder) {
        blocker = node;
        blockerUrl = url;
      }
    }
  }
  // Stored in the same hold of the lock as the scan, so a blocker that finishes right afterwards
  // already finds this request in BlockedBy.
  if (self != nullptr) self->BlockedBy = blocker;
  // Checks repeat at least every 100 ms while blocked, so only the first one logs.
  if (blocker != nullptr && first) {
    if (DebugCategory(DEBUG_ISAPI)) {
      if (blockerUrl != nullptr) {
        DebugOutput("CheckForActiveRequestBlock[%d]: '%s' waiting on '%s'\n", request->LogSocket, key, blockerUrl);
      } else {
        DebugOutput("CheckForActiveRequestBlock[%d]: '%s' waiting on %d\n", request->LogSocket, key, blocker->Request->LogSocket);
      }
    }
    if (Trace()) {
      if (blockerUrl != nullptr) {
        DebugOutput("Block   %9d:%04X '%s' on '%s'\n", request->LogSocket, request->UserId & 0xFFFF, PathInfo(request), blockerUrl);
      } else {
        DebugOutput("Block   %9d:%04X '%s' on %d\n", request->LogSocket, request->UserId & 0xFFFF, PathInfo(request), blocker->Request->LogSocket);
      }
    }
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return blocker != nullptr;
}

void SerialiseRequest(HttpRequest *request) {
  if (request->Connection == nullptr || request->Connection->Flags != CONNECTION_URL_PARSED) return;
  TnxKovaUpdateRequestState(request, kLabel, __LINE__);
  const char *key = GetRequestBlockKey(request);
  // Without a key there is no wait and so no signal; WakeSerialisationWaiter accepts the NULL.
  SerialisationWaiter *waiter = key != nullptr ? NewSerialisationWaiter() : nullptr;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  // A request without a key takes a place too, since newer requests may have a key that its URL
  // begins with.
  EnterSerialisationStep(request);
  if (request->ActiveRequest != nullptr) request->ActiveRequest->Waiter = waiter;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (Trace()) {
    DebugOutput("Check   %9d:%04X '%s' '%s'\n", request->LogSocket, request->UserId & 0xFFFF, PathInfo(request),
                key != nullptr ? key : "no block");
  }
  if (key == nullptr) return;
  // With the clock at 1000 the request can be held up to and including 1600, and goes ahead from
  // 1601.
  time_t deadline = SerialisationNow() + kRequestBlockSeconds;
  bool waited = WaitWhileBlocked(waiter, [&](bool first) {
    return CheckForActiveRequestBlock(request, key, deadline, first);
  });
  // Wakers reach the signal through the node under CS_SERVER. Clearing both fields under that lock
  // means no waker can still hold the pointer when it is deleted below.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (request->ActiveRequest != nullptr) {
    request->ActiveRequest->Waiter = nullptr;
    request->ActiveRequest->BlockedBy = nullptr;
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  DeleteSerialisationWaiter(waiter);
  if (waited) {
    if (DebugCategory(DEBUG_ISAPI)) DebugOutput("ProcessHttpMethod[%d]: releasing '%s'\n", request->LogSocket, key);
    if (Trace()) DebugOutput("Release %9d:%04X '%s'\n", request->LogSocket, request->UserId & 0xFFFF, PathInfo(request));
  } else if (Trace()) {
    DebugOutput("NoBlock %9d:%04X '%s'\n", request->LogSocket, request->UserId & 0xFFFF, PathInfo(request));
  }
  TnxKovaUpdateRequestState(request, kLabel, __LINE__);
}

void WakeRequestsWaitingOn(WorkingSet *ws, ActiveHTTPRequest *node) {
  for (ActiveHTTPRequest *n = ws->ActiveRequests; n != nullptr; n = n->Next) {
    if (n->BlockedBy != node) continue;
    // Cleared before the wake; the woken request's next check fills it again if another earlier
    // request holds the key.
    n->BlockedBy = nullptr;
    WakeSerialisationWaiter(n->Waiter);
  }
}

void FinishSerialisedRequest(HttpRequest *request) {
  WorkingSet *ws = request->WorkingSet;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (ActiveHTTPRequest *self = request->ActiveRequest; self != nullptr) {
    // Set in the same hold of CS_SERVER as the wake, so a woken request, which needs the lock for
    // its check, sees this one as finished.
    self->Finished = 1;
    WakeRequestsWaitingOn(ws, self);
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
}
