// The limits that bound one connection: how long it may stay silent, how long its head
// and body may take, how long a send may stall, how large head and body may be, and
// how many connections one remote address may hold open.
// A field of 0 stands for its default, so a zeroed WorkingSet carries the defaults.
#pragma once

#include <cstdint>
#include <limits>

struct ConnectionLimits {
  int32_t IdleTimeout;         // ms a plain connection may wait for its first byte
  int32_t RequestHeadTimeout;  // ms for handshake, request line and headers
  int32_t BodyStallTimeout;    // ms without a body byte
  int32_t SendStallTimeout;    // ms a send may go without progress
  uint32_t MaxRequestHead;     // bytes of request line and headers
  uint32_t MaxRequestBody;     // the largest Content-length taken
  int32_t ClientConnectTimeout;  // ms an outgoing client connect may take
  int32_t ClientReceiveTimeout;  // ms an outgoing client waits for each piece of data
  uint32_t MaxConnectionsPerAddress;  // open connections of one remote IPv4 address
};

constexpr int32_t kDefaultIdleTimeout = 10000;
constexpr int32_t kDefaultRequestHeadTimeout = 30000;
constexpr int32_t kDefaultBodyStallTimeout = 30000;
constexpr int32_t kDefaultSendStallTimeout = 60000;
constexpr uint32_t kDefaultMaxRequestHead = 65536;
constexpr uint32_t kDefaultMaxRequestBody = 64u * 1024 * 1024;
constexpr int32_t kDefaultClientConnectTimeout = 30000;
constexpr int32_t kDefaultClientReceiveTimeout = 120000;
constexpr uint32_t kDefaultMaxConnectionsPerAddress = 16;

// The limits in force: each 0 (or negative) field replaced by its default.
inline ConnectionLimits EffectiveLimits(const ConnectionLimits &set) {
  ConnectionLimits l = set;
  if (l.IdleTimeout <= 0) l.IdleTimeout = kDefaultIdleTimeout;
  if (l.RequestHeadTimeout <= 0) l.RequestHeadTimeout = kDefaultRequestHeadTimeout;
  if (l.BodyStallTimeout <= 0) l.BodyStallTimeout = kDefaultBodyStallTimeout;
  if (l.SendStallTimeout <= 0) l.SendStallTimeout = kDefaultSendStallTimeout;
  if (l.MaxRequestHead == 0) l.MaxRequestHead = kDefaultMaxRequestHead;
  if (l.MaxRequestBody == 0) l.MaxRequestBody = kDefaultMaxRequestBody;
  if (l.ClientConnectTimeout <= 0) l.ClientConnectTimeout = kDefaultClientConnectTimeout;
  if (l.ClientReceiveTimeout <= 0) l.ClientReceiveTimeout = kDefaultClientReceiveTimeout;
  if (l.MaxConnectionsPerAddress == 0) l.MaxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
  // Body and head lengths are kept in 32-bit signed fields: a larger setting must not
  // let a length wrap to a negative one.
  constexpr uint32_t kLargest = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  if (l.MaxRequestBody > kLargest) l.MaxRequestBody = kLargest;
  if (l.MaxRequestHead > kLargest) l.MaxRequestHead = kLargest;
  return l;
}

struct WorkingSet;
// Takes the limits of ws (under CS_SERVER, where they are changed) for the calling
// thread's connection; later reads on this thread see this copy.
void TnxKovaTakeConnectionLimits(const WorkingSet *ws);
// Drops the calling thread's copy (a thread used again for another connection).
void TnxKovaForgetConnectionLimits();
// The limits for a connection of ws: the calling thread's copy when it took one for
// ws, else the instance's current ones.
ConnectionLimits TnxKovaConnectionLimits(const WorkingSet *ws);
