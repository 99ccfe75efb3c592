// The extension registry of an instance: the registered record, registration of the
// host's extensions and of other instances' records, the lookup of the extension
// that serves a URL or a CIM-XML namespace, binding, holds and removal, status
// updates, and the deep copies of the message, property and status arrays.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/pool_types.h"
#include "tnxkova/extension.h"

struct WorkingSet;

// A registered extension, in the instance's memory. The public fields come first,
// then the link, the module handle, the version record and the serving instance.
struct KOVAIsapiReference {
  DWORD Size;  // sizeof(KOVAIsapiReference)
  char Name[260];
  char File[260];
  char Script[260];
  char UrlBase[260];
  DWORD Flags;
  DWORD DescriptionCount;
  KOVAMessage *Description;
  DWORD PropertiesCount;
  KOVAProperty *Properties;
  DWORD StatusCount;
  KOVAStatus *Status;
  PFN_GETEXTENSIONVERSION GetExtensionVersion;
  PFN_HTTPEXTENSIONPROC HttpExtensionProc;
  PFN_TERMINATEEXTENSION TerminateExtension;
  KOVAIsapiReference *Next;
  void *Handle;
  HSE_VERSION_INFO VersionInfo;
  char Redirect[60];
  char DeviceId[64];
  char ExtensionId[260];
  char HostName[260];
  char HostInetAddress[32];
  char HostInetPort[8];
  // Holds of running requests (under CS_SERVER); a removed record is freed by the
  // last drop.
  int Holds;
  int Removed;
};

// Registration results.
enum {
  KOVA_REGISTER_OK = 0,
  KOVA_REGISTER_NO_MEMORY = 1,
  KOVA_REGISTER_BAD_RECORD = 2,
  KOVA_REGISTER_COUNT_MISMATCH = 14,
};

// FindIsapi search flags.
enum {
  FIND_ISAPI_ROOT = 1,    // fall back to the instance's own "/" record
  FIND_ISAPI_PREFIX = 2,  // accept a record whose Name is a path prefix
};

// A zeroed record with its Size set.
inline void TnxKovaInitIsapiReference(KOVAIsapiReference *record) {
  *record = KOVAIsapiReference{};
  record->Size = sizeof(KOVAIsapiReference);
}

// ---- Count checks: at most `count` entries are looked at. ----
bool CheckMessageCount(DWORD count, const KOVAMessage *messages);
bool CheckPropertyCount(DWORD count, const KOVAProperty *properties);
bool CheckStatusCount(DWORD count, const KOVAStatus *status);
bool CheckIsapiLists(const KOVAIsapiReference *record);

// ---- Deep copies and frees, in root and group. Copies return 1 when a copy exists. ----
int TnxKovaCopyKOVAMessage(MemoryRoot *root, PoolGroup *group, KOVAMessage **to, const KOVAMessage *from,
                           DWORD count);
int CopyProperties(MemoryRoot *root, PoolGroup *group, KOVAProperty **to, const KOVAProperty *from, DWORD count);
int CopyStatus(MemoryRoot *root, PoolGroup *group, KOVAStatus **to, const KOVAStatus *from, DWORD count);
void TnxKovaFreeKOVAMessage(KOVAMessage **messages, DWORD *count);
void FreeProperties(KOVAProperty **properties, DWORD *count);
void FreeStatus(KOVAStatus **status, DWORD *count);

// ---- The list. The caller holds CS_SERVER for these two. ----
int TnxKovaRegisterIsapiReference(WorkingSet *ws, KOVAIsapiReference *record, KOVAIsapiReference **registered);
KOVAIsapiReference *FindIsapi(WorkingSet *ws, KOVAIsapiReference *record, KOVAIsapiReference **tail, int flags);

// Take CS_SERVER themselves. The result may be removed once the lock is left: the
// dispatcher uses the forms that take a hold before leaving it.
KOVAIsapiReference *FindIsapiForUrl(WorkingSet *ws, const char *url);
KOVAIsapiReference *TnxKovaFindAndHoldIsapiForUrl(WorkingSet *ws, const char *url);

// One request header, for the CIM-XML choice.
struct CimRequestHeader {
  const char *Name;
  const char *Value;
};
// The extension for a CIM-XML request with these headers, held when `hold` is set;
// `proxy_path` is set when the namespace asks for the built-in operations (the
// control block's path becomes "/proxy/cimom").
KOVAIsapiReference *TnxKovaMapCIMOMHeadersToExtension(WorkingSet *ws, const CimRequestHeader *headers, size_t count,
                                                      bool hold, bool *proxy_path);

// Binds the entry points of a registered record; the caller holds CS_SERVER.
void LoadIsapiReference(WorkingSet *ws, KOVAIsapiReference *record, PFN_HTTPEXTENSIONPROC procedure, int is_new);
// Unlinks a record; frees it now, or at the last drop while requests hold it.
// `lock` 1: take CS_SERVER for the call. Result: the record that followed it.
KOVAIsapiReference *RemoveIsapiReference(WorkingSet *ws, KOVAIsapiReference *record, int lock);
// A running request's hold on a record; the caller holds CS_SERVER.
void HoldIsapiReference(KOVAIsapiReference *record);
void DropIsapiReference(KOVAIsapiReference *record);

// Calls every registered TerminateExtension with 2; the caller holds CS_SERVER.
void TnxKovaTerminateExtensions(WorkingSet *ws);
// Registers the built-in extension "/" with the /Proxy procedure; the caller holds
// CS_SERVER. 0 or 1 (no memory).
int TnxKovaRegisterRootExtension(WorkingSet *ws);

void ReplaceCharacter(char *text, char from, char to);
void DumpIsapiExtension(const KOVAIsapiExtension *extension);
void DumpIsapiReference(const KOVAIsapiReference *record);

// The built-in /Proxy procedure that a record without its own gets at lookup. The
// proxy extension installs it; until then the server hooks' default serves the mapped
// file.
extern PFN_HTTPEXTENSIONPROC g_TnxKovaGenericProxyServer;
PFN_HTTPEXTENSIONPROC TnxKovaGenericProxyProcedure();
