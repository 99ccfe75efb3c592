// Socket probes of the port code: is a port bound, does something listen on it, can
// the TLS port be taken.
#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/foundation.h"
#include "server/listener.h"
#include "server/working_set.h"

namespace {

// Answers questions about ports by trying them on a short-lived socket that is closed before the
// function returns, so nothing stays reserved and an answer can be outdated at once. A bind shows
// whether a port can be taken, a connect whether something listens on it, and the mere creation of
// a socket serves as the sign that the network is up.
constexpr int kListenTimeout = 2000;

bool HasAddressOverride(const WorkingSet *ws) {
  return ws->Parameters != nullptr && (ws->Parameters->Flags & 0x40) != 0 && ws->Parameters->HostAddressOverride[0];
}

void SetReuse(int s) {
  const int reuse = 1;
  OSSetSocketOptions(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&reuse), sizeof reuse);
}

}  // namespace

int TnxKovaIsPortBound(int port, WorkingSet *ws) {
  const int s = OSSocket(AF_INET, SOCK_STREAM, 0);
  // Without a socket the answer is the same 0 as for a free port.
  if (s == -1) return 0;
  // As the listeners bind: a port left in TIME_WAIT is free, a live listener is not.
  SetReuse(s);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = OSHtons(static_cast<uint16_t>(port));
  where.sin_addr.s_addr = (ws != nullptr && HasAddressOverride(ws)) ? ws->HostNetIp : OSHtonl(INADDR_ANY);
  int result = OSBind(s, reinterpret_cast<const sockaddr *>(&where), sizeof where);
  if (result != 0) result = LogSocketError("bind");
  OSCloseSocketNow(s);
  return result;
}

bool AreWeListening(int port, WorkingSet *ws) {
  if (ws == nullptr || ws->Parameters == nullptr) return false;
  const int s = OSSocket(AF_INET, SOCK_STREAM, 0);
  if (s == -1) return false;
  // A listener bound only to the override address is not reached over loopback, so the connect
  // goes to that address when there is one.
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = OSHtons(static_cast<uint16_t>(port));
  where.sin_addr.s_addr = HasAddressOverride(ws) ? ws->HostNetIp : OSHtonl(INADDR_LOOPBACK);
  // Bounded: a full backlog leaves the connect pending, which counts as listening.
  const int code = OSConnectWithin(s, reinterpret_cast<const sockaddr *>(&where), sizeof where, kListenTimeout);
  OSCloseSocketNow(s);
  return code == 0 || code == 10060 || code == 10048;
}

int TestSSLPort() {
  const int s = OSSocket(AF_INET, SOCK_STREAM, 0);
  if (s == -1) {
    DebugOutput("SSL Server 'socket()' call failed at init\n");
    return 1;
  }
  SetReuse(s);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = OSHtons(static_cast<uint16_t>(kSslPort));
  where.sin_addr.s_addr = OSHtonl(INADDR_ANY);
  bool bound = false;
  // A second of sleep follows each failed bind, the third included, so a port that stays taken
  // costs about three seconds.
  for (int attempt = 1; attempt <= 3 && !bound; ++attempt) {
    bound = OSBind(s, reinterpret_cast<const sockaddr *>(&where), sizeof where) == 0;
    if (!bound) {
      DebugOutput("Bind of the SSL Port failed, retry # %d\n", attempt);
      OSSleep(1000);
    }
  }
  int result = 1;
  if (!bound) {
    DebugOutput("SSL Server Initialization Error, unable to Bind the SSL port to socket\n");
    result = 0;
  } else if (OSListen(s, OS_LISTEN_BACKLOG) != 0) {
    DebugOutput("SSL Server Initialization Error, the Socket 'listen()' call failed\n");
    result = 0;
  }
  OSCloseSocketNow(s);
  return result;
}

void WaitTillNetworkUp(WorkingSet *ws) {
  for (;;) {
    const int s = OSSocket(AF_INET, SOCK_STREAM, 0);
    if (s != -1) {
      OSCloseSocketNow(s);
      return;
    }
    // Tested only after a failed attempt: a null ws gets a single attempt, and a shutdown ends the
    // wait after the current sleep. A return is therefore no proof that sockets work.
    if (ws == nullptr || (ws->Flags.load() & WS_SHUT_DOWN)) return;
    OSSleep(1000);
  }
}
