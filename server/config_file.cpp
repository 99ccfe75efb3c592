// The shared configuration file "TNXKOVD.CFG": field-by-field serialisers of its
// header and records, the bounded reader, the composer of a write, and the passes
// that read and rewrite it under CS_CONFIG and the file's exclusive lock.
#include "server/config_file.h"

#include <strings.h>

#include <cstring>

#include "foundation/byte_codec.h"
#include "foundation/debug.h"

using kova::ByteWriter;
using kova::CopyFixedText;
using kova::LoadU32;
using kova::StoreU32;

void EncodeKOVDHeader(const KOVDHeader &header, std::vector<uint8_t> &out) {
  ByteWriter w(out);
  w.U32(header.Size);
  w.FixedText(header.ComputerName, 64);
  w.FixedText(header.DeviceId, 64);
  w.U32(header.LastUser);
  w.U32(header.Time);
  w.U32(header.InstallationId);
}

void EncodeKOVARecord(const KOVARecord &record, std::vector<uint8_t> &out) {
  ByteWriter w(out);
  w.U32(record.Size);
  w.FixedText(record.Name, 260);
  w.U32(record.InstanceNumber);
  w.U32(record.Port);
  w.U32(record.Time);
  w.U32(record.Stamp);
  w.U32(record.MajorVersion);
  w.U32(record.MinorVersion);
  w.U32(record.BuildVersion);
  w.U32(record.FinalRelease);
  w.FixedText(record.RecordText, 17);
  w.Zeros(kKOVARecordBytes - KOVAR_RESERVED);
}

ConfigurationView ParseConfiguration(std::span<const uint8_t> data) {
  ConfigurationView view;
  if (data.size() < kKOVDHeaderBytes) return view;
  const uint8_t *p = data.data();
  uint32_t header_size = LoadU32(p + KOVD_SIZE);
  if (header_size < kKOVDHeaderBytes || header_size > data.size()) return view;
  view.HasHeader = true;
  view.Header.Size = header_size;
  CopyFixedText(p + KOVD_COMPUTER_NAME, 64, view.Header.ComputerName, sizeof view.Header.ComputerName);
  CopyFixedText(p + KOVD_DEVICE_ID, 64, view.Header.DeviceId, sizeof view.Header.DeviceId);
  view.Header.LastUser = LoadU32(p + KOVD_LAST_USER);
  view.Header.Time = LoadU32(p + KOVD_TIME);
  view.Header.InstallationId = LoadU32(p + KOVD_INSTALLATION_ID);

  size_t offset = header_size;
  while (data.size() - offset >= kKOVARecordMinimum) {
    uint32_t size = LoadU32(p + offset + KOVAR_SIZE);
    if (size < kKOVARecordMinimum || size > data.size() - offset) break;
    ConfigurationRecordView record;
    record.Offset = offset;
    record.Size = size;
    CopyFixedText(p + offset + KOVAR_NAME, 260, record.Name, sizeof record.Name);
    record.InstanceNumber = LoadU32(p + offset + KOVAR_INSTANCE_NUMBER);
    record.Port = LoadU32(p + offset + KOVAR_PORT);
    view.Records.push_back(record);
    offset += size;
  }
  return view;
}

std::vector<uint8_t> ComposeConfiguration(std::span<const uint8_t> data, const ConfigurationView &view,
                                          const ConfigurationCompose &compose, int &counted) {
  std::vector<uint8_t> out;
  counted = 0;

  // The header: the instance's identity over the fields; a longer header keeps the
  // bytes behind them.
  KOVDHeader header = compose.Header;
  header.Size = view.HasHeader ? view.Header.Size : uint32_t(kKOVDHeaderBytes);
  EncodeKOVDHeader(header, out);
  if (view.HasHeader && header.Size > kKOVDHeaderBytes)
    out.insert(out.end(), data.begin() + kKOVDHeaderBytes, data.begin() + header.Size);

  std::vector<ConfigurationRecordView> records = view.Records;
  if (!view.HasHeader) {
    ConfigurationRecordView fresh;
    CopyFixedText(reinterpret_cast<const uint8_t *>(compose.FreshRecordName),
                  strnlen(compose.FreshRecordName, sizeof fresh.Name), fresh.Name, sizeof fresh.Name);
    fresh.InstanceNumber = compose.FreshInstanceNumber;
    records.assign(1, fresh);
  }

  for (const ConfigurationRecordView &record : records) {
    if (strcmp(record.Name, kDeleteRecordName) == 0) {
      if (compose.Withdraw) compose.Withdraw(record.InstanceNumber);
      continue;
    }
    if (strcmp(record.Name, compose.OwnName) == 0) continue;
    if (!compose.ExtensionFileExists || !compose.ExtensionFileExists(record.InstanceNumber)) {
      if (DebugCategory(DEBUG_CONFIGURATION))
        DebugOutput("TnxKovaWriteConfiguration: no extension file of %08X, record '%s' dropped\n",
                    record.InstanceNumber, record.Name);
      continue;
    }
    size_t at = out.size();
    out.insert(out.end(), data.begin() + record.Offset, data.begin() + record.Offset + record.Size);
    if (record.Port == compose.OwnPort) StoreU32(out.data() + at + KOVAR_PORT, 0);
    ++counted;
  }

  if (compose.WriteOwnRecord) {
    EncodeKOVARecord(compose.OwnRecord, out);
    ++counted;
  }
  return out;
}
