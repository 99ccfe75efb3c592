// Extension files "EX<instance>.CFG": the stored record with its arrays, the bounded
// reader, and saving, reloading and looking up an instance's file.
#include "server/extension_file.h"

#include <strings.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "foundation/byte_codec.h"
#include "foundation/debug.h"
#include "server/extension_registry.h"

using kova::ByteReader;
using kova::ByteWriter;
using kova::CopyFixedText;
using kova::LoadU32;

namespace {

// ---- Writing ----

void EncodeMessages(ByteWriter &w, DWORD count, const KOVAMessage *messages) {
  if (!messages) {
    w.Zeros(size_t(count) * kStoredMessageBytes);
    return;
  }
  for (DWORD i = 0; i < count; ++i) {
    const KOVAMessage &m = messages[i];
    w.U32(m.Size ? uint32_t(kStoredMessageBytes) : 0);
    w.U32(m.Language ? 1 : 0);
    w.U32(m.Content ? 1 : 0);
  }
  for (DWORD i = 0; i < count; ++i) {
    w.Text(messages[i].Language);
    w.Text(messages[i].Content);
  }
}

// Properties and status entries share one stored layout.
template <typename Entry, DWORD Entry::*First, DWORD Entry::*Second>
void EncodeEntries(ByteWriter &w, DWORD count, const Entry *entries) {
  if (!entries) {
    w.Zeros(size_t(count) * kStoredPropertyBytes);
    return;
  }
  for (DWORD i = 0; i < count; ++i) {
    const Entry &e = entries[i];
    bool has_messages = e.Description && e.DescriptionCount;
    w.U32(e.Size ? uint32_t(kStoredPropertyBytes) : 0);
    w.U32(e.Name ? 1 : 0);
    w.U32(e.DescriptionCount);
    w.U32(has_messages ? 1 : 0);
    w.U32(e.*First);
    w.U32(e.*Second);
  }
  for (DWORD i = 0; i < count; ++i) {
    w.Text(entries[i].Name);
    EncodeMessages(w, entries[i].DescriptionCount, entries[i].Description);
  }
}

// ---- Reading ----

// Texts and arrays of one record while its visitor runs.
struct RecordStorage {
  std::deque<std::string> texts;
  std::deque<std::unique_ptr<KOVAMessage[]>> messages;
  std::unique_ptr<KOVAProperty[]> properties;
  std::unique_ptr<KOVAStatus[]> status;

