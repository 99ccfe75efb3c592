// Outgoing TCP: dotted texts read strictly, names through the resolver seam, and the
// connect within a limit.
#include "foundation/os_client_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>

#include "foundation/os_deadline.h"
#include "foundation/os_socket.h"

namespace {

// An outgoing connection starts from an address in network order, which OSResolveHostAddress takes
// from a dotted text or, when the strict parser refuses that, from the installed resolver.
// OSConnectTcpWithin then makes the socket, sets its send limit and connects it within the given
// time. The resolver pointer is the only state kept between calls, and SystemResolver is both its
// first value and its fallback.
bool SystemResolver(const char *name, uint32_t *address) {
  hostent *entry = OSGetHostByName(name);
  if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr ||
      entry->h_addr_list[0] == nullptr)
    return false;
  memcpy(address, entry->h_addr_list[0], 4);
  return true;
}

std::atomic<OSHostResolver> g_resolver{SystemResolver};

}  // namespace

bool OSParseDottedAddress(const char *text, size_t length, uint32_t *address) {
  if (text == nullptr) return false;
  uint8_t bytes[4];
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= length || text[at] != '.') return false;
      ++at;
    }
    unsigned value = 0;
    size_t digits = 0;
    // Up to four digits are taken, so value stays at or below 9999 and cannot overflow, while a
    // fourth digit still fails the check below. "010" passes and reads as decimal 10.
    while (at < length && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    bytes[part] = static_cast<uint8_t>(value);
  }
  if (at != length) return false;
  if (address != nullptr) memcpy(address, bytes, 4);
  return true;
}

// NULL is turned into SystemResolver here, so g_resolver never holds a null pointer and
// OSResolveHostAddress can call it unchecked.
void OSSetHostResolver(OSHostResolver resolver) { g_resolver.store(resolver != nullptr ? resolver : SystemResolver); }

bool OSResolveHostAddress(const char *name, uint32_t *address) {
  if (name == nullptr || name[0] == '\0') return false;
  if (OSParseDottedAddress(name, strlen(name), address)) return true;
  return g_resolver.load()(name, address);
}

int OSConnectTcpWithin(uint32_t address, uint16_t port, int milliseconds, int sendStall, int *error) {
  *error = 0;
  const int s = OSSocket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    *error = LogSocketError("socket");
    return -1;
  }
  if (sendStall > 0) {
    // The limit is split into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec 500000.
    timeval limit{};
    limit.tv_sec = sendStall / 1000;
    limit.tv_usec = (sendStall % 1000) * 1000;
    OSSetSocketOptions(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = address;
  target.sin_port = htons(port);
  const int code = OSConnectWithin(s, reinterpret_cast<const sockaddr *>(&target), sizeof target, milliseconds);
  if (code != 0) {
    // OSConnectWithin returns its error code, so the code is made the last socket error before
    // logging.
    OSSetLastSocketError(code);
    *error = LogSocketError("connect");
    OSCloseSocketNow(s);
    return -1;
  }
  return s;
}
