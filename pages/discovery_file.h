// The discovery record: one device seen on a subnet, as the discovery tables hold it in
// memory and as "DISCOVER.DAT" stores it after its 32-bit IPv4 address.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct DiscoveryEntry {
  uint32_t Type;  // low byte 1 short, 2 full announcement; bits 8-15 group; master bits
  uint32_t Update;
  uint32_t Interval;
  char Id[64];
  char Name[64];
  char ManagerName[64];
  uint32_t ManagerAddress;  // IPv4, network order
  uint32_t ManagerPort;     // low 16 bits
  uint32_t Broadcast;
  uint32_t Check;
  uint8_t Threshold;
  uint8_t State;  // 0 unknown, 1 online, 3 offline
};
#pragma pack(pop)

static_assert(sizeof(DiscoveryEntry) == 222, "DiscoveryEntry is stored as is");
static_assert(offsetof(DiscoveryEntry, Name) == 76, "DiscoveryEntry layout");
static_assert(offsetof(DiscoveryEntry, ManagerAddress) == 204, "DiscoveryEntry layout");
static_assert(offsetof(DiscoveryEntry, Broadcast) == 212, "DiscoveryEntry layout");
static_assert(offsetof(DiscoveryEntry, Threshold) == 220, "DiscoveryEntry layout");
static_assert(offsetof(DiscoveryEntry, State) == 221, "DiscoveryEntry layout");

// A record of "DISCOVER.DAT": the device's IPv4 address, then its DiscoveryEntry.
constexpr size_t kDiscoveryFileRecordSize = 4 + sizeof(DiscoveryEntry);
static_assert(kDiscoveryFileRecordSize == 226, "DISCOVER.DAT record size");
