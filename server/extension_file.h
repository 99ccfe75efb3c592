// The extension files "EX<instance>.CFG" in the configuration base: each instance
// publishes the extensions it serves itself, the main-port instance reloads them as
// proxied records. The 2036-byte stored record and its arrays are written and read
// field by field; the reader is bounded by the data it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

struct WorkingSet;
struct KOVAIsapiReference;

constexpr size_t kExtensionRecordBytes = 2036;
constexpr size_t kStoredMessageBytes = 12;
constexpr size_t kStoredPropertyBytes = 24;

// Offsets of the stored record.
enum ExtensionRecordOffset : size_t {
  EXR_SIZE = 0,
  EXR_NAME = 4,
  EXR_FILE = 264,
  EXR_SCRIPT = 524,
  EXR_URL_BASE = 784,
  EXR_FLAGS = 1044,
  EXR_DESCRIPTION_COUNT = 1048,
  EXR_DESCRIPTION = 1052,
  EXR_PROPERTIES_COUNT = 1056,
  EXR_PROPERTIES = 1060,
  EXR_STATUS_COUNT = 1064,
  EXR_STATUS = 1068,
  EXR_GET_EXTENSION_VERSION = 1072,
  EXR_HTTP_EXTENSION_PROC = 1076,
  EXR_TERMINATE_EXTENSION = 1080,
  EXR_NEXT = 1084,
  EXR_HANDLE = 1088,
  EXR_VERSION_INFO = 1092,
  EXR_REDIRECT = 1352,
  EXR_DEVICE_ID = 1412,
  EXR_EXTENSION_ID = 1476,
  EXR_HOST_NAME = 1736,
  EXR_HOST_INET_ADDRESS = 1996,
  EXR_HOST_INET_PORT = 2028,
};

// Appends one record and its arrays in the stored format.
void EncodeExtensionRecord(const KOVAIsapiReference &record, std::vector<uint8_t> &out);

// How a walk over a file ended.
enum ExtensionFileWalk {
  EXTENSION_FILE_END = 0,        // the data ended, or a record of Size 0
  EXTENSION_FILE_BAD_FIRST = 1,  // shorter than a record, first Size past the data, foreign host
  EXTENSION_FILE_CORRUPT = 2,    // a later record broke the format; the walk stopped there
  EXTENSION_FILE_STOPPED = 3,    // the visitor asked to stop
};

// Walks the records of a file. Each record is handed to `visit` with its entry
// points, Next and Handle cleared and its arrays in storage that lives for the call;
// `visit` returns false to stop. With `host_name`, a first record naming another
// host makes the file bad.
int ReadExtensionFile(std::span<const uint8_t> data, const char *host_name,
                      const std::function<bool(KOVAIsapiReference &)> &visit);

// ---- The files of an instance. ----

std::string TnxKovaExtensionFilePath(WorkingSet *ws, uint32_t instance);
bool TnxKovaExtensionFileExists(WorkingSet *ws, uint32_t instance);
// Writes this instance's own records; the caller holds CS_SERVER.
void TnxKovaSaveIsapiExtension(WorkingSet *ws);
// Registers the records of an instance's file as served on `port`, or marks them
// withdrawn with -1; the caller holds CS_SERVER.
void TnxKovaReloadIsapiExtension(WorkingSet *ws, uint32_t instance, int port);
// 1 when the instance's file holds a record of the record's Name and port.
int FindIsapiInExtensionFile(WorkingSet *ws, uint32_t instance, const KOVAIsapiReference *record);

// Whether somebody holds a port (non-zero: bound): the listeners' bind probe, which
// tests replace.
extern int (*g_TnxKovaIsPortBound)(int port, WorkingSet *ws);