  char *Keep(std::string_view text) { return texts.emplace_back(text).data(); }
};

// A stored terminator is the last entry and only the last.
bool TerminatedAt(DWORD count, const std::function<bool(DWORD)> &is_entry) {
  for (DWORD i = 0; i + 1 < count; ++i)
    if (!is_entry(i)) return false;
  return count == 0 || !is_entry(count - 1);
}

bool ReloadKOVAMessage(ByteReader &r, DWORD count, uint32_t slot, RecordStorage &store, KOVAMessage *&out) {
  out = nullptr;
  if ((count == 0) != (slot == 0)) return false;
  if (count == 0) return true;
  if (!r.Fits(count, kStoredMessageBytes)) return false;
  auto array = std::make_unique<KOVAMessage[]>(count);
  std::unique_ptr<uint32_t[]> slots = std::make_unique<uint32_t[]>(size_t(count) * 2);
  for (DWORD i = 0; i < count; ++i) {
    uint32_t size = 0;
    r.U32(size);
    r.U32(slots[2 * i]);
    r.U32(slots[2 * i + 1]);
    array[i].Size = size ? uint32_t(sizeof(KOVAMessage)) : 0;
  }
  if (!TerminatedAt(count, [&](DWORD i) { return array[i].Size != 0; })) return false;
  for (DWORD i = 0; i < count; ++i) {
    std::string_view language, content;
    if (!r.Text(language) || !r.Text(content)) return false;
    if (slots[2 * i]) array[i].Language = store.Keep(language);
    if (slots[2 * i + 1]) array[i].Content = store.Keep(content);
  }
  out = array.get();
  store.messages.push_back(std::move(array));
  return true;
}

template <typename Entry, DWORD Entry::*First, DWORD Entry::*Second>
bool ReloadEntries(ByteReader &r, DWORD count, uint32_t slot, RecordStorage &store, std::unique_ptr<Entry[]> &keep,
                   Entry *&out) {
  out = nullptr;
  if ((count == 0) != (slot == 0)) return false;
  if (count == 0) return true;
  if (!r.Fits(count, kStoredPropertyBytes)) return false;
  auto array = std::make_unique<Entry[]>(count);
  auto name_slots = std::make_unique<uint32_t[]>(count);
  auto message_slots = std::make_unique<uint32_t[]>(count);
  for (DWORD i = 0; i < count; ++i) {
    uint32_t size = 0, description_count = 0;
    r.U32(size);
    r.U32(name_slots[i]);
    r.U32(description_count);
    r.U32(message_slots[i]);
    r.U32(array[i].*First);
    r.U32(array[i].*Second);
    array[i].Size = size ? uint32_t(sizeof(Entry)) : 0;
    array[i].DescriptionCount = description_count;
    if ((description_count == 0) != (message_slots[i] == 0)) return false;
  }
  if (!TerminatedAt(count, [&](DWORD i) { return array[i].Size != 0; })) return false;
  for (DWORD i = 0; i < count; ++i) {
    std::string_view name;
    if (!r.Text(name)) return false;
    if (name_slots[i]) array[i].Name = store.Keep(name);
    if (!ReloadKOVAMessage(r, array[i].DescriptionCount, message_slots[i], store, array[i].Description))
      return false;
  }
  out = array.get();
  keep = std::move(array);
  return true;
}

// The fixed fields of one stored record at r's position (2036 bytes are there).
void DecodeFixedRecord(const uint8_t *p, KOVAIsapiReference &record) {
  TnxKovaInitIsapiReference(&record);
  CopyFixedText(p + EXR_NAME, 260, record.Name, sizeof record.Name);
  CopyFixedText(p + EXR_FILE, 260, record.File, sizeof record.File);
  CopyFixedText(p + EXR_SCRIPT, 260, record.Script, sizeof record.Script);
  CopyFixedText(p + EXR_URL_BASE, 260, record.UrlBase, sizeof record.UrlBase);
  record.Flags = LoadU32(p + EXR_FLAGS);
  record.DescriptionCount = LoadU32(p + EXR_DESCRIPTION_COUNT);
  record.PropertiesCount = LoadU32(p + EXR_PROPERTIES_COUNT);
  record.StatusCount = LoadU32(p + EXR_STATUS_COUNT);
  record.VersionInfo.dwExtensionVersion = LoadU32(p + EXR_VERSION_INFO);
  CopyFixedText(p + EXR_VERSION_INFO + 4, 256, record.VersionInfo.lpszExtensionDesc,
                sizeof record.VersionInfo.lpszExtensionDesc);
  CopyFixedText(p + EXR_REDIRECT, 60, record.Redirect, sizeof record.Redirect);
  CopyFixedText(p + EXR_DEVICE_ID, 64, record.DeviceId, sizeof record.DeviceId);
  CopyFixedText(p + EXR_EXTENSION_ID, 260, record.ExtensionId, sizeof record.ExtensionId);
  CopyFixedText(p + EXR_HOST_NAME, 260, record.HostName, sizeof record.HostName);
  CopyFixedText(p + EXR_HOST_INET_ADDRESS, 32, record.HostInetAddress, sizeof record.HostInetAddress);
  CopyFixedText(p + EXR_HOST_INET_PORT, 8, record.HostInetPort, sizeof record.HostInetPort);
}

}  // namespace

