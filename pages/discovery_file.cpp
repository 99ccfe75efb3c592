// The discovery file's records and the in-memory discovery entries, read with the
// bounded reader.
#include "pages/discovery_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "foundation/byte_codec.h"
#include "foundation/os_shared_file.h"

namespace {

// Turns raw discovery records into DiscoveryRecord values. ReadDiscoveryFile supplies a file's
// bytes and DiscoveryRecordOf lays out one in-memory entry like a file record; both go through
// ParseDiscoveryRecords, so the field offsets stand in one place.
constexpr size_t kTextBytes = 64;
constexpr size_t kFileLimit = 64u << 20;  // far beyond any discovery table

std::string FixedText(const uint8_t *field) {
  return std::string(reinterpret_cast<const char *>(field), strnlen(reinterpret_cast<const char *>(field), kTextBytes));
}

}  // namespace

std::vector<DiscoveryRecord> ParseDiscoveryRecords(std::span<const uint8_t> data) {
  std::vector<DiscoveryRecord> records;
  kova::ByteReader reader(data);
  while (reader.Left() >= kDiscoveryFileRecordSize) {
    std::span<const uint8_t> bytes;
    reader.Bytes(kDiscoveryFileRecordSize, bytes);
    const uint8_t *p = bytes.data();
    DiscoveryRecord record;
    record.Address = kova::LoadU32(p);
    record.Type = kova::LoadU32(p + 4);
    record.Update = kova::LoadU32(p + 8);
    record.Interval = kova::LoadU32(p + 12);
    record.Id = FixedText(p + 16);
    record.Name = FixedText(p + 80);
    // Offsets count from the address, four bytes ahead of the entry: Broadcast is at 212 in
    // DiscoveryEntry and so at 216 here. The manager fields, bytes 144 to 215, are passed over.
    record.Broadcast = kova::LoadU32(p + 216);
    record.Check = kova::LoadU32(p + 220);
    record.Threshold = p[224];
    record.State = p[225];
    records.push_back(std::move(record));
  }
  return records;
}

DiscoveryRecord DiscoveryRecordOf(uint32_t address, const DiscoveryEntry &entry) {
  uint8_t bytes[kDiscoveryFileRecordSize];
  memcpy(bytes, &address, 4);
  memcpy(bytes + 4, &entry, sizeof entry);
  // The buffer holds exactly one record, so front always has an element.
  return ParseDiscoveryRecords(bytes).front();
}

std::vector<DiscoveryRecord> ReadDiscoveryFile(const std::string &path) {
  const int fd = TnxKovaOpenSharedFileWithWait(path.c_str(), O_RDONLY | O_CLOEXEC, SH_DENYWR, 0, 3);
  if (fd < 0) return {};
  std::vector<uint8_t> data;
  uint8_t piece[8192];
  for (;;) {
    const ssize_t n = read(fd, piece, sizeof piece);
    if (n < 0) {
      // A read error discards everything, while the size limit below only stops reading and keeps
      // the records so far.
      data.clear();
      break;
    }
    if (n == 0) break;
    data.insert(data.end(), piece, piece + n);
    if (data.size() > kFileLimit) break;
  }
  close(fd);
  return ParseDiscoveryRecords(data);
}

int GetDiscoveryMasterCode(uint32_t type) {
  if ((type & 0x40000000u) != 0) return 2;
  // Must precede the test of bit 28 alone, which 0x30000000 would also pass; 0x20000000 alone
  // falls through to 3.
  if ((type & 0x30000000u) == 0x30000000u) return 1;
  if ((type & 0x10000000u) != 0) return 0;
  return 3;
}
