// The configuration file shared by every server instance of the computer,
// "TNXKOVD.CFG" in the configuration base: its stored records, the bounded reader
// and the composer over byte spans, and the configuration passes of an instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

struct WorkingSet;

constexpr size_t kKOVDHeaderBytes = 144;
constexpr size_t kKOVARecordBytes = 348;
// A record must hold at least Size, Name, InstanceNumber and Port.
constexpr size_t kKOVARecordMinimum = 272;
constexpr uint32_t kKOVARecordStamp = 0x76001758;
constexpr char kDeleteRecordName[] = "DeleteThisRecordFromTheConfiguration";
constexpr char kConfigurationFileName[] = "TNXKOVD.CFG";

// Offsets of the stored header and record.
enum KOVDHeaderOffset : size_t {
  KOVD_SIZE = 0,
  KOVD_COMPUTER_NAME = 4,
  KOVD_DEVICE_ID = 68,
  KOVD_LAST_USER = 132,
  KOVD_TIME = 136,
  KOVD_INSTALLATION_ID = 140,
};
enum KOVARecordOffset : size_t {
  KOVAR_SIZE = 0,
  KOVAR_NAME = 4,
  KOVAR_INSTANCE_NUMBER = 264,
  KOVAR_PORT = 268,
  KOVAR_TIME = 272,
  KOVAR_STAMP = 276,
  KOVAR_MAJOR_VERSION = 280,
  KOVAR_MINOR_VERSION = 284,
  KOVAR_BUILD_VERSION = 288,
  KOVAR_FINAL_RELEASE = 292,
  KOVAR_RECORD_TEXT = 296,
  KOVAR_RESERVED = 313,
};

struct KOVDHeader {
  uint32_t Size = kKOVDHeaderBytes;
  char ComputerName[64] = {};
  char DeviceId[64] = {};
  uint32_t LastUser = 0;
  uint32_t Time = 0;  // low 32 bits of time_t
  uint32_t InstallationId = 0;
};

struct KOVARecord {
  uint32_t Size = kKOVARecordBytes;
  char Name[260] = {};
  uint32_t InstanceNumber = 0;
  uint32_t Port = 0;
  uint32_t Time = 0;  // low 32 bits of time_t
  uint32_t Stamp = kKOVARecordStamp;
  uint32_t MajorVersion = 0;
  uint32_t MinorVersion = 0;
  uint32_t BuildVersion = 0;
  uint32_t FinalRelease = 0;
  char RecordText[17] = {};
};

void EncodeKOVDHeader(const KOVDHeader &header, std::vector<uint8_t> &out);
void EncodeKOVARecord(const KOVARecord &record, std::vector<uint8_t> &out);

// One record of a read file: where it is and the fields a pass uses.
struct ConfigurationRecordView {
  size_t Offset = 0;
  uint32_t Size = 0;
  char Name[260] = {};
  uint32_t InstanceNumber = 0;
  uint32_t Port = 0;
};

// A file as read: the header only when it is whole (at least 144 bytes, its Size
// between 144 and the data's end), then the records up to the first one below 272
// bytes or past the data.
struct ConfigurationView {
  bool HasHeader = false;
  KOVDHeader Header;
  std::vector<ConfigurationRecordView> Records;
};

ConfigurationView ParseConfiguration(std::span<const uint8_t> data);

// What a write puts into the file besides the other instances' records.
struct ConfigurationCompose {
  KOVDHeader Header;            // the instance's identity, written over the header's
  const char *OwnName = "";     // KOVAName: records of that name are replaced
  uint16_t OwnPort = 0;         // other records holding it get Port 0
  bool WriteOwnRecord = true;   // false once the instance withdrew its record
  KOVARecord OwnRecord;
  // With no header read: the name of the record a fresh image starts with (the own
  // name, or the deletion name for a maintenance host) and its instance number.
  const char *FreshRecordName = "";
  uint32_t FreshInstanceNumber = 0;
  std::function<bool(uint32_t instance)> ExtensionFileExists;
  std::function<void(uint32_t instance)> Withdraw;
};

// Builds the bytes of a write from the bytes read; `counted` receives the number of
// records written.
std::vector<uint8_t> ComposeConfiguration(std::span<const uint8_t> data, const ConfigurationView &view,
                                          const ConfigurationCompose &compose, int &counted);

// The image of the last read, held in the WorkingSet's Configuration until the next
// read replaces it (readers hold CS_SERVER, as every pass does).
struct ConfigurationImage {
  int Status = 0;  // 0 intact, 6 read short
  std::vector<uint8_t> Bytes;
  ConfigurationView View;
};

// ---- Passes. Every pass runs with CS_SERVER held by its caller. ----

std::string TnxKovaConfigurationPath(WorkingSet *ws);
// Starts a pass: enters CS_CONFIG, opens the file (3 s) and reads it.
void TnxKovaReadConfiguration(WorkingSet *ws);
// Ends a pass: writes the file from the image and the instance's state, closes it
// and leaves CS_CONFIG.
void TnxKovaWriteConfiguration(WorkingSet *ws);
void CloseConfiguration(WorkingSet *ws);
// Frees the kept image at the instance's end; the caller holds CS_SERVER.
void TnxKovaReleaseConfigurationImage(WorkingSet *ws);
void CloseConfigurationAndDeleteCache(WorkingSet *ws);
// A read and a write when no pass is in progress; always 0.
int TnxKovaUpdateConfiguration(WorkingSet *ws, int stamp_index);
// Start-up's read: a pass that takes the identity of a header written on this
// computer and the instance number of the own record, and writes nothing.
void TnxKovaTakeOverConfiguration(WorkingSet *ws);
// A read and a write (start-up's write).
void TnxKovaRunConfigurationPass(WorkingSet *ws);
// True while the calling thread runs a pass of ws.
bool TnxKovaConfigurationPassInProgress(WorkingSet *ws);
// Takes CS_SERVER itself.
uint32_t TnxKovaAllocateUserNumber(WorkingSet *ws);
// Takes CS_SERVER itself; always 0.
int TnxKovaDeleteConfigurationRecord(WorkingSet *ws, const char *name);