void EncodeExtensionRecord(const KOVAIsapiReference &record, std::vector<uint8_t> &out) {
  ByteWriter w(out);
  w.U32(uint32_t(kExtensionRecordBytes));
  w.FixedText(record.Name, 260);
  w.FixedText(record.File, 260);
  w.FixedText(record.Script, 260);
  w.FixedText(record.UrlBase, 260);
  w.U32(record.Flags);
  w.U32(record.DescriptionCount);
  w.U32(record.Description && record.DescriptionCount ? 1 : 0);
  w.U32(record.PropertiesCount);
  w.U32(record.Properties && record.PropertiesCount ? 1 : 0);
  w.U32(record.StatusCount);
  w.U32(record.Status && record.StatusCount ? 1 : 0);
  w.Zeros(EXR_VERSION_INFO - EXR_GET_EXTENSION_VERSION);  // entry points, Next, Handle
  w.U32(record.VersionInfo.dwExtensionVersion);
  w.FixedText(record.VersionInfo.lpszExtensionDesc, 256);
  w.FixedText(record.Redirect, 60);
  w.FixedText(record.DeviceId, 64);
  w.FixedText(record.ExtensionId, 260);
  w.FixedText(record.HostName, 260);
  w.FixedText(record.HostInetAddress, 32);
  w.FixedText(record.HostInetPort, 8);
  EncodeMessages(w, record.DescriptionCount, record.Description);
  EncodeEntries<KOVAProperty, &KOVAProperty::ReadAccess, &KOVAProperty::WriteAccess>(w, record.PropertiesCount,
                                                                                      record.Properties);
  EncodeEntries<KOVAStatus, &KOVAStatus::Condition, &KOVAStatus::Status>(w, record.StatusCount, record.Status);
}

int ReadExtensionFile(std::span<const uint8_t> data, const char *host_name,
                      const std::function<bool(KOVAIsapiReference &)> &visit) {
  if (data.size() < kExtensionRecordBytes) {
    if (DebugCategory(DEBUG_CONFIGURATION))
      DebugOutput("ReadExtensionFile: invalid (%zu < %zu)\n", data.size(), kExtensionRecordBytes);
    return EXTENSION_FILE_BAD_FIRST;
  }
  uint32_t first_size = LoadU32(data.data() + EXR_SIZE);
  char first_host[260];
  CopyFixedText(data.data() + EXR_HOST_NAME, 260, first_host, sizeof first_host);
  if (first_size > data.size() || (host_name && strcmp(first_host, host_name) != 0)) {
    if (DebugCategory(DEBUG_CONFIGURATION))
      DebugOutput("ReadExtensionFile: invalid (%u > %zu) || ('%s' != '%s')\n", first_size, data.size(), first_host,
                  host_name ? host_name : "");
    return EXTENSION_FILE_BAD_FIRST;
  }

  ByteReader r(data);
  while (!r.AtEnd()) {
    size_t at = r.Position();
    if (r.Left() < 4) return EXTENSION_FILE_CORRUPT;
    uint32_t size = LoadU32(r.Here());
    if (size == 0) return EXTENSION_FILE_END;
    if (size != kExtensionRecordBytes || r.Left() < kExtensionRecordBytes) {
      if (DebugCategory(DEBUG_CONFIGURATION))
        DebugOutput("ReadExtensionFile: size %08X(%08zX) error @%zu\n", size, kExtensionRecordBytes, at);
      return EXTENSION_FILE_CORRUPT;
    }
    KOVAIsapiReference record;
    DecodeFixedRecord(r.Here(), record);
    uint32_t description_slot = LoadU32(r.Here() + EXR_DESCRIPTION);
    uint32_t properties_slot = LoadU32(r.Here() + EXR_PROPERTIES);
    uint32_t status_slot = LoadU32(r.Here() + EXR_STATUS);
    r.Skip(kExtensionRecordBytes);

    RecordStorage store;
    bool ok =
        ReloadKOVAMessage(r, record.DescriptionCount, description_slot, store, record.Description) &&
        ReloadEntries<KOVAProperty, &KOVAProperty::ReadAccess, &KOVAProperty::WriteAccess>(
            r, record.PropertiesCount, properties_slot, store, store.properties, record.Properties) &&
        ReloadEntries<KOVAStatus, &KOVAStatus::Condition, &KOVAStatus::Status>(r, record.StatusCount, status_slot,
                                                                               store, store.status, record.Status);
    if (!ok) {
      if (DebugCategory(DEBUG_CONFIGURATION))
        DebugOutput("ReadExtensionFile: '%s' arrays corrupt @%zu\n", record.Name, at);
      return EXTENSION_FILE_CORRUPT;
    }
    if (!visit(record)) return EXTENSION_FILE_STOPPED;
  }
  return EXTENSION_FILE_END;
}
