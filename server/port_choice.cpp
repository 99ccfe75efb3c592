// The choice of the instance's port, the bind of its listening socket, and the port
// word's setters.
#include "server/port_choice.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "foundation/foundation.h"
#include "server/listener.h"
#include "server/working_set.h"

namespace {

// Finds a port for the instance and opens its listening socket there. ConnectPort loops under
// CS_SERVER: ChooseServerPort writes a candidate into the port word, BindPort tries it, and a port
// in use leads to the next candidate or, if PORT_MAIN_ANSWERED was set, to timed retries. The
// number shares one atomic word with flag bits; PORT_REBIND and PORT_RESELECT steer the next
// choice and are wiped when ChooseServerPort acts on them.
constexpr const char kLabel[] = "server";
constexpr int kAddressInUse = 10048;
constexpr int kTries = 8;
constexpr int kSamePortTries = 5;
constexpr unsigned kRetrySleep = 1000;

void RealSleeper(unsigned milliseconds) { OSSleep(milliseconds); }
std::atomic<PortSleeper> g_sleeper{RealSleeper};

bool InRange(int port, int low, int high) { return port >= low && port <= high; }

int BindPort(int s, uint32_t address, int port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = OSHtons(static_cast<uint16_t>(port));
  where.sin_addr.s_addr = address;
  if (OSBind(s, reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0) return LogSocketError("bind");
  return 0;
}

int NewSocket() {
  const int s = OSSocket(AF_INET, SOCK_STREAM, 0);
  if (s == -1) return -1;
  // As the probes bind: a port left in TIME_WAIT is free, a live listener is not.
  const int reuse = 1;
  OSSetSocketOptions(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  return s;
}

}  // namespace

void TnxKovaSetPortSleeper(PortSleeper sleeper) { g_sleeper = sleeper ? sleeper : RealSleeper; }
void TnxKovaPortSleep(unsigned milliseconds) { g_sleeper.load()(milliseconds); }

void TnxKovaSetPortNumber(WorkingSet *ws, int port) {
  uint32_t word = ws->Port.load();
  // A failed exchange reloads word, so the new value is built again from the current one and a bit
  // changed meanwhile by another thread is not lost.
  while (!ws->Port.compare_exchange_weak(word, (word & ~PORT_NUMBER_MASK) | (uint32_t(port) & PORT_NUMBER_MASK))) {
  }
}

void TnxKovaChangePortBits(WorkingSet *ws, uint32_t set, uint32_t clear) {
  uint32_t word = ws->Port.load();
  // Clearing comes first, so a bit named in both set and clear ends up set.
  while (!ws->Port.compare_exchange_weak(word, (word & ~clear) | set)) {
  }
}

int TnxKovaHostInetPortNumber(const char *text) {
  if (text == nullptr || *text == '\0') return 0;
  long value = 0;
  for (const char *c = text; *c; ++c) {
    // At most five characters are accepted, leading zeros included, so value stays below 100000
    // and cannot overflow: "65535" passes, "65536" fails the range test below, and a sixth
    // character gives 0.
    if (*c < '0' || *c > '9' || c - text >= 5) return 0;
    value = value * 10 + (*c - '0');
  }
  return value >= 1 && value <= 65535 ? int(value) : 0;
}

int ChooseServerPort(WorkingSet *ws) {
  StartupParameters *p = ws->Parameters;
  int old = -1;
  if (ws->Port.load() & PORT_RESELECT) {
    old = WorkingSetPort(ws);
    // Port and flags are both forgotten, so the choice starts over; old is kept to answer 0 if it
    // lands on the same port again.
    ws->Port = 0;
  }
  const uint32_t word = ws->Port.load();
  const bool standalone = (p->Flags & StartupStandalone) != 0;
  if (standalone) {
    p->PreferredPort = 0;
    p->PortRangeLow = uint16_t(ws->StandalonePortLow);
    p->PortRangeHigh = uint16_t(ws->StandalonePortHigh);
  } else {
    // The defaults apply as a group: one value that is not 0 keeps all three as given.
    if (p->PreferredPort == 0 && p->PortRangeLow == 0 && p->PortRangeHigh == 0) {
      p->PreferredPort = uint16_t(ws->WBEMPort);
      p->PortRangeLow = uint16_t(ws->AgentPortLow);
      p->PortRangeHigh = uint16_t(ws->AgentPortHigh);
    }
    if (word == 0 && (p->Flags & StartupMainPortFirst)) p->PreferredPort = uint16_t(ws->WBEMPort);
  }
  const int pref = p->PreferredPort, low = p->PortRangeLow, high = p->PortRangeHigh;
  int candidate = pref != 0 ? pref : low;
  const int last = high != 0 ? high : candidate;
  const int current = int(word & PORT_NUMBER_MASK);

  // The rebind bit holds the port for one call only, since the assignment stores a bare number and
  // so drops the bit.
  if (word & PORT_REBIND) {
    // A port outside the choice is dropped for a fresh choice rather than port 0,
    // which would let the kernel pick any port.
    ws->Port = uint32_t(current != pref && !InRange(current, low, high) ? candidate : current);
    return 1;
  }
  // With a preferred port of 80 and the range 100-102, successive calls give 80, 100, 101 and 102;
  // then 103 exceeds last, and the answer is 0 with the word untouched.
  if (current != 0) candidate = current == pref ? low : current + 1;
  if (candidate == 0 || (candidate != pref && candidate > last) || candidate == current) return 0;
  TnxKovaSetPortNumber(ws, candidate);
  return candidate == old ? 0 : 1;
}

int ConnectPort(WorkingSet *ws) {
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  int s = NewSocket();
  if (s == -1) {
    const int error = LogSocketError("socket");
    ws->Socket = -1;
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
    return error;
  }
  const StartupParameters *p = ws->Parameters;
  const uint32_t address =
      (p->Flags & StartupAddressOverride) && p->HostAddressOverride[0] ? ws->HostNetIp : OSHtonl(INADDR_ANY);
  // Read before the next line clears it, so the bit governs this call alone. Left set, it would
  // also keep the word from being 0 in ChooseServerPort.
  const bool retry = (ws->Port.load() & PORT_MAIN_ANSWERED) != 0;
  TnxKovaChangePortBits(ws, 0, PORT_MAIN_ANSWERED);

  int result = 0;
  int tries = 0;
  bool choose = true;
  for (;;) {
    if (choose) {
      // With retry there are up to eight binds: tries 0 to 4 go through ChooseServerPort, which
      // the rebind bit keeps on its port from the second bind on, and tries 5 to 7 look for a free
      // agent port.
      if (tries < kSamePortTries) {
        ChooseServerPort(ws);
      } else {
        for (int port = ws->AgentPortLow; port < ws->AgentPortHigh; ++port) {
          if (TnxKovaIsPortBound(port, ws) == 0) {
            TnxKovaSetPortNumber(ws, port);
            break;
          }
        }
      }
    }
    choose = true;
    const int port = WorkingSetPort(ws);
    result = BindPort(s, address, port);
    if (result == 0) {
      if (OSListen(s, OS_LISTEN_BACKLOG) == 0) {
        if (DebugCategory(DEBUG_PORT)) DebugOutput("%s[%dw]: listening at %d\n", "ConnectPort", s, port);
        break;
      }
      result = LogSocketError("listen");
      // Another socket bound with SO_REUSEADDR holds the port: as in use at bind.
      if (result != kAddressInUse) break;
      OSCloseSocketNow(s);
      // The closed socket was already bound and could not be bound to another port, so the next
      // round needs a new one.
      s = NewSocket();
      if (s == -1) {
        result = LogSocketError("socket");
        break;
      }
    }
    if (result != kAddressInUse) break;
    if (!retry) {
      const int before = WorkingSetPort(ws);
      ChooseServerPort(ws);
      // An unchanged port means that no candidate is left. Otherwise the next port is already
      // chosen, and choose is cleared so that the top of the loop does not skip past it.
      if (WorkingSetPort(ws) == before) break;
      choose = false;
      continue;
    }
    if (++tries >= kTries) break;
    if (DebugCategory(DEBUG_PORT)) DebugOutput("%s[%dw]: retry %d of %d\n", "ConnectPort", port, tries, kTries);
    TnxKovaPortSleep(kRetrySleep);
    TnxKovaChangePortBits(ws, PORT_REBIND, 0);
  }
  // s is already -1 when the replacement socket could not be created; on every failure ws->Socket
  // ends up as -1.
  if (result != 0 && s != -1) {
    OSCloseSocketNow(s);
    s = -1;
  }
  ws->Socket = s;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return result;
}
