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
#include "server/listener.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <thread>
#include "foundation/os_shared_file.h"
#include "foundation/unique_name.h"
#include "server/working_set.h"

using kova::ByteReader;
using kova::ByteWriter;
using kova::CopyFixedText;
using kova::LoadU32;

namespace {

// ---- Writing ----

void EncodeMessages(ByteWriter &w, DWORD count, const KOVAMessage *messages) {
  if (!messages) {
    // Keeps the room of the fixed entries when there is no array; no texts follow in this case. A
    // count of 0 writes nothing.
    w.Zeros(size_t(count) * kStoredMessageBytes);
    return;
  }
  for (DWORD i = 0; i < count; ++i) {
    const KOVAMessage &m = messages[i];
    // Sizes are stored as the file's own entry size and pointers as 1 or 0, so the layout does not
    // depend on the structures in memory. A Size of 0 marks the terminating entry and stays 0.
    w.U32(m.Size ? uint32_t(kStoredMessageBytes) : 0);
    w.U32(m.Language ? 1 : 0);
    w.U32(m.Content ? 1 : 0);
  }
  // The texts follow after all fixed entries, two for each entry, also where the pointer is null.
  // ReloadKOVAMessage reads two per entry in the same order, and the 1 or 0 above tells a null
  // text from an empty one.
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
    // The slot is 1 only if there is both an array and a count; the reader refuses an entry where
    // one of count and slot is zero and the other is not.
    bool has_messages = e.Description && e.DescriptionCount;
    w.U32(e.Size ? uint32_t(kStoredPropertyBytes) : 0);
    w.U32(e.Name ? 1 : 0);
    w.U32(e.DescriptionCount);
    w.U32(has_messages ? 1 : 0);
    w.U32(e.*First);
    w.U32(e.*Second);
  }
  // Each name is followed directly by that entry's own messages, so the messages of entry 0 come
  // before the name of entry 1. ReloadEntries depends on this order.
  for (DWORD i = 0; i < count; ++i) {
    w.Text(entries[i].Name);
    EncodeMessages(w, entries[i].DescriptionCount, entries[i].Description);
  }
}

// ---- Reading ----

// Texts and arrays of one record while its visitor runs.
struct RecordStorage {
  // A deque does not move its elements when it grows at the end, so the pointers given out by Keep
  // stay valid. In a vector, short strings kept inside the string object would move and leave them
  // dangling.
  std::deque<std::string> texts;
  std::deque<std::unique_ptr<KOVAMessage[]>> messages;
  std::unique_ptr<KOVAProperty[]> properties;
  std::unique_ptr<KOVAStatus[]> status;

  // The pointer lives as long as this storage, which is one record's turn in ReadExtensionFile.
  char *Keep(std::string_view text) { return texts.emplace_back(text).data(); }
};

// A stored terminator is the last entry and only the last.
bool TerminatedAt(DWORD count, const std::function<bool(DWORD)> &is_entry) {
  // Sizes 12, 12, 0 pass; 12, 0, 0 fails for its early terminator and 12, 12 for having none.
  // Writing i + 1 < count instead of count - 1 avoids an unsigned wrap when count is 0.
  for (DWORD i = 0; i + 1 < count; ++i)
    if (!is_entry(i)) return false;
  return count == 0 || !is_entry(count - 1);
}

bool ReloadKOVAMessage(ByteReader &r, DWORD count, uint32_t slot, RecordStorage &store, KOVAMessage *&out) {
  out = nullptr;
  // Count and slot must agree: both zero means no array, both nonzero means one follows.
  if ((count == 0) != (slot == 0)) return false;
  if (count == 0) return true;
  // Checked before anything is allocated, so a damaged count cannot ask for more entries than the
  // remaining bytes hold. It also covers the U32 reads of the next loop, whose results are not
  // tested.
  if (!r.Fits(count, kStoredMessageBytes)) return false;
  auto array = std::make_unique<KOVAMessage[]>(count);
  std::unique_ptr<uint32_t[]> slots = std::make_unique<uint32_t[]>(size_t(count) * 2);
  for (DWORD i = 0; i < count; ++i) {
    uint32_t size = 0;
    r.U32(size);
    r.U32(slots[2 * i]);
    r.U32(slots[2 * i + 1]);
    // Any nonzero stored size becomes the size of the structure in memory.
    array[i].Size = size ? uint32_t(sizeof(KOVAMessage)) : 0;
  }
  if (!TerminatedAt(count, [&](DWORD i) { return array[i].Size != 0; })) return false;
  for (DWORD i = 0; i < count; ++i) {
    std::string_view language, content;
    if (!r.Text(language) || !r.Text(content)) return false;
    // The text is read in any case to keep the position right, but the pointer stays null when the
    // slot was 0.
    if (slots[2 * i]) array[i].Language = store.Keep(language);
    if (slots[2 * i + 1]) array[i].Content = store.Keep(content);
  }
  // Taken before the move; moving the unique_ptr hands over ownership and leaves the array where
  // it is. On a failure above, out stays null.
  out = array.get();
  store.messages.push_back(std::move(array));
  return true;
}

