// The serialisation key and the check against older live requests. Other requests'
// URLs are read only under CS_SERVER from their connection nodes, which the reader
// writes under that lock; FullUri belongs to its own thread.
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

constexpr const char kLabel[] = "http";
// UrlSynchronization: while this option bit is set, extensions that do not ask for
// serialisation run at once.
constexpr uint32_t kUrlSynchronizationOff = 0x80;

const char *PathInfo(HttpRequest *request) {
  const char *value = GetServerVariableValue(request, "PATH_INFO");
  return value != nullptr ? value : "";
}

bool Trace() { return DebugCategory(DEBUG_EXTENSIONCALL) != 0; }

}  // namespace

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
  } else if ((wsFlags & kUrlSynchronizationOff) == 0) {
    key = uri;
  }
  if (key == nullptr) return nullptr;
  return DuplicatePoolString(key, &ws->MemoryRoot, &request->MemoryGroup, kLabel, __LINE__);
}

bool CheckForActiveRequestBlock(HttpRequest *request, const char *key, time_t deadline, bool first) {
  WorkingSet *ws = request->WorkingSet;
  size_t keyLength = strlen(key);
  bool blocked = false;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (SerialisationNow() <= deadline) {
    bool older = false;
    for (ActiveHTTPRequest *node = ws->ActiveRequests; node != nullptr; node = node->Next) {
      if (node == request->ActiveRequest) {
        older = true;
        continue;
      }
      if (!older || node->Request == nullptr) continue;
      ConnectionData *connection = node->Request->Connection;
      bool published = connection != nullptr && (connection->Flags & CONNECTION_URL_PARSED) != 0 && connection->Url != nullptr;
      if (published && strncasecmp(connection->Url, key, keyLength) != 0) continue;
      blocked = true;
      if (first && DebugCategory(DEBUG_ISAPI)) {
        if (published) {
          DebugOutput("CheckForActiveRequestBlock[%d]: '%s' waiting on '%s'\n", request->LogSocket, key, connection->Url);
        } else {
          DebugOutput("CheckForActiveRequestBlock[%d]: '%s' waiting on %d\n", request->LogSocket, key, node->Request->LogSocket);
        }
      }
      if (first && Trace()) {
        if (published) {
          DebugOutput("Block   %9d:%04X '%s' on '%s'\n", request->LogSocket, request->UserId & 0xFFFF, PathInfo(request), connection->Url);
        } else {
          DebugOutput("Block   %9d:%04X '%s' on %d\n", request->LogSocket, request->UserId & 0xFFFF, PathInfo(request), node->Request->LogSocket);
        }
      }
      break;
    }
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return blocked;
}

void SerialiseRequest(HttpRequest *request) {
  if (request->Connection == nullptr || request->Connection->Flags != CONNECTION_URL_PARSED) return;
  TnxKovaUpdateRequestState(request, kLabel, __LINE__);
  const char *key = GetRequestBlockKey(request);
  if (Trace()) {
    DebugOutput("Check   %9d:%04X '%s' '%s'\n", request->LogSocket, request->UserId & 0xFFFF, PathInfo(request),
                key != nullptr ? key : "no block");
  }
  if (key == nullptr) return;
  time_t deadline = SerialisationNow() + kRequestBlockSeconds;
  bool waited = WaitWhileBlocked(request->WorkingSet, [&](bool first) {
    return CheckForActiveRequestBlock(request, key, deadline, first);
  });
  if (waited) {
    if (DebugCategory(DEBUG_ISAPI)) DebugOutput("ProcessHttpMethod[%d]: releasing '%s'\n", request->LogSocket, key);
    if (Trace()) DebugOutput("Release %9d:%04X '%s'\n", request->LogSocket, request->UserId & 0xFFFF, PathInfo(request));
  } else if (Trace()) {
    DebugOutput("NoBlock %9d:%04X '%s'\n", request->LogSocket, request->UserId & 0xFFFF, PathInfo(request));
  }
  TnxKovaUpdateRequestState(request, kLabel, __LINE__);
}
