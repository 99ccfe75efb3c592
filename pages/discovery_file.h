// The discovery record: one device seen on a subnet, as the discovery tables hold it in
// memory and as "DISCOVER.DAT" stores it after its 32-bit IPv4 address; and the reader
// of that file, which other software writes and this system only reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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

// The discovery table of one address: a slot per last octet of a device's IPv4
// address, and the 256-bit map of the slots in use. WorkingSet::DiscoveryTables holds
// one per host address.
struct DiscoveryTable {
  DiscoveryEntry Slots[256];
  uint8_t Map[32];
};

// One record as the discovery objects show it: texts cut at their first NUL or their
// 64 bytes.
struct DiscoveryRecord {
  uint32_t Address;  // as stored
  uint32_t Type;
  uint32_t Update;
  uint32_t Interval;
  std::string Id;
  std::string Name;
  uint32_t Broadcast;
  uint32_t Check;
  uint8_t Threshold;
  uint8_t State;
};

// The whole records of data; a short tail is ignored.
std::vector<DiscoveryRecord> ParseDiscoveryRecords(std::span<const uint8_t> data);
// The same fields of an in-memory entry of address.
DiscoveryRecord DiscoveryRecordOf(uint32_t address, const DiscoveryEntry &entry);
// The records of the file at path, opened read-only under a shared lock (waiting up to
// 3 s) and never created; none when it cannot be opened or read.
std::vector<DiscoveryRecord> ReadDiscoveryFile(const std::string &path);
// 2 when bit 30 is set, else 1 when bits 28 and 29 are, else 0 when bit 28 is, else 3.
int GetDiscoveryMasterCode(uint32_t type);