// Counterpart of EncodeEntries. First and Second select the two type-specific numbers: ReadAccess
// and WriteAccess for properties, Condition and Status for status entries.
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
    // Reads the nested messages right behind the name. They go into the shared store, while the
    // entry array itself goes into keep.
    if (!ReloadKOVAMessage(r, array[i].DescriptionCount, message_slots[i], store, array[i].Description))
      return false;
  }
  out = array.get();
  keep = std::move(array);
  return true;
}

// The fixed fields of one stored record at r's position (2036 bytes are there).
void DecodeFixedRecord(const uint8_t *p, KOVAIsapiReference &record) {
  // Sets the starting values of the members that are not taken from the file, such as Next and the
  // entry points. The counts loaded below are still unchecked; ReadExtensionFile validates them
  // with the slots.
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

// Appends one record to out, so several calls build a whole file. The order of the writes must
// match the EXR_ offsets that DecodeFixedRecord reads from, and the arrays follow as descriptions,
// properties, status.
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
  // These values mean nothing in another process. The fields before take 1072 bytes and those
  // after 944, so 20 zero bytes bring the record to 2036.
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

// Hands each record to visit until it returns false. The record, its texts and its arrays exist
// only during that call, so a visitor that wants to keep them must copy them. Records visited
// before a corrupt one have already been delivered.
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
  // Only the first record's host name is compared, and a null host_name skips the comparison. The
  // separate result lets a caller tell a file that is not its own from one damaged further on.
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
    // A size of zero ends the file normally, so zero bytes after the last record do no harm if
    // there are at least four.
    if (size == 0) return EXTENSION_FILE_END;
    if (size != kExtensionRecordBytes || r.Left() < kExtensionRecordBytes) {
      if (DebugCategory(DEBUG_CONFIGURATION))
        DebugOutput("ReadExtensionFile: size %08X(%08zX) error @%zu\n", size, kExtensionRecordBytes, at);
      return EXTENSION_FILE_CORRUPT;
    }
    KOVAIsapiReference record;
    DecodeFixedRecord(r.Here(), record);
    // The slots are read while the reader still stands at the record; Skip then moves to the
    // arrays behind it.
    uint32_t description_slot = LoadU32(r.Here() + EXR_DESCRIPTION);
    uint32_t properties_slot = LoadU32(r.Here() + EXR_PROPERTIES);
    uint32_t status_slot = LoadU32(r.Here() + EXR_STATUS);
    r.Skip(kExtensionRecordBytes);

    RecordStorage store;
    // The arrays have no positions of their own in the file, so they must be read in the order
    // they were written, and the first failure ends the reading.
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

// ---- The files of an instance ----

namespace {

// Reads as many bytes as fstat reports. An empty file succeeds with an empty vector, while an end
// of file before that size is a failure.
bool ReadWhole(int fd, std::vector<uint8_t> &bytes) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  bytes.resize(size_t(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Opens and reads an instance's file; `retries` more opens after 1 s while it is
// empty. -1 when there is no file to read.
int OpenAndRead(const std::string &path, int retries, std::vector<uint8_t> &bytes) {
  for (int attempt = 0;; ++attempt) {
    int fd = TnxKovaOpenSharedFileWithWait(path.c_str(), O_RDWR, SH_DENYRW, 0600, 3);
    if (fd < 0) return -1;
    if (!ReadWhole(fd, bytes)) {
      close(fd);
      return -1;
    }
    // With retries at 2 there are up to three opens with two waits of a second. A file still empty
    // at the end also comes back as an open descriptor, so the caller has to check bytes and close
    // it.
    if (!bytes.empty() || attempt >= retries) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
}

}  // namespace

// TnxKovaReloadIsapiExtension calls the port check through this pointer, so another check can be
// put in its place.
int (*g_TnxKovaIsPortBound)(int port, WorkingSet *ws) = TnxKovaIsPortBound;

// Needs a working set with Parameters; neither is checked here. The directory is cut at 256 bytes,
// so a field without a terminator is not read past that length.
std::string TnxKovaExtensionFilePath(WorkingSet *ws, uint32_t instance) {
  char digits[8];
  EncodeBase32(instance, digits, 6);
  return std::string(ws->Parameters->WBEMDirectory, strnlen(ws->Parameters->WBEMDirectory, 256)) + "/EX" + digits +
         ".CFG";
}

bool TnxKovaExtensionFileExists(WorkingSet *ws, uint32_t instance) {
  struct stat st;
  return stat(TnxKovaExtensionFilePath(ws, instance).c_str(), &st) == 0;
}

void TnxKovaSaveIsapiExtension(WorkingSet *ws) {
  if (!ws || !ws->Parameters) return;
  const uint8_t *ip = reinterpret_cast<const uint8_t *>(&ws->HostNetIp);
  char own[60];
  // The bytes are taken in memory order: 1, 2, 3, 4 with port 80 give "/Proxy/1_2_3_4/80". Only
  // records redirected to this very instance are saved.
  snprintf(own, sizeof own, "/Proxy/%d_%d_%d_%d/%d", ip[0], ip[1], ip[2], ip[3], WorkingSetPort(ws));
  std::vector<uint8_t> bytes;
  bool any = false;
  for (const KOVAIsapiReference *r = ws->Extensions; r; r = r->Next) {
    if (strcmp(r->Redirect, own) != 0) continue;
    EncodeExtensionRecord(*r, bytes);
    any = true;
  }
  // With nothing to save, the existing file is left untouched; opening it below would have emptied
  // it.
  if (!any) return;
  std::string path = TnxKovaExtensionFilePath(ws, ws->ConfigurationId);
  // Opened only after all records are encoded, because O_TRUNC discards the old contents at once.
  int fd = TnxKovaOpenSharedFileWithWait(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, SH_DENYRW, 0600, 3);
  if (fd < 0) return;
  size_t done = 0;
  // A write may take only part of the bytes, so the loop goes on from there. An error leaves the
  // file short, which is only logged.
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  if (done < bytes.size() && DebugCategory(DEBUG_CONFIGURATION))
    DebugOutput("TnxKovaSaveIsapiExtension: %s short write\n", path.c_str());
  close(fd);
}

void TnxKovaReloadIsapiExtension(WorkingSet *ws, uint32_t instance, int port) {
  if (!ws || !ws->Parameters) return;
  std::string path = TnxKovaExtensionFilePath(ws, instance);
  std::vector<uint8_t> bytes;
  int fd = OpenAndRead(path, 2, bytes);
  if (fd < 0) return;
  // A file that stayed empty through the retries is left in place. Without this return the reader
  // would report a bad first record and the file would be deleted.
  if (bytes.empty()) {
    close(fd);
    return;
  }
  bool remove_file = false;
  const int own_port = WorkingSetPort(ws);
  int walk = ReadExtensionFile(bytes, ws->HostName, [&](KOVAIsapiReference &record) {
    record.Next = nullptr;
    // With -1 the stored address and redirect are kept and the port becomes "-1". With any other
    // value both are cleared and the record gets that port.
    if (port == -1) {
      snprintf(record.HostInetPort, sizeof record.HostInetPort, "-1");
    } else {
      record.HostInetAddress[0] = '\0';
      record.Redirect[0] = '\0';
      snprintf(record.HostInetPort, sizeof record.HostInetPort, "%d", port);
      // When nothing is bound to the port, the file is marked for removal and the walk stops
      // before this record is registered.
      if (!g_TnxKovaIsPortBound(port, ws)) {
        if (DebugCategory(DEBUG_PORT)) DebugOutput("TnxKovaReloadIsapiExtension: remove %s\n", path.c_str());
        remove_file = true;
        return false;
      }
      // The instance's own port ends the walk without registering and without deleting the file.
      if (port == own_port) return false;
    }
    return TnxKovaRegisterIsapiReference(ws, &record, nullptr) == KOVA_REGISTER_OK;
  });
  if (walk == EXTENSION_FILE_BAD_FIRST) remove_file = true;
  // Done while the descriptor is still open, so the file opened with SH_DENYRW is not released
  // before its name is gone. Corruption after the first record's check does not lead here.
  if (remove_file) unlink(path.c_str());
  close(fd);
}

// Returns 1 if the file holds a record with the wanted name and port, else 0, also for a file that
// is absent or too short. It opens the file once without waiting and accepts any host name.
int FindIsapiInExtensionFile(WorkingSet *ws, uint32_t instance, const KOVAIsapiReference *wanted) {
  if (!ws || !ws->Parameters || !wanted) return 0;
  std::vector<uint8_t> bytes;
  int fd = OpenAndRead(TnxKovaExtensionFilePath(ws, instance), 0, bytes);
  if (fd < 0) return 0;
  close(fd);
  if (bytes.size() < kExtensionRecordBytes) return 0;
  const long wanted_port = strtol(wanted->HostInetPort, nullptr, 10);
  int found = 0;
  ReadExtensionFile(bytes, nullptr, [&](KOVAIsapiReference &record) {
    // Names match without case and ports by number, so "080" equals "80" and an empty port counts
    // as 0.
    if (strcasecmp(record.Name, wanted->Name) == 0 && strtol(record.HostInetPort, nullptr, 10) == wanted_port) {
      found = 1;
      return false;
    }
    return true;
  });
  return found;
}
