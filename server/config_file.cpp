// The shared configuration file "TNXKOVD.CFG": field-by-field serialisers of its
// header and records, the bounded reader, the composer of a write, and the passes
// that read and rewrite it under CS_CONFIG and the file's exclusive lock.
#include "server/config_file.h"

#include <strings.h>

#include <cstring>

#include "foundation/byte_codec.h"
#include "foundation/debug.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include "foundation/os_locks.h"
#include "foundation/os_shared_file.h"
#include "server/cache_delete.h"
#include "server/extension_file.h"
#include "server/extension_registry.h"
#include "server/port_choice.h"
#include "server/working_set.h"

using kova::ByteWriter;
using kova::CopyFixedText;
using kova::LoadU32;
using kova::StoreU32;

// Reads and rewrites the shared configuration file in passes. A read takes CS_CONFIG, notes the
// calling thread as the owner of the pass, opens the file and keeps its parsed image; the write
// composes new bytes from that image, stores them over the old ones and ends the pass. A read
// returns with CS_CONFIG still held, even when the file could not be opened, so it must be
// followed on the same thread by a write or a close. The encoders, the parser and the composer
// work on memory only and reach the instance through callbacks.
void EncodeKOVDHeader(const KOVDHeader &header, std::vector<uint8_t> &out) {
  ByteWriter w(out);
  w.U32(header.Size);
  w.FixedText(header.ComputerName, 64);
  w.FixedText(header.DeviceId, 64);
  w.U32(header.LastUser);
  w.U32(header.Time);
  w.U32(header.InstallationId);
}

// The fields take 313 bytes: nine 32-bit numbers, the 260-byte name and the 17-byte text. Zeros
// fill the reserved rest. Order and widths must agree with the KOVAR_ offsets that
// ParseConfiguration reads by.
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

// Reports no errors. A header that is too short or larger than the data gives a view without
// HasHeader, and a record that does not fit ends the list, with the records before it kept.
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
    // A size of 0 would keep the loop at the same offset, and one beyond the rest would read past
    // the data. As size never exceeds what is left, the subtraction in the loop condition cannot
    // wrap.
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

// Builds the whole new file: header, the surviving records of other instances byte for byte, then
// the own record. counted is the number of records written, and 0 tells the caller that no
// instance is left in the file.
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
  // The fresh record has no bytes in data, so it must never reach the copying below. The caller
  // names it either as the delete marker, which withdraws the instance, or with the own name,
  // which is skipped.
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
    // The old own record is left out here, and the current one is appended at the end when it is
    // wanted.
    if (strcmp(record.Name, compose.OwnName) == 0) continue;
    if (!compose.ExtensionFileExists || !compose.ExtensionFileExists(record.InstanceNumber)) {
      if (DebugCategory(DEBUG_CONFIGURATION))
        DebugOutput("TnxKovaWriteConfiguration: no extension file of %08X, record '%s' dropped\n",
                    record.InstanceNumber, record.Name);
      continue;
    }
    size_t at = out.size();
    out.insert(out.end(), data.begin() + record.Offset, data.begin() + record.Offset + record.Size);
    // A port belongs to one instance: another record that claims ours is kept with port 0. The
    // change is made in the copy, at the record's start in out, and not in the image.
    if (record.Port == compose.OwnPort) StoreU32(out.data() + at + KOVAR_PORT, 0);
    ++counted;
  }

  if (compose.WriteOwnRecord) {
    EncodeKOVARecord(compose.OwnRecord, out);
    ++counted;
  }
  return out;
}

// ---- Passes ----

