// The plain listener "KOVAConnection": accepts connections on the instance's port and
// gives each its request record, memory group and request thread.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <openssl/ssl.h>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/lifecycle.h"
#include "server/listener.h"
#include "server/mapping_hooks.h"
#include "server/request_thread_cache.h"
#include "server/connection_limits.h"
#include "server/server_hooks.h"
#include "server/listener_internal.h"
#include "server/config_file.h"
#include "server/port_choice.h"
#include "server/working_set.h"

namespace {

constexpr const char kLabel[] = "server";
constexpr const char kName[] = "KOVAConnection";

int DefaultPoolCount(MemoryRoot root) { return TnxKovaPoolCount(root); }
intptr_t DefaultThreadStart(const char *name, void (*entry)(void *), unsigned stackSize, void *argument) {
  return TnxKovaStartRequestThread(name, entry, stackSize, argument);
}

std::atomic<PoolCountFunction> g_poolCount{DefaultPoolCount};
std::atomic<ThreadStartFunction> g_threadStart{DefaultThreadStart};

}  // namespace

void TnxKovaSetPoolCountFunction(PoolCountFunction count) {
  g_poolCount.store(count != nullptr ? count : DefaultPoolCount);
}

void TnxKovaSetThreadStartFunction(ThreadStartFunction start) {
  g_threadStart.store(start != nullptr ? start : DefaultThreadStart);
}

bool PassFailedAccept(const char *name, int listening, int systemError) {
  const int code = LogSocketError("accept");
  const AcceptVerdict verdict = ClassifyAcceptError(systemError);
  if (verdict != ACCEPT_FAIL) {
    DebugOutput("%s[%dw]: ignore %d\n", name, listening, code);
    if (verdict == ACCEPT_RETRY_LATER) OSSleep(100);
    return true;
  }
  DebugOutput("%s[%dw]: error %d\n", name, listening, code);
  return false;
}

bool IsMainPort(const WorkingSet *ws) {
  return ws != nullptr && static_cast<int>(ws->Port.load() & PORT_NUMBER_MASK) == ws->WBEMPort;
}

AcceptVerdict ClassifyAcceptError(int systemError) {
  switch (systemError) {
    // Errors of the new connection, which accept(2) says to treat like EAGAIN.
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return ACCEPT_RETRY;
    // Out of descriptors or memory: wait a moment, then go on.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return ACCEPT_RETRY_LATER;
    default:
      return ACCEPT_FAIL;
  }
}

bool RefuseUnderMemoryPressure(WorkingSet *ws, const char *name, int listening, int connection) {
  int pools = g_poolCount.load()(ws->MemoryRoot);
  if (pools < kPoolRefusalCount) return false;
  // Pools of finished requests stay in the root until they are returned: return them
  // now and count again, so that only pools held by live groups refuse anybody.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  ws->Flags |= WS_RELEASE_MEMORY;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  TnxKovaServerHooks.ReleaseMemoryNow(ws);
  pools = g_poolCount.load()(ws->MemoryRoot);
  if (pools < kPoolRefusalCount) return false;
  DebugOutput("%s[%dw]: Lot of memory held (%d pools), release now\n", name, listening, pools);
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  ws->Flags |= WS_RELEASE_MEMORY;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  // No drain: a refusal must not hold the listener.
  OSCloseSocketNow(connection);
  return true;
}

int ConnectionsFromAddress(const WorkingSet *ws, uint32_t address, ConnectionData **first) {
  int count = 0;
  if (first != nullptr) *first = nullptr;
  for (ConnectionData *c = ws->Connections; c != nullptr; c = c->Next) {
    if (c->Address != address) continue;
    if (first != nullptr && *first == nullptr) *first = c;
    if (c->Request != nullptr) ++count;
  }
  return count;
}

namespace {

// True when the address already holds as many connections as it may (the caller holds
// CS_SERVER); the refusal is logged once a minute per address.
bool TooManyFromAddress(WorkingSet *ws, const sockaddr_in &peer, int connection) {
  const uint32_t most = EffectiveLimits(ws->Limits).MaxConnectionsPerAddress;
  ConnectionData *first = nullptr;
  const int open = ConnectionsFromAddress(ws, peer.sin_addr.s_addr, &first);
  if (static_cast<uint32_t>(open) < most) return false;
  const time_t now = time(nullptr);
  if (first != nullptr && (first->LastRefusalLogged == 0 || now - first->LastRefusalLogged >= 60)) {
    first->LastRefusalLogged = now;
    const auto *a = reinterpret_cast<const uint8_t *>(&peer.sin_addr.s_addr);
    DebugOutput("%s[%d]: %d.%d.%d.%d holds %d connections, closing further ones\n", kName, connection, a[0], a[1],
                a[2], a[3], open);
  }
  return true;
}

}  // namespace

