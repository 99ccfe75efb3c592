// The client side of TCP: a strict reader of dotted IPv4 addresses, the host-name
// look-up (with a seam, so that tests never ask a real resolver), and an outgoing
// connection made within a time limit.
#pragma once

#include <cstddef>
#include <cstdint>

// True when text[0..length) is exactly four decimal numbers 0..255 joined by dots
// (no sign, no blank, at most three digits each); *address is then in network order.
bool OSParseDottedAddress(const char *text, size_t length, uint32_t *address);

// A name look-up: true with the first IPv4 address (network order) of name.
typedef bool (*OSHostResolver)(const char *name, uint32_t *address);
// Installs a resolver; NULL restores the system one.
void OSSetHostResolver(OSHostResolver resolver);
// The address of a dotted text or, failing that, of a name look-up.
bool OSResolveHostAddress(const char *name, uint32_t *address);

// A TCP socket connected to address:port (network order address, host order port)
// within milliseconds, with sends bounded by sendStall ms (0: none) as a backstop.
// The socket, or -1 with *error set (10060 when the time ran out).
int OSConnectTcpWithin(uint32_t address, uint16_t port, int milliseconds, int sendStall, int *error);
