// The request thread of one connection, the progress stamps of live requests, and the
// per-instance lists of connection slots and active requests.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <new>

#include <openssl/ssl.h>

#include "foundation/foundation.h"
#include "server/active_request_copies.h"
#include "server/connection_limits.h"
#include "server/http_request.h"
#include "server/request_serialisation.h"
#include "server/listener.h"
#include "server/pool_strings.h"
#include "server/request_reader.h"
#include "server/send_layer.h"
#include "server/working_set.h"

namespace {

// A connection's thread enters through HTTPRequestThread, lists its request as active, runs the
// TLS handshake if there is one and then parses requests in a loop for as long as the connection
// is kept. Afterwards it closes the socket and gives up its connection slot, list node and memory,
// in that order, once nobody is walking the lists. The active list and the published URI are
// changed under CS_SERVER, while the progress stamps are written without it.
// TnxKovaCopyActiveRequests brings both together into rows for the display.
constexpr const char kLabel[] = "server";
constexpr const char kThreadName[] = "HTTPRequestThread";

// The stamp fields are read by the active-request display while the request thread
// writes them, so both sides go through atomic references.
template <typename T>
void StoreRelaxed(T &field, T value) {
  // Each field is atomic only by itself: a reader may see the File of one stamp beside the Line of
  // the next.
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

template <typename T>
T LoadRelaxed(T &field) {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

void LogHandshake(HttpRequest *request) {
  if (!DebugCategory(DEBUG_SSL_SERVER)) return;
  SSL *tls = request->Tls;
  const SSL_SESSION *session = SSL_get_session(tls);
  const SSL_CIPHER *cipher = SSL_get_current_cipher(tls);
  int algorithmBits = 0;
  const int bits = SSL_CIPHER_get_bits(cipher, &algorithmBits);
  DebugOutput("HTTPRequestThread[%d]: SSL Server(%lx) connection version %s\n", request->LogSocket,
              reinterpret_cast<unsigned long>(tls), SSL_get_version(tls));
  // A connection without a session is logged as not resumable.
  DebugOutput("HTTPRequestThread[%d]: SSL Server (%lx) not_resumable=%d\n", request->LogSocket,
              reinterpret_cast<unsigned long>(tls), session != nullptr ? !SSL_SESSION_is_resumable(session) : 1);
  DebugOutput("HTTPRequestThread[%d]: SSL Server (%lx) cipher='%s' version='%s' effective bits %d, cipher bits %d\n",
              request->LogSocket, reinterpret_cast<unsigned long>(tls), SSL_CIPHER_get_name(cipher),
              SSL_CIPHER_get_version(cipher), bits, algorithmBits);
}

// Runs the TLS handshake within the head limit. A failure is only logged: the first
// read then fails and closes the connection.
void AcceptTls(HttpRequest *request, const ConnectionLimits &limits, int64_t start) {
  if (OSSetSslSocket(request->Tls, request->Socket) != 1) {
    DebugOutput("HTTPRequestThread( for SSL Server): SSL_set_fd() returns error=%d\n", 0);
    return;
  }
  OSAttachSslDeadline(request->Tls, request->Socket);
  // The deadline counts from start, which was taken before the handshake and is not renewed for
  // the first request, so the handshake and the first request head share one RequestHeadTimeout.
  OSSetReceiveDeadline(start + limits.RequestHeadTimeout, 0);
  OSClearTlsWaitError();
  const int result = SSL_accept(request->Tls);
  if (result == 1) {
    LogHandshake(request);
    return;
  }
  DebugOutput("HTTPRequestThread( for SSL Server): SSL_accept() returns error=%d, SSL_get_error() returns error=%d\n",
              result, SSL_get_error(request->Tls, result));
  // The handshake failed: nothing more is read or processed on this connection.
  CloseHTTP(&request->Socket);
}

// Both the descriptor and the path are reset once dealt with, so a second call, or a request
// without a spooled body, does nothing. Descriptor 0 counts as open; -1 means none.
void DeleteSpoolFile(HttpRequest *request) {
  if (request->SpoolFile >= 0) {
    close(request->SpoolFile);
    request->SpoolFile = -1;
  }
  if (request->SpoolPath != nullptr && request->SpoolPath[0] != '\0') {
    unlink(request->SpoolPath);
    request->SpoolPath[0] = '\0';
  }
}

// Fields of one request that a kept connection must not carry into the next.
void ResetForNextRequest(HttpRequest *request) {
  if (request->PublishedUri != nullptr) {
    // FullUri has to be NULL before the call: that is what makes TnxKovaPublishRequestUri free the
    // shared copy instead of renewing it. Without a published copy the lock is not taken at all.
    request->FullUri = nullptr;
    TnxKovaPublishRequestUri(request);
  }
  request->Error = 0;
  request->Method = METHOD_UNKNOWN;
  request->MajorVersion = 0;
  request->MinorVersion = 0;
  request->RequestLength = 0;
  request->Request = nullptr;
  request->PostQuery = nullptr;
  request->FullUri = nullptr;
  request->Headers = nullptr;
  request->SpoolTotal = 0;
  request->LastReadCount = 0;
  request->ReadOffset = 0;
  request->SpoolError = 0;
}

// Runs once, after the request loop. ResetForNextRequest zeroes Error before each request, so the
// value seen here is the one the last request left. 1013 signals the shutdown event in every case,
// 1012 only when the working set is not the main port, and 1014 just sets a flag.
void CarryOutPrivateResult(HttpRequest *request, WorkingSet *ws) {
  if (request->Error == 1012 || request->Error == 1013) {
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    const bool signal = request->Error == 1013 || !IsMainPort(ws);
    if (signal) OSSignalSemaphoreEvent(ws->ShutdownEvent, kLabel, __LINE__);
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  } else if (request->Error == 1014) {
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    ws->Flags |= WS_RECONFIGURE_REQUESTED;
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  }
}

}  // namespace

// Callers need not check for a node: without one the call logs where it came from and stamps
// nothing.
void TnxKovaUpdateRequestState(HttpRequest *request, const char *label, int line) {
  if (request == nullptr || request->ActiveRequest == nullptr) {
    DebugOutput("%s[-]: error %s#%d\n", "TnxKovaUpdateRequestState", label != nullptr ? label : "unknown", line);
    return;
  }
  ActiveHTTPRequest *node = request->ActiveRequest;
  // Only the pointer is stored, and the display reads it later, so label must outlive the node;
  // string constants such as kLabel do.
  StoreRelaxed<const char *>(node->File, label);
  StoreRelaxed<int32_t>(node->Line, line);
  StoreRelaxed<time_t>(node->Time, time(nullptr));
}

// FullUri belongs to the request thread and may change at any time, so other threads read
// PublishedUri instead. It is replaced or freed only under CS_SERVER, the lock its readers hold.
void TnxKovaPublishRequestUri(HttpRequest *request) {
  if (request == nullptr || request->WorkingSet == nullptr) return;
  WorkingSet *ws = request->WorkingSet;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (request->FullUri != nullptr) {
    SetPoolString(&request->PublishedUri, request->FullUri, &ws->MemoryRoot, &request->MemoryGroup, kLabel, __LINE__);
  } else if (request->PublishedUri != nullptr) {
    TnxKovaFreeAndClearMemory(reinterpret_cast<void **>(&request->PublishedUri), kLabel, __LINE__);
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
}

std::vector<ActiveRequestCopy> TnxKovaCopyActiveRequests(WorkingSet *ws) {
  std::vector<ActiveRequestCopy> rows;
  if (ws == nullptr) return rows;
  // Held for the whole walk. The request thread unlinks its node and clears its memory under the
  // same lock, so neither can vanish while a row is being filled.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  try {
    for (ActiveHTTPRequest *node = ws->ActiveRequests; node != nullptr; node = node->Next) {
      HttpRequest *request = node->Request;
      if (request == nullptr) continue;
      ActiveRequestCopy row{};
      row.Socket = TnxKovaReadSocketVariable(&request->Socket);
      row.MemoryGroup = request->MemoryGroup;
      if (request->PublishedUri != nullptr) row.Uri = request->PublishedUri;
      row.ClientAddress = request->ClientAddress;
      row.BytesReceived = LoadRelaxed<uint32_t>(request->BytesReceived);
      const char *file = LoadRelaxed<const char *>(node->File);
      row.File = file != nullptr ? file : "";
      row.Line = LoadRelaxed<int32_t>(node->Line);
      row.Time = LoadRelaxed<time_t>(node->Time);
      rows.push_back(std::move(row));
    }
  } catch (const std::bad_alloc &) {
    // Running out of memory gives an empty list, not a partial one. Catching it here also lets
    // control reach the unlock below, which an escaping exception would skip.
    rows.clear();
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return rows;
}

void TnxKovaNoteRequestBytes(HttpRequest *request) {
  // BytesSeen is a flag, not a count: it becomes 1 however many bytes arrive.
  if (request != nullptr && request->ActiveRequest != nullptr) StoreRelaxed<int32_t>(request->ActiveRequest->BytesSeen, 1);
}

namespace {
// The request the calling thread serves, for the receive layer's note.
thread_local HttpRequest *t_request = nullptr;
}  // namespace

// On a thread that serves no request t_request is NULL and the note is dropped.
void TnxKovaNoteReceivedBytes() { TnxKovaNoteRequestBytes(t_request); }

void TnxKovaNoteRequestUrl(HttpRequest *request) {
  if (request != nullptr && request->ActiveRequest != nullptr) StoreRelaxed<int32_t>(request->ActiveRequest->UrlSeen, 1);
}

void RegisterActiveRequest(HttpRequest *request) {
  WorkingSet *ws = request->WorkingSet;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  // The node comes from the working set's memory group, not the request's, so clearing the
  // request's pool does not free it; RemoveActiveRequest does that. If the allocation fails, the
  // request still runs, but it is not listed, stamped or serialised.
  auto *node = TnxKovaCallocArray<ActiveHTTPRequest>(&ws->MemoryRoot, &ws->MemoryGroup, 1, kLabel, __LINE__);
  if (node != nullptr) {
    node->Request = request;
    node->File = kLabel;
    node->Line = __LINE__;
    node->Time = time(nullptr);
    node->StartTime = node->Time;
    // New nodes go to the front, so the position in the list says nothing about the serialisation
    // order; SerialOrder carries that.
    node->Next = ws->ActiveRequests;
    ws->ActiveRequests = node;
    request->ActiveRequest = node;
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
}

// Takes no lock itself; the caller must hold CS_SERVER, as the teardown in TnxKovaRunRequestThread
// does.
void RemoveActiveRequest(HttpRequest *request) {
  WorkingSet *ws = request->WorkingSet;
  // link points at the pointer that leads to the node, so the head of the list and later nodes are
  // unlinked the same way.
  for (ActiveHTTPRequest **link = &ws->ActiveRequests; *link != nullptr; link = &(*link)->Next) {
    if ((*link)->Request == request) {
      ActiveHTTPRequest *node = *link;
      *link = node->Next;
      // Requests waiting behind this one re-check now.
      WakeRequestsWaitingOn(ws, node);
      // Freed only after the wake has cleared every BlockedBy that named this node; otherwise a
      // waiter would keep a pointer to freed memory.
      TnxKovaFreeMemory(node, kLabel, __LINE__);
      break;
    }
  }
  // From here on a late stamp only logs an error instead of writing into the freed node.
  request->ActiveRequest = nullptr;
}

void ReleaseRequest(HttpRequest *request) {
  // The last stamp has to come before the node is removed.
  TnxKovaUpdateRequestState(request, kLabel, __LINE__);
  RemoveActiveRequest(request);
  const MemoryRoot root = request->WorkingSet->MemoryRoot;
  const PoolGroup group = request->MemoryGroup;
  // The request's group also holds the published URI and the serialisation key, so neither may be
  // used after this. The thread goes on with its own ws pointer only.
  TnxKovaClearPool(root, group, kLabel, __LINE__);
}

// Reuses the first idle slot of the same client address, or appends a new one. A slot in use is
// never shared, so three parallel connections from one address occupy three slots. Returns NULL
// when a new slot cannot be allocated. The caller must hold CS_SERVER, since other threads use the
// list.
ConnectionData *FindOrAddConnectionData(WorkingSet *ws, HttpRequest *request) {
  ConnectionData *node = nullptr;
  ConnectionData **tail = &ws->Connections;
  for (ConnectionData *c = ws->Connections; c != nullptr; c = c->Next) {
    if (node == nullptr && c->Address == request->ClientAddress && c->Request == nullptr) node = c;
    // The walk goes on after a match, because tail must end at the last link in case a slot has to
    // be appended.
    tail = &c->Next;
  }
  const time_t now = time(nullptr);
  if (node == nullptr) {
    node = TnxKovaCallocArray<ConnectionData>(&ws->MemoryRoot, &ws->MemoryGroup, 1, kLabel, __LINE__);
    if (node == nullptr) return nullptr;
    node->Address = request->ClientAddress;
    node->Port = request->ClientPort;
    node->FirstConnection = now;
    *tail = node;
  }
  node->LastConnection = now;
  node->Request = request;
  // Clearing the flags and the URL keeps the slot's previous request from being matched against
  // serialisation keys in this one's name.
  node->Flags = 0;
  if (node->Url != nullptr) TnxKovaFreeAndClearMemory(reinterpret_cast<void **>(&node->Url), kLabel, __LINE__);
  return node;
}

// The socket is only shut down here; closing it is left to the request thread, which still owns
// the variable.
void TnxKovaAbortRequestSocket(HttpRequest *request) {
  if (request == nullptr) return;
  TnxKovaShutdownSocketVariable(&request->Socket);
  request->Aborted = 1;
}

// Takes no lock, so the caller must keep requests from being released during the walk, by holding
// CS_SERVER or by being counted in ListWalkers; the teardown respects both.
void TnxKovaAbortConnections(WorkingSet *ws) {
  if (ws == nullptr) return;
  // Every connection slot in use names its request, also one whose thread has not yet
  // registered as active.
  for (ConnectionData *c = ws->Connections; c != nullptr; c = c->Next) {
    if (c->Request != nullptr) TnxKovaAbortRequestSocket(c->Request);
  }
}

void HTTPRequestThread(void *argument) {
  TnxKovaRunRequestThread(argument);
  OSEndThread(kThreadName);
}

// argument is the connection's HttpRequest. The spin on Thread holds everything back until that
// field has been set by another thread.
void TnxKovaRunRequestThread(void *argument) {
  auto *request = static_cast<HttpRequest *>(argument);
  while (request->Thread.load() == 0) OSSleep(0);
  WorkingSet *ws = request->WorkingSet;
  // Listed before the handshake, so a client that is slow to complete it already shows up among
  // the active requests.
  RegisterActiveRequest(request);
  t_request = request;
  // The close's drain waits for the peer; the record and its memory need not.
  TnxKovaDeferClose(&request->Socket);
  TnxKovaTakeConnectionLimits(ws);
  // Read once per connection: all requests on a kept connection run under the same limits.
  const ConnectionLimits limits = TnxKovaConnectionLimits(ws);
  OSSetSendStall(limits.SendStallTimeout);
  // A blocking send that finds no room for this long returns, so a reader that never
  // reads cannot hold the thread.
  timeval stall{limits.SendStallTimeout / 1000, (limits.SendStallTimeout % 1000) * 1000};
  // The limit is in milliseconds and is split for timeval: 2500 becomes 2 seconds and 500000
  // microseconds.
  OSSetSocketOptions(request->Socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&stall),
                     sizeof stall);

  int64_t start = OSMonotonicMilliseconds();
  if (request->Tls != nullptr) AcceptTls(request, limits, start);

  do {
    if (request->Tls != nullptr) {
      OSSetReceiveDeadline(start + limits.RequestHeadTimeout, 0);
    } else {
      const int32_t first =
          limits.IdleTimeout < limits.RequestHeadTimeout ? limits.IdleTimeout : limits.RequestHeadTimeout;
      // The first deadline uses the smaller limit, so an idle limit longer than the head limit has
      // no effect. With an idle limit of 5000 and a head limit of 30000 the two deadlines are
      // start + 5000 and start + 30000.
      OSSetReceiveDeadline(start + first, start + limits.RequestHeadTimeout);
    }
    ResetForNextRequest(request);
    // The return value is not used; what happens next is read from Error, KeepAlive and Socket.
    TnxKovaParseHttp(request, &request->DataInBuffer, &request->DataInSize, &request->BytesReceived,
                     &request->BytesConsumed);
    TnxKovaUpdateRequestState(request, kLabel, __LINE__);
    // Done after every request whatever its outcome, so a kept connection does not carry a spooled
    // body into the next one.
    DeleteSpoolFile(request);
    // Error 1012 closes the connection even if it was to be kept alive.
    if (request->Error == 1012 || (request->Socket != -1 && request->KeepAlive == 0)) {
      // Saved first, because CloseHTTP gets the address of the variable and the log line comes
      // after it.
      const int logSocket = request->Socket;
      CloseHTTP(&request->Socket);
      if (DebugCategory(DEBUG_HTTPSUMMARY)) {
        DebugOutput("%s[%d]: closed %s", kThreadName, logSocket, CurrentTimeText());
      }
    } else if (request->KeepAlive != 0 && request->Socket != -1) {
      if (DebugCategory(DEBUG_HTTPSUMMARY)) DebugOutput("%s[%d]: keep alive\n", kThreadName, request->Socket);
    }
    // Bytes that arrived behind the request are dropped.
    StoreRelaxed<uint32_t>(request->BytesReceived, 0);
    // The next parse receives both counters by address, so they go back to zero together and it
    // starts with an empty buffer.
    request->BytesConsumed = 0;
    // Each further request on a kept connection gets full time limits of its own, counted from the
    // end of the one before.
    start = OSMonotonicMilliseconds();
  } while (request->KeepAlive != 0 && request->Socket != -1);

  // Must run before the release below, as it still reads Error from the request.
  CarryOutPrivateResult(request, ws);
  // Cleared before the request is released, so a later note from the receive layer cannot reach
  // its memory.
  t_request = nullptr;
  CloseHTTP(&request->Socket);
  OSSetReceiveDeadline(0, 0);

  for (;;) {
    bool released = false;
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    // Tested under CS_SERVER together with the release. While the count is not zero nothing is
    // freed, and the loop leaves the lock and yields before it tries again, so the walkers can
    // finish.
    if (ws->ListWalkers.load() == 0) {
      // Frees the slot for FindOrAddConnectionData and hides the request from
      // TnxKovaAbortConnections before its memory goes.
      if (request->Connection != nullptr) request->Connection->Request = nullptr;
      if (request->Tls != nullptr) {
        // The TLS object is reached through the request, so it has to be freed before
        // ReleaseRequest.
        SSL_free(request->Tls);
        request->Tls = nullptr;
      }
      ReleaseRequest(request);
      released = true;
    } else if (DebugCategory(DEBUG_THREADS)) {
      DebugOutput("%s[%d]: blocking\n", kThreadName, request->LogSocket);
    }
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
    // The exit waits until the lock has been left; breaking out inside the block would keep
    // CS_SERVER held.
    if (released) break;
    OSSleep(0);
  }

  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  // Lowered only after the release, so a request is still counted while its node and memory exist.
  // The test keeps the count from going below zero.
  if (ws->ActiveRequestCount.load() > 0) ws->ActiveRequestCount--;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  // Nothing of the instance is touched any more: the drain may take its time.
  TnxKovaFinishDeferredClose();
}
