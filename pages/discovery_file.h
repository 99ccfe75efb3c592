// The discovery file "<base>/DISCOVER.DAT" that other software writes: records of 226
// bytes, little-endian, read whole and never written; and the in-memory discovery
// entry that shares bytes 4 to 225 of a record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr size_t kDiscoveryRecordBytes = 226;
constexpr int kDiscoverySlotsPerAddress = 256;

#pragma pack(push, 1)
// Bytes 4 to 225 of a record; the in-memory tables hold 256 of them per host address
// (the slot number is the address's last octet).
struct DiscoveryEntry {
  uint32_t Type;  // bits 28 to 30 give the master value; 0 marks a free slot
  uint32_t Update;
  uint32_t Interval;
  char Id[64];
  char Name[64];
  char ServerName[64];
  uint32_t ServerAddress;
  uint32_t ServerPort;
  uint32_t Broadcast;
  uint32_t Check;
  uint8_t Threshold;
  uint8_t State;
};
#pragma pack(pop)
static_assert(sizeof(DiscoveryEntry) == 222, "a record less its address");

// One record as read: texts cut at their first NUL or their 64 bytes.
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
// The same fields of an in-memory entry.
DiscoveryRecord DiscoveryRecordOf(uint32_t address, const DiscoveryEntry &entry);
// The records of the file at path, opened read-only under a shared lock (waiting up to
// 3 s); none when it cannot be opened or read.
std::vector<DiscoveryRecord> ReadDiscoveryFile(const std::string &path);
// 2 when bit 30 is set, else 1 when bits 28 and 29 are, else 0 when bit 28 is, else 3.
int GetDiscoveryMasterCode(uint32_t type);
