// The TLS listener "KOVASSLServerListener" of the main-port instance, and its start and
// stop.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include <openssl/ssl.h>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/lifecycle.h"
#include "server/listener.h"
#include "server/listener_internal.h"
#include "server/option_values.h"
#include "server/tls_server.h"
#include "server/working_set.h"

namespace {

constexpr const char kLabel[] = "server";
constexpr const char kName[] = "KOVASSLServerListener";

// Set by StopSSLServerListener, read after each accept.
std::atomic<uint8_t> g_tlsStop{0};

int OpenTlsSocket(WorkingSet *ws) {
  const int s = OSSocket(AF_INET, SOCK_STREAM, 0);
  if (s == -1) return -1;
  const int reuse = 1;
  OSSetSocketOptions(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&reuse), sizeof reuse);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = OSHtons(static_cast<uint16_t>(kSslPort));
  where.sin_addr.s_addr = OSHtonl(INADDR_ANY);
  const int bound = OSBind(s, reinterpret_cast<const sockaddr *>(&where), sizeof where);
  // Published under CS_SERVER together with the look at the stop bit: a shutdown that
  // came first is seen here, one that comes later finds the socket to wake.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  ws->SSLSocket = s;
  ws->OrphanCountdown = 10;
  const bool stopping = (ws->Flags.load() & WS_STOP) != 0;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (stopping) return -2;
  if (bound != 0 || OSListen(s, OS_LISTEN_BACKLOG) != 0) {
    DebugEventLog(EVENT_SECURITY_ERROR, 1, "SSL Server thread unable to accept requests for the SSL socket.\n");
    DebugOutput("Log message: SSL Server thread unable to accept requests for the SSL socket\n");
    return -2;
  }
  return s;
}

}  // namespace

void KOVASSLServerListener(void *argument) {
  auto *ws = static_cast<WorkingSet *>(argument);
  g_tlsStop = 0;
  int listening = OpenTlsSocket(ws);
  if (listening == -2) {
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    listening = ws->SSLSocket;
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
    goto end;
  }

  while (listening != -1) {
    sockaddr_in peer{};
    int peerLength = sizeof peer;
    const int connection = OSAccept(listening, reinterpret_cast<sockaddr *>(&peer), &peerLength);
    const int systemError = errno;
    if (g_tlsStop.load() || (ws->Flags.load() & WS_STOP)) {
      if (connection != -1) OSCloseSocketNow(connection);
      break;
    }
    if (connection == -1) {
      if (PassFailedAccept(kName, listening, systemError)) continue;
      if (ws->Flags.load() & WS_RECONFIGURING) {
        DebugOutput("%s[%dw]: reconfiguring\n", kName, listening);
        OSCriticalSection(CS_SERVER, kLabel, __LINE__);
        if (ws->SSLSocket == listening) ws->SSLSocket = -1;
        OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
        OSCloseSocketNow(listening);
        WaitTillNetworkUp(ws);
        listening = OpenTlsSocket(ws);
        if (listening == -2) {
          listening = ws->SSLSocket;
          break;
        }
        continue;
      }
      DebugOutput("%s[%dw]: not reconfiguring\n", kName, listening);
      break;
    }
    SSL *tls = ws->ServerSSLContext != nullptr ? SSL_new(ws->ServerSSLContext) : nullptr;
    if (tls == nullptr) {
      OSCloseSocketNow(connection);
      DebugEventLog(EVENT_SECURITY_ERROR, 1, "Insufficient memory to allocate structure needed for SSL Server Session.\n");
      DebugOutput("Log message: Insufficient memory to allocate structure needed for SSL session\n");
      break;
    }
    if (RefuseUnderMemoryPressure(ws, kName, listening, connection)) {
      SSL_free(tls);
      continue;
    }
    if (StartRequest(ws, connection, peer, tls) != 0) break;
  }

end:
  // The word is cleared before the close, so nobody wakes a reused number.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (ws->SSLSocket == listening) ws->SSLSocket = -1;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (listening >= 0) OSCloseSocketNow(listening);
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (ws->ServerSSLContext != nullptr) {
    // Live connections keep their own reference to the context.
    SSL_CTX_free(ws->ServerSSLContext);
    ws->ServerSSLContext = nullptr;
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  DebugOutput("%s[%dw]: shutdown\n", kName, listening);
  // Once the thread word is clear, shutdown may free the record at any moment: the
  // event is taken out of it first.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  OSSemaphoreEvent *ended = ws->ListenerEndedEvent;
  ws->SSLListenerThread = 0;
  OSSignalSemaphoreEvent(ended, kLabel, __LINE__);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  OSEndThread(kName);
}

int StartSSLServerListener(WorkingSet *ws) {
  if (ws == nullptr || !IsMainPort(ws)) return 0;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  const bool skip = ws->SSLListenerThread.load() != 0 || (ws->Flags.load() & OPTION_SSL_OFF);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (skip) return 0;
  if (TestSSLPort() != 1) {
    DebugEventLog(EVENT_SECURITY_ERROR, 1, "Unable to acquire the SSL port needed for SSL Server capabilities.\n");
    if (DebugCategory(DEBUG_SSL_SERVER)) {
      DebugOutput("Log Message: Unable to acquire the SSL port needed for SSL Server capabilities.\n");
    }
    return 0;
  }
  // The set-up may write the key files and takes CS_FORM, so it runs outside CS_SERVER.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  const bool haveContext = ws->ServerSSLContext != nullptr;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (!haveContext && InitializeServerSSLContext(ws) == 0) {
    DebugEventLog(EVENT_SECURITY_ERROR, 1, "Unable to initialize SSL Server capabilities.\n");
    if (DebugCategory(DEBUG_SSL_SERVER)) DebugOutput("Log Message: Unable to initialize SSL Server capabilities.\n");
    return 0;
  }
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  const intptr_t thread = OSStartThread(kName, KOVASSLServerListener, static_cast<unsigned>(ws->IsapiStackSize), ws);
  if (thread != -1) ws->SSLListenerThread = thread;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return 0;
}

void StopSSLServerListener(WorkingSet *ws) {
  // A reconfiguration has moved the port word off the main port before the sockets
  // are torn down: the previous port tells that this instance held it.
  if (ws == nullptr || (!IsMainPort(ws) && ws->PreviousPort != ws->WBEMPort)) return;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  const int s = ws->SSLSocket;
  if (s != -1) {
    g_tlsStop = 1;
    // The listener owns the descriptor: it is only woken here, and closes it itself.
    OSAbortSocket(s);
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
}
