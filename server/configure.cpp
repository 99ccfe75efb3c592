// The configure step of an instance, in the form it has until port coordination
// between instances lands: it binds and listens on the first free port of the
// instance's choice, and calls the option, ini, ACL, agent-configuration and
// scheduler steps through their hooks.
#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/foundation.h"
#include "server/lifecycle.h"
#include "server/listener.h"
#include "server/server_hooks.h"
#include "server/working_set.h"

namespace {

// 0 and the listening socket, or the socket error of the failed call.
int BindAndListen(uint32_t address, int port, int *socket_out) {
  const int s = OSSocket(AF_INET, SOCK_STREAM, 0);
  if (s == -1) return LogSocketError("socket");
  const int reuse = 1;
  OSSetSocketOptions(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = OSHtons(static_cast<uint16_t>(port));
  where.sin_addr.s_addr = address;
  if (OSBind(s, reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0) {
    const int error = LogSocketError("bind");
    OSCloseSocket(s);
    return error;
  }
  if (OSListen(s, OS_LISTEN_BACKLOG) != 0) {
    const int error = LogSocketError("listen");
    OSCloseSocket(s);
    return error;
  }
  *socket_out = s;
  return 0;
}

// Tries the rebind port, the preferred port, then the range; the last bind error when
// none is free.
int ChoosePort(WorkingSet *ws, unsigned flags) {
  const StartupParameters *p = ws->Parameters;
  const bool standalone = (p->Flags & StartupStandalone) != 0;
  const uint32_t address = (p->Flags & StartupAddressOverride) && p->HostAddressOverride[0] ? ws->HostNetIp
                                                                                            : OSHtonl(INADDR_ANY);
  const int low = standalone ? ws->StandalonePortLow : p->PortRangeLow;
  const int high = standalone ? ws->StandalonePortHigh : p->PortRangeHigh;
  const int current = WorkingSetPort(ws);

  int error = 10048;
  auto attempt = [&](int port) {
    if (port <= 0 || port > 65535) return false;
    int s = -1;
    error = BindAndListen(address, port, &s);
    if (error != 0) return false;
    OSCriticalSection(CS_SERVER, "server", __LINE__);
    ws->Socket = s;
    ws->Port = static_cast<uint32_t>(port);
    OSEndCriticalSection(CS_SERVER, "server", __LINE__);
    return true;
  };
  if ((flags & CONFIGURE_REBIND) && current != 0 && attempt(current)) return 0;
  // A stand-alone agent never takes the main port by default.
  if (!(standalone && p->PreferredPort == ws->WBEMPort) && attempt(p->PreferredPort)) return 0;
  for (int port = low; port <= high && low > 0; ++port)
    if (port != p->PreferredPort && attempt(port)) return 0;
  return error;
}

}  // namespace

int TnxKovaConfigureHTTPServer(WorkingSet *ws, unsigned flags, int result) {
  if (result != 0 || !ws) return result;
  OSCriticalSection(CS_LISTENER, "server", __LINE__);
  if (flags & CONFIGURE_FIRST) {
    TnxKovaServerHooks.ResetUserOptions(ws);
    TnxKovaServerHooks.LoadIniFiles(ws);
    TnxKovaServerHooks.SaveIniFiles(ws);
    TnxKovaServerHooks.ReadAclFile(ws);
  }
  if (flags & (CONFIGURE_BIND | CONFIGURE_REBIND)) result = ChoosePort(ws, flags);
  if (result == 0) TnxKovaServerHooks.BuildAgentConfiguration(ws);
  if (result == 0 && (flags & CONFIGURE_THREADS)) result = TnxKovaServerHooks.StartScheduler(ws);
  if (result == 0 && (flags & CONFIGURE_THREADS)) result = StartSSLServerListener(ws);
  OSCriticalSection(CS_SERVER, "server", __LINE__);
  ws->Flags &= ~(WS_NOT_LISTENING | WS_RECONFIGURING);
  OSEndCriticalSection(CS_SERVER, "server", __LINE__);
  OSEndCriticalSection(CS_LISTENER, "server", __LINE__);
  return result;
}