namespace {

// The thread running a pass of each instance. The passes of an instance run one at a
// time (CS_CONFIG), and a pass's own calls back into the configuration (a
// registration during a withdrawal) must not start another.
std::mutex g_pass_mutex;
std::unordered_map<const WorkingSet *, std::thread::id> g_pass_owner;

// Recording the thread, not just a flag, lets a nested call on the same thread be told from
// another thread, which has to wait at CS_CONFIG.
void SetPass(WorkingSet *ws, bool running) {
  std::lock_guard<std::mutex> hold(g_pass_mutex);
  if (running)
    g_pass_owner[ws] = std::this_thread::get_id();
  else
    g_pass_owner.erase(ws);
}

bool SameNameNoCase(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

bool HeaderIsOurs(WorkingSet *ws, const ConfigurationImage *image) {
  return image && image->View.HasHeader && SameNameNoCase(image->View.Header.ComputerName, ws->SystemName);
}

// False when the file ended early or a read failed; bytes then holds only the part that arrived.
// An interrupted read is repeated.
bool ReadAll(int fd, std::vector<uint8_t> &bytes, size_t length) {
  bytes.resize(length);
  size_t done = 0;
  while (done < length) {
    ssize_t n = read(fd, bytes.data() + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  bytes.resize(done);
  return done == length;
}

// pwrite with explicit offsets, because reading the image has moved the descriptor's position to
// the end of the file.
bool WriteAll(int fd, const std::vector<uint8_t> &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// A withdrawn instance: its extensions marked withdrawn, their user caches and its
// extension file deleted.
void WithdrawInstance(WorkingSet *ws, uint32_t instance) {
  // The reload with -1 comes first, since the loop finds the withdrawn extensions by the "-1" it
  // looks for in HostInetPort.
  TnxKovaReloadIsapiExtension(ws, instance, -1);
  for (KOVAIsapiReference *r = ws->Extensions; r; r = r->Next) {
    if (strcmp(r->HostInetPort, "-1") != 0) continue;
    // The cache directory's name has no leading '/': "/demo" deletes "demo" in the user caches. A
    // bare "/" leaves nothing and is skipped.
    const char *name = r->Name[0] == '/' ? r->Name + 1 : r->Name;
    if (*name) DeleteUserCache(ws, name);
  }
  std::string path = TnxKovaExtensionFilePath(ws, instance);
  if (unlink(path.c_str()) == 0 && DebugCategory(DEBUG_CONFIGURATION))
    DebugOutput("TnxKovaWriteConfiguration: %s deleted\n", path.c_str());
}

// The kept images, owned here per instance: ws->Configuration is the instance's view of
// its own. An instance record dropped without a shutdown leaves its image owned here,
// and a later record at the same address replaces it at its first read.
std::mutex g_image_mutex;
std::unordered_map<const WorkingSet *, std::unique_ptr<ConfigurationImage>> g_images;

void KeepImage(WorkingSet *ws, ConfigurationImage *image) {
  // Declared before the lock, so it is destroyed after it: the old image is freed once
  // g_image_mutex has been released.
  std::unique_ptr<ConfigurationImage> old;
  std::lock_guard<std::mutex> hold(g_image_mutex);
  auto found = g_images.find(ws);
  if (found != g_images.end()) {
    old = std::move(found->second);
    if (image == nullptr) g_images.erase(found);
  }
  if (image != nullptr) g_images[ws].reset(image);
  ws->Configuration = image;
}

// The order matters. The file is closed first so other processes can go on; the cache is deleted
// while the pass is still marked, so calls back from there start no second one; CS_CONFIG is left
// last.
void EndPass(WorkingSet *ws, bool delete_cache) {
  if (ws->ConfigurationFile >= 0) close(ws->ConfigurationFile);
  ws->ConfigurationFile = -1;
  // The image stays until the next read: the status texts and the extension objects
  // walk its records between passes.
  if (delete_cache) DeleteUserCache(ws, nullptr);
  SetPass(ws, false);
  OSEndCriticalSection(CS_CONFIG, "config", __LINE__);
}

}  // namespace

bool TnxKovaConfigurationPassInProgress(WorkingSet *ws) {
  std::lock_guard<std::mutex> hold(g_pass_mutex);
  auto it = g_pass_owner.find(ws);
  return it != g_pass_owner.end() && it->second == std::this_thread::get_id();
}

std::string TnxKovaConfigurationPath(WorkingSet *ws) {
  return std::string(ws->Parameters->WBEMDirectory, strnlen(ws->Parameters->WBEMDirectory, 256)) + "/" +
         kConfigurationFileName;
}

void TnxKovaReadConfiguration(WorkingSet *ws) {
  OSCriticalSection(CS_CONFIG, "config", __LINE__);
  SetPass(ws, true);
  // The old image goes before the file is opened, so after a failed open or an empty file
  // ws->Configuration is null and does not show the records of an earlier pass.
  KeepImage(ws, nullptr);
  std::string path = TnxKovaConfigurationPath(ws);
  int fd = TnxKovaOpenSharedFileWithWait(path.c_str(), O_RDWR | O_CREAT, SH_DENYRW, 0600, 3);
  ws->ConfigurationFile = fd;
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Nothing known of the file: the write must not replace it.
    auto *unknown = new ConfigurationImage;
    unknown->Status = 6;
    KeepImage(ws, unknown);
    return;
  }
  // An empty or newly created file has no image, and the write then composes it from the
  // beginning.
  if (st.st_size == 0) return;
  auto *image = new ConfigurationImage;
  // A partly read file gets status 6 like an unknown one: its records can be looked at, but the
  // write leaves the file as it is.
  if (!ReadAll(fd, image->Bytes, size_t(st.st_size))) image->Status = 6;
  image->View = ParseConfiguration(image->Bytes);
  KeepImage(ws, image);
}

void TnxKovaWriteConfiguration(WorkingSet *ws) {
  // Without a pass of this thread there is neither CS_CONFIG nor an open file to write to.
  if (!TnxKovaConfigurationPassInProgress(ws)) return;
  ConfigurationImage *image = ws->Configuration;
  if (ws->ConfigurationFile < 0 || (image && image->Status == 6)) {
    EndPass(ws, false);
    return;
  }
  const StartupParameters *parameters = ws->Parameters;
  const uint32_t now = uint32_t(time(nullptr));
  // Loaded once, so the decision about the own record and the one about the cache at the end rest
  // on the same flags.
  const uint32_t flags = ws->Flags.load();
  char own_name[260];
  CopyFixedText(reinterpret_cast<const uint8_t *>(parameters->KOVAName), sizeof parameters->KOVAName, own_name,
                sizeof own_name);

  ConfigurationCompose compose;
  CopyFixedText(reinterpret_cast<const uint8_t *>(ws->SystemName), 64, compose.Header.ComputerName, 64);
  CopyFixedText(reinterpret_cast<const uint8_t *>(ws->DeviceId), 64, compose.Header.DeviceId, 64);
  // The counter never goes back: another process may have handed out numbers since
  // this one last wrote.
  if (HeaderIsOurs(ws, image)) ws->LastUser = std::max(ws->LastUser, image->View.Header.LastUser);
  compose.Header.LastUser = ws->LastUser;
  compose.Header.Time = now;
  compose.Header.InstallationId = ws->InstallationId;
  compose.OwnName = own_name;
  compose.OwnPort = uint16_t(WorkingSetPort(ws));
  compose.WriteOwnRecord = !(flags & WS_NO_OWN_RECORD);
  KOVARecord &own = compose.OwnRecord;
  memcpy(own.Name, own_name, sizeof own.Name);
  own.InstanceNumber = ws->ConfigurationId;
  own.Port = uint32_t(WorkingSetPort(ws));
  own.Time = now;
  own.MajorVersion = uint32_t(ws->MajorVersion);
  own.MinorVersion = uint32_t(ws->MinorVersion);
  own.BuildVersion = uint32_t(ws->BuildVersion);
  own.FinalRelease = uint32_t(ws->FinalRelease);
  CopyFixedText(reinterpret_cast<const uint8_t *>(parameters->RecordText), sizeof parameters->RecordText,
                own.RecordText, sizeof own.RecordText);
  // Matters only when the file has no valid header. In maintenance the marker makes the composer
  // withdraw this instance's own number.
  compose.FreshRecordName = (parameters->Flags & StartupMaintenance) ? kDeleteRecordName : own_name;
  compose.FreshInstanceNumber = ws->ConfigurationId;
  compose.ExtensionFileExists = [ws](uint32_t instance) { return TnxKovaExtensionFileExists(ws, instance); };
  compose.Withdraw = [ws](uint32_t instance) { WithdrawInstance(ws, instance); };

  static const ConfigurationView kNoImage;
  std::span<const uint8_t> data;
  if (image) data = image->Bytes;
  int counted = 0;
  std::vector<uint8_t> bytes = ComposeConfiguration(data, image ? image->View : kNoImage, compose, counted);
  // The file is cut after writing: when 1000 old bytes become 700, the last 300 would otherwise
  // still be parsed as records.
  if (!WriteAll(ws->ConfigurationFile, bytes) || ftruncate(ws->ConfigurationFile, off_t(bytes.size())) != 0) {
    if (DebugCategory(DEBUG_CONFIGURATION))
      DebugOutput("TnxKovaWriteConfiguration: %s not written, error %08X\n", TnxKovaConfigurationPath(ws).c_str(),
                  unsigned(errno));
  }
  // The client cache goes only with the last instance: no record was written, this instance leaves
  // none of its own, and cache deletion was asked for.
  EndPass(ws, counted == 0 && (flags & WS_NO_OWN_RECORD) && (flags & WS_DELETE_CACHE));
}

void TnxKovaReleaseConfigurationImage(WorkingSet *ws) { KeepImage(ws, nullptr); }

void CloseConfiguration(WorkingSet *ws) {
  if (TnxKovaConfigurationPassInProgress(ws)) EndPass(ws, false);
}

void CloseConfigurationAndDeleteCache(WorkingSet *ws) {
  if (TnxKovaConfigurationPassInProgress(ws)) EndPass(ws, true);
}

int TnxKovaUpdateConfiguration(WorkingSet *ws, int) {
  // A call from inside a running pass does nothing, because that pass will write the current state
  // itself.
  if (!ws || TnxKovaConfigurationPassInProgress(ws)) return 0;
  ws->UpdateTime = time(nullptr);
  TnxKovaReadConfiguration(ws);
  TnxKovaWriteConfiguration(ws);
  return 0;
}

// Takes over the identity that an earlier run on this computer left in the file. With another
// computer's header, or an image that was not read completely, the instance keeps the values it
// has.
void TnxKovaTakeOverConfiguration(WorkingSet *ws) {
  TnxKovaReadConfiguration(ws);
  const ConfigurationImage *image = ws->Configuration;
  if (HeaderIsOurs(ws, image) && image->Status == 0) {
    const KOVDHeader &header = image->View.Header;
    ws->InstallationId = header.InstallationId;
    ws->LastUser = header.LastUser;
    memcpy(ws->DeviceId, header.DeviceId, sizeof ws->DeviceId);
    char own_name[260];
    CopyFixedText(reinterpret_cast<const uint8_t *>(ws->Parameters->KOVAName), 260, own_name, sizeof own_name);
    // The recorded port too: the write that follows keeps it in the own record, so
    // the configure step finds it (a restart gets its port back, a duplicate is seen).
    for (const ConfigurationRecordView &record : image->View.Records) {
      if (!SameNameNoCase(record.Name, own_name)) continue;
      ws->ConfigurationId = record.InstanceNumber;
      // A recorded port of 0 says nothing and leaves the present port alone.
      if (record.Port & PORT_NUMBER_MASK) TnxKovaSetPortNumber(ws, int(record.Port & PORT_NUMBER_MASK));
    }
  }
  // The pass ends here, whatever start-up does next; its write is a pass of its own.
  CloseConfiguration(ws);
}

void TnxKovaRunConfigurationPass(WorkingSet *ws) {
  if (!ws || TnxKovaConfigurationPassInProgress(ws)) return;
  TnxKovaReadConfiguration(ws);
  TnxKovaWriteConfiguration(ws);
}

uint32_t TnxKovaAllocateUserNumber(WorkingSet *ws) {
  if (!ws) return 0;
  // Inside a pass the counter is only advanced in memory. Reading again here would start a second
  // pass within the first.
  if (TnxKovaConfigurationPassInProgress(ws)) return ws->LastUser++;
  // CS_SERVER is taken before CS_CONFIG, which the read enters; TnxKovaDeleteConfigurationRecord
  // keeps the same order.
  OSCriticalSection(CS_SERVER, "config", __LINE__);
  TnxKovaReadConfiguration(ws);
  // Another process may have handed out numbers since this one last wrote.
  uint32_t value = ws->LastUser;
  const ConfigurationImage *image = ws->Configuration;
  if (HeaderIsOurs(ws, image)) value = std::max(value, image->View.Header.LastUser);
  // The counter holds the next free number. With 5 here and 9 in the file, 9 is returned and 10
  // written; with 12 here, 12 is returned and 13 written.
  ws->LastUser = value + 1;
  TnxKovaWriteConfiguration(ws);
  OSEndCriticalSection(CS_SERVER, "config", __LINE__);
  return value;
}

// Removes nothing directly: the first record of that name is renamed to the delete marker, and the
// write that follows withdraws its instance and leaves the record out. Names are compared without
// case, and a file of another computer is not marked.
int TnxKovaDeleteConfigurationRecord(WorkingSet *ws, const char *name) {
  if (!ws || !name) return 0;
  OSCriticalSection(CS_SERVER, "config", __LINE__);
  TnxKovaReadConfiguration(ws);
  ConfigurationImage *image = ws->Configuration;
  if (HeaderIsOurs(ws, image)) {
    for (ConfigurationRecordView &record : image->View.Records) {
      if (!SameNameNoCase(record.Name, name)) continue;
      uint8_t *field = image->Bytes.data() + record.Offset + KOVAR_NAME;
      // The whole field is cleared first, so no rest of a longer name stays behind the marker. The
      // view is changed as well, because the composer decides by the view's name.
      memset(field, 0, 260);
      memcpy(field, kDeleteRecordName, sizeof kDeleteRecordName);
      memcpy(record.Name, kDeleteRecordName, sizeof kDeleteRecordName);
      break;
    }
  }
  // Set even when no record matched, and not cleared here, so later writes leave out the own
  // record too.
  ws->Flags.fetch_or(WS_NO_OWN_RECORD);
  TnxKovaWriteConfiguration(ws);
  OSEndCriticalSection(CS_SERVER, "config", __LINE__);
  return 0;
}