int StartRequest(WorkingSet *ws, int connection, const sockaddr_in &peer, SSL *tls) {
  int result = 0;
  // Asked before CS_SERVER is taken: the hook belongs to a higher layer.
  HttpRequest probe{};
  probe.ClientAddress = peer.sin_addr.s_addr;
  probe.WorkingSet = ws;
  const bool local = TnxKovaMappingHooks.IsLocalClient(&probe);
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (!local && TooManyFromAddress(ws, peer, connection)) {
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
    // Closed at once and without a byte, like the memory refusal.
    OSCloseSocketNow(connection);
    if (tls != nullptr) SSL_free(tls);
    return 0;
  }
  PoolGroup group = kNewGroup;
  auto *request = static_cast<HttpRequest *>(
      TnxKovaCallocMemory(&ws->MemoryRoot, &group, 1, sizeof(HttpRequest), kLabel, __LINE__));
  if (request == nullptr) {
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
    OSCloseSocketNow(connection);
    if (tls != nullptr) SSL_free(tls);
    return -1;
  }
  request->Size = sizeof(HttpRequest);
  request->MemoryGroup = group;
  request->Socket = connection;
  request->LogSocket = connection;
  request->ClientAddress = peer.sin_addr.s_addr;
  request->ClientPort = peer.sin_port;
  request->WorkingSet = ws;
  request->SpoolFile = -1;
  request->Tls = tls;
  const auto *a = reinterpret_cast<const uint8_t *>(&request->ClientAddress);
  snprintf(request->ClientAddressText, sizeof request->ClientAddressText, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  TnxKovaNamePool(ws->MemoryRoot, group, request->ClientAddressText, kLabel, __LINE__);
  request->Connection = FindOrAddConnectionData(ws, request);
  ws->ActiveRequestCount++;
  const intptr_t thread =
      g_threadStart.load()("HTTPRequestThread", TnxKovaRunRequestThread, static_cast<unsigned>(ws->IsapiStackSize), request);
  if (thread == -1 || thread == 0) {
    // The thread never ran: undo everything it would have undone itself.
    DebugOutput("%s[%d]: no request thread, closing\n", kName, connection);
    if (request->Connection != nullptr) request->Connection->Request = nullptr;
    if (ws->ActiveRequestCount.load() > 0) ws->ActiveRequestCount--;
    TnxKovaClearPool(ws->MemoryRoot, group, kLabel, __LINE__);
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
    OSCloseSocketNow(connection);
    if (tls != nullptr) SSL_free(tls);
    return 0;
  }
  request->Thread = thread;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return result;
}

namespace {

// Binds the chosen port again through the configure step; the new socket or -1.
int Rebind(WorkingSet *ws) {
  unsigned configure = CONFIGURE_BIND | CONFIGURE_NO_RELOAD;
  if (ws->Flags.load() & WS_NOT_LISTENING) configure |= CONFIGURE_REBIND_ONLY;
  TnxKovaConfigureHTTPServer(ws, configure, 0);
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  const int listening = ws->Socket;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return listening;
}

}  // namespace

void KOVAConnection(void *argument) {
  auto *ws = static_cast<WorkingSet *>(argument);
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  int listening = ws->Socket;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  OSSignalSemaphoreEvent(ws->StartedEvent, kLabel, __LINE__);

  // A rebind that failed leaves the reconfiguring bit set: the listener tries again
  // once a second, so a live instance is not left without a port.
  while ((listening != -1 || (ws->Flags.load() & WS_RECONFIGURING)) && !(ws->Flags.load() & WS_STOP)) {
    if (listening == -1) {
      TnxKovaPortSleep(1000);
      if (ws->Flags.load() & WS_STOP) break;
      listening = Rebind(ws);
      continue;
    }
    sockaddr_in peer{};
    int peerLength = sizeof peer;
    const int connection = OSAccept(listening, reinterpret_cast<sockaddr *>(&peer), &peerLength);
    const int systemError = errno;
    if (ws->Flags.load() & WS_STOP) {
      if (connection != -1) OSCloseSocketNow(connection);
      break;
    }
    if (connection == -1) {
      if (PassFailedAccept(kName, listening, systemError)) continue;
      OSCriticalSection(CS_SERVER, kLabel, __LINE__);
      if (ws->Socket == listening) ws->Socket = -1;
      OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
      OSCloseSocketNow(listening);
      listening = -1;
      const uint32_t port = ws->Port.load();
      const uint32_t flags = ws->Flags.load();
      if (!(flags & WS_STOP) && ((port & (PORT_REBIND | PORT_RESELECT)) || (flags & WS_RECONFIGURING))) {
        DebugOutput("%s[%dw]: reconfiguring\n", kName, listening);
        WaitTillNetworkUp(ws);
        listening = Rebind(ws);
        continue;
      }
      DebugOutput("%s[%dw]: not reconfiguring\n", kName, listening);
      break;
    }
    if (RefuseUnderMemoryPressure(ws, kName, listening, connection)) continue;
    if (StartRequest(ws, connection, peer, nullptr) != 0) break;
  }

  DebugOutput("%s[%dw]: shutdown\n", kName, listening);
  if (listening != -1) {
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    if (ws->Socket == listening) ws->Socket = -1;
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
    OSCloseSocketNow(listening);
  }
  // Once the thread word is clear, shutdown may free the record at any moment: the
  // event is taken out of it first.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  TnxKovaUpdateConfiguration(ws, 0);
  OSSemaphoreEvent *ended = ws->ListenerEndedEvent;
  ws->ListenerThread = 0;
  OSSignalSemaphoreEvent(ended, kLabel, __LINE__);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  OSEndThread(kName);
}

void TnxKovaPlainListener(void *ws) { KOVAConnection(ws); }
