// The extension registry: registration and deep copies, the lookup of the extension
// for a URL or a CIM-XML namespace, binding, holds and removal, status updates.
// CS_SERVER guards the list, every record in it and its arrays.
#include "server/extension_registry.h"

#include <arpa/inet.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/byte_codec.h"
#include "foundation/debug.h"
#include "foundation/os_locks.h"
#include "foundation/pool.h"
#include "foundation/unique_name.h"
#include "server/config_file.h"
#include "server/extension_file.h"
#include "server/proxy_prefix.h"
#include "server/server_hooks.h"
#include "server/working_set.h"

// Keeps the extension records in a singly linked list at ws->Extensions, each owning pool copies
// of its texts and arrays. Registration and URL lookup both fill a scratch record and pass it to
// FindIsapi, which completes its empty fields and picks a match; registration then updates that
// match or appends a new record. LoadIsapiReference binds a handler and saves the extension file
// when something is new. Removal unlinks a record at once but frees it only when its last hold is
// dropped. Several functions take no lock themselves, so their callers must be inside CS_SERVER.
PFN_HTTPEXTENSIONPROC g_TnxKovaGenericProxyServer = nullptr;

// The global, when set, wins over the hook. It is read at each call, but a later change does not
// reach records already bound, because LoadIsapiReference keeps an existing procedure.
PFN_HTTPEXTENSIONPROC TnxKovaGenericProxyProcedure() {
  return g_TnxKovaGenericProxyServer != nullptr ? g_TnxKovaGenericProxyServer : TnxKovaServerHooks.GenericProxyServer;
}

namespace {

constexpr const char *kLabel = "registry";
std::atomic<uint32_t> g_added_records{0};

// A null result means either no text or no memory, so callers test the source pointer too. Only
// the characters are copied; the closing NUL is the zeroed last byte of the block.
char *PoolText(MemoryRoot *root, PoolGroup *group, const char *text) {
  if (!text) return nullptr;
  size_t length = strlen(text);
  char *copy = static_cast<char *>(TnxKovaCallocMemory(root, group, length + 1, 1, kLabel, __LINE__));
  if (copy) memcpy(copy, text, length);
  return copy;
}

// Clearing the pointer keeps a second pass over the same entry from freeing the text twice.
void FreeText(char *&text) {
  if (text) TnxKovaFreeMemory(text, kLabel, __LINE__);
  text = nullptr;
}

// Copies a host's fixed text: at most 259 characters and a NUL.
void CopyField(char (&to)[260], const char (&from)[260]) {
  kova::CopyFixedText(reinterpret_cast<const uint8_t *>(from), 260, to, 260);
}

// Cuts text that is too long and turns null into an empty string, so the field always ends in a
// NUL.
template <size_t N>
void SetText(char (&to)[N], const char *from) {
  snprintf(to, N, "%s", from ? from : "");
}

// Entries 0..count-2 carry a Size, entry count-1 is the terminator; nothing past
// count is looked at.
template <typename Entry>
bool Terminated(DWORD count, const Entry *entries) {
  // An empty list is count 0 together with a null pointer; either one without the other is a
  // mismatch.
  if (count == 0 || !entries) return count == 0 && !entries;
  for (DWORD i = 0; i + 1 < count; ++i)
    if (entries[i].Size == 0) return false;
  return entries[count - 1].Size == 0;
}

// The outer list is checked first, since the loop relies on its count. Each entry's messages must
// keep the same rule; the terminator's own messages are not looked at.
template <typename Entry>
bool CheckEntries(DWORD count, const Entry *entries) {
  if (!Terminated(count, entries)) return false;
  for (DWORD i = 0; i + 1 < count; ++i)
    if (!CheckMessageCount(entries[i].DescriptionCount, entries[i].Description)) return false;
  return true;
}

// Also clears up half-built copies: entries not reached are zero, so the walk ends at the first
// Size of 0. The texts go before the array, which holds the only pointers to them.
template <typename Entry>
void FreeEntries(Entry **entries, DWORD *count) {
  if (*entries) {
    for (DWORD i = 0; i < *count; ++i) {
      Entry &e = (*entries)[i];
      FreeText(e.Name);
      TnxKovaFreeKOVAMessage(&e.Description, &e.DescriptionCount);
      if (e.Size == 0) break;
    }
    TnxKovaFreeMemory(*entries, kLabel, __LINE__);
  }
  *entries = nullptr;
  *count = 0;
}

// Returns 1 only when a copy was made; an empty source and a failed allocation both give 0 and a
// null list. Callers therefore set their count only on 1.
template <typename Entry>
int CopyEntries(MemoryRoot *root, PoolGroup *group, Entry **to, const Entry *from, DWORD count) {
  *to = nullptr;
  if (!from || count == 0) return 0;
  Entry *copy = TnxKovaCallocArray<Entry>(root, group, count, kLabel, __LINE__);
  if (!copy) return 0;
  for (DWORD i = 0; i < count && from[i].Size; ++i) {
    copy[i] = from[i];
    // The assignment above brought the source's pointers along. They must be cleared before any
    // jump to the failure path, or FreeEntries would free memory that belongs to the source.
    copy[i].Name = nullptr;
    copy[i].Description = nullptr;
    copy[i].DescriptionCount = 0;
    if (from[i].Name && !(copy[i].Name = PoolText(root, group, from[i].Name))) goto failed;
    if (from[i].Description && from[i].DescriptionCount) {
      if (!TnxKovaCopyKOVAMessage(root, group, &copy[i].Description, from[i].Description,
                                  from[i].DescriptionCount))
        goto failed;
      // Set only after the messages are copied, so that pointer and count stay in step.
      copy[i].DescriptionCount = from[i].DescriptionCount;
    }
  }
  *to = copy;
  return 1;
failed:
  // FreeEntries zeroes the count it is given, so it gets a local one.
  DWORD n = count;
  FreeEntries(&copy, &n);
  return 0;
}

// Call only for a record that is out of the list and has no holds; RemoveLocked and
// DropIsapiReference both check this.
void FreeRecord(KOVAIsapiReference *record) {
  TnxKovaFreeKOVAMessage(&record->Description, &record->DescriptionCount);
  FreeProperties(&record->Properties, &record->PropertiesCount);
  FreeStatus(&record->Status, &record->StatusCount);
  TnxKovaFreeMemory(record, kLabel, __LINE__);
}

// `prefix` is `text` or a path prefix of it: followed in it by the end or '/'.
bool PathPrefix(const std::string &prefix, const std::string &text) {
  // "/app" matches "/app" and "/app/x" but not "/apple". A bare "/" does not match "/app" either,
  // which is why FindIsapi tracks the root record separately.
  return prefix.size() <= text.size() && strncasecmp(prefix.c_str(), text.c_str(), prefix.size()) == 0 &&
         (text.size() == prefix.size() || text[prefix.size()] == '/');
}

// `prefix` over its own length.
bool PrefixOver(const char *prefix, const char *text) { return strncasecmp(prefix, text, strlen(prefix)) == 0; }

void DottedAddress(uint32_t net_ip, char *out, size_t size) {
  const uint8_t *b = reinterpret_cast<const uint8_t *>(&net_ip);
  snprintf(out, size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

// Walks the links rather than the records, so the head needs no special case. A record that is not
// in the list changes nothing.
void Unlink(WorkingSet *ws, KOVAIsapiReference *record) {
  for (KOVAIsapiReference **link = &ws->Extensions; *link; link = &(*link)->Next) {
    if (*link == record) {
      *link = record->Next;
      return;
    }
  }
}

// Next is read first, because it is cleared here and the record may be freed. A held record stays
// allocated with Removed set until DropIsapiReference releases the last hold.
KOVAIsapiReference *RemoveLocked(WorkingSet *ws, KOVAIsapiReference *record) {
  KOVAIsapiReference *next = record->Next;
  Unlink(ws, record);
  record->Next = nullptr;
  record->Removed = 1;
  if (record->Holds == 0) FreeRecord(record);
  return next;
}

}  // namespace

// ---- Count checks, copies and frees ----

bool CheckMessageCount(DWORD count, const KOVAMessage *messages) { return Terminated(count, messages); }
bool CheckPropertyCount(DWORD count, const KOVAProperty *properties) { return CheckEntries(count, properties); }
bool CheckStatusCount(DWORD count, const KOVAStatus *status) { return CheckEntries(count, status); }

// TnxKovaRegisterIsapiReference does not run this check itself; KOVARegisterIsapiExtension does so
// before handing its record over.
bool CheckIsapiLists(const KOVAIsapiReference *record) {
  return CheckMessageCount(record->DescriptionCount, record->Description) &&
         CheckPropertyCount(record->PropertiesCount, record->Properties) &&
         CheckStatusCount(record->StatusCount, record->Status);
}

// Allocates all count slots but fills them only up to the first Size of 0, so the rest stay zero
// and end the list. As in CopyEntries, 0 stands for an empty source as well as a failure.
int TnxKovaCopyKOVAMessage(MemoryRoot *root, PoolGroup *group, KOVAMessage **to, const KOVAMessage *from,
                           DWORD count) {
  *to = nullptr;
  if (!from || count == 0) return 0;
  KOVAMessage *copy = TnxKovaCallocArray<KOVAMessage>(root, group, count, kLabel, __LINE__);
  if (!copy) return 0;
  for (DWORD i = 0; i < count && from[i].Size; ++i) {
    copy[i].Size = from[i].Size;
    // A missing text in the source stays null; it is a failure only when there was text and no
    // copy came back.
    if ((from[i].Language && !(copy[i].Language = PoolText(root, group, from[i].Language))) ||
        (from[i].Content && !(copy[i].Content = PoolText(root, group, from[i].Content)))) {
      DWORD n = count;
      TnxKovaFreeKOVAMessage(&copy, &n);
      return 0;
    }
  }
  *to = copy;
  return 1;
}

int CopyProperties(MemoryRoot *root, PoolGroup *group, KOVAProperty **to, const KOVAProperty *from, DWORD count) {
  return CopyEntries(root, group, to, from, count);
}

int CopyStatus(MemoryRoot *root, PoolGroup *group, KOVAStatus **to, const KOVAStatus *from, DWORD count) {
  return CopyEntries(root, group, to, from, count);
}

// Stops at the terminator or at the count, whichever comes first, and frees the terminator's texts
// too. A null list just has its count reset.
void TnxKovaFreeKOVAMessage(KOVAMessage **messages, DWORD *count) {
  if (*messages) {
    for (DWORD i = 0; i < *count; ++i) {
      FreeText((*messages)[i].Language);
      FreeText((*messages)[i].Content);
      if ((*messages)[i].Size == 0) break;
    }
    TnxKovaFreeMemory(*messages, kLabel, __LINE__);
  }
  *messages = nullptr;
  *count = 0;
}

void FreeProperties(KOVAProperty **properties, DWORD *count) { FreeEntries(properties, count); }
void FreeStatus(KOVAStatus **status, DWORD *count) { FreeEntries(status, count); }

void ReplaceCharacter(char *text, char from, char to) {
  for (; text && *text; ++text)
    if (*text == from) *text = to;
}

// ---- Matching ----

KOVAIsapiReference *FindIsapi(WorkingSet *ws, KOVAIsapiReference *rec, KOVAIsapiReference **tail, int flags) {
  // Works in three steps: complete rec in place, walk the list once collecting candidates, then
  // choose among them by rank. The caller sees the completed fields, and registration stores them.
  // This early return leaves tail unwritten.
  if (!ws || !rec || rec->Size != sizeof(KOVAIsapiReference) || !rec->Name[0]) return nullptr;
  rec->Name[259] = '\0';
  if (rec->Name[0] != '/') {
    // "app" becomes "/app". A name that already fills all 259 characters loses its last one to
    // make room.
    memmove(rec->Name + 1, rec->Name, 258);
    rec->Name[0] = '/';
    rec->Name[259] = '\0';
  }
  bool name_is_key = false;
  // A name that starts with a proxy redirect supplies Redirect itself and is already the whole
  // key; prepending the redirect again would double it.
  if (size_t length = ParseProxyRedirect(rec->Name, nullptr, nullptr)) {
    memcpy(rec->Redirect, rec->Name, length);
    rec->Redirect[length] = '\0';
    name_is_key = true;
  }
  if (!rec->HostName[0]) SetText(rec->HostName, ws->HostName);
  if (!rec->HostInetAddress[0]) DottedAddress(ws->HostNetIp, rec->HostInetAddress, sizeof rec->HostInetAddress);
  if (!rec->HostInetPort[0]) snprintf(rec->HostInetPort, sizeof rec->HostInetPort, "%u", unsigned(WorkingSetPort(ws)));
  if (!rec->Redirect[0])
    snprintf(rec->Redirect, sizeof rec->Redirect, "/Proxy/%s/%s", rec->HostInetAddress, rec->HostInetPort);
  ReplaceCharacter(rec->Redirect, '.', '_');
  // An empty DeviceId decides here that UrlBase comes from ExtensionBase instead of Redirect, so
  // DeviceId may be filled in only afterwards.
  if (!rec->UrlBase[0]) {
    if (rec->DeviceId[0])
      SetText(rec->UrlBase, rec->Redirect);
    else if (ws->Parameters)
      SetText(rec->UrlBase, ws->Parameters->ExtensionBase);
  }
  if (!rec->DeviceId[0]) SetText(rec->DeviceId, ws->DeviceId);

  const std::string name = rec->Name;
  // With the redirect above, "/app" gives the key "/Proxy/10_0_0_5/2301/app" and the root
  // "/Proxy/10_0_0_5/2301/".
  const std::string key = name_is_key ? name : std::string(rec->Redirect) + name;
  const std::string root = std::string(rec->Redirect) + "/";

  // Each candidate is overwritten by a later match, so the last one in list order counts, not the
  // longest.
  KOVAIsapiReference *root_c = nullptr, *script_c = nullptr, *prefix_c = nullptr, *exact_c = nullptr;
  KOVAIsapiReference *last = nullptr;
  for (KOVAIsapiReference *r = ws->Extensions; r;) {
    const std::string rk = std::string(r->Redirect) + r->Name;
    // Compared over the stored record's length: an empty stored UrlBase agrees with every request.
    bool ports_agree = PrefixOver(r->UrlBase, rec->UrlBase) && PrefixOver(r->HostInetPort, rec->HostInetPort);
    // A registration updates only the record of the same key; a merely longer name
    // is another extension.
    bool exact = flags == 0 ? strcasecmp(rk.c_str(), key.c_str()) == 0 && ports_agree
                            : PathPrefix(rk, key) && ports_agree;
    // Same name, UrlBase and port under another key: the new registration replaces this record.
    // Lookups pass flags and so remove nothing here. Roots and stored ports that begin with 2301
    // are spared.
    if (!exact && flags == 0 && strcmp(r->Name, "/") != 0 && strcasecmp(r->Name, rec->Name) == 0 && ports_agree &&
        strncmp(r->HostInetPort, "2301", 4) != 0) {
      if (DebugCategory(DEBUG_ISAPI)) DebugOutput("FindIsapi: Remove Duplicate Isapi! '%s%s'\n", r->Redirect, r->Name);
      // The loop goes on before last is set, so tail cannot end up at a removed record.
      r = RemoveLocked(ws, r);
      continue;
    }
    if (strcasecmp(rk.c_str(), root.c_str()) == 0) root_c = r;
    if (r->Script[0] && strcasecmp(r->Script, rec->Script) == 0) script_c = r;
    // Looks at the name alone, not at redirect or port, so this match ranks below an exact one.
    if (PathPrefix(r->Name, name)) prefix_c = r;
    if (exact) exact_c = r;
    last = r;
    r = r->Next;
  }
  // Null for an empty list, which tells registration to set the head instead.
  if (tail) *tail = last;
  // A Script match outranks the key. With flags 0 only these first two can be returned, so a
  // registration never lands on a mere prefix or root match.
  if (script_c) return script_c;
  if (exact_c) return exact_c;
  if ((flags & FIND_ISAPI_PREFIX) && prefix_c) return prefix_c;
  if ((flags & FIND_ISAPI_ROOT) && root_c) return root_c;
  return nullptr;
}

// ---- Adding, binding, removing ----

int TnxKovaRegisterIsapiReference(WorkingSet *ws, KOVAIsapiReference *rec, KOVAIsapiReference **registered) {
  // Takes no lock; KOVARegisterIsapiExtension enters CS_SERVER around the call. The record handed
  // back through registered still belongs to the list.
  if (registered) *registered = nullptr;
  if (!ws || !rec || rec->Size != sizeof(KOVAIsapiReference) || !rec->Name[0]) return KOVA_REGISTER_BAD_RECORD;
  KOVAIsapiReference *tail = nullptr;
  KOVAIsapiReference *r = FindIsapi(ws, rec, &tail, 0);
  bool added = false;
  if (r) {
    // Only the arrays that rec brings are freed. The copies below fill empty slots alone, so
    // registering again without Status keeps the old status entries.
    if (rec->Description && rec->DescriptionCount) TnxKovaFreeKOVAMessage(&r->Description, &r->DescriptionCount);
    if (rec->Properties && rec->PropertiesCount) FreeProperties(&r->Properties, &r->PropertiesCount);
    if (rec->Status && rec->StatusCount) FreeStatus(&r->Status, &r->StatusCount);
  } else {
    r = TnxKovaCallocArray<KOVAIsapiReference>(&ws->MemoryRoot, &ws->MemoryGroup, 1, kLabel, __LINE__);
    if (!r) return KOVA_REGISTER_NO_MEMORY;
    *r = *rec;
    // The assignment copied the caller's array pointers and list state. They are cleared so that
    // the new record neither frees the caller's arrays nor keeps a stale link or hold.
    r->Next = nullptr;
    r->Holds = 0;
    r->Removed = 0;
    r->Description = nullptr;
    r->DescriptionCount = 0;
    r->Properties = nullptr;
    r->PropertiesCount = 0;
    r->Status = nullptr;
    r->StatusCount = 0;
    // An id that came with the record is kept. Otherwise time, counter and the low 32 bits of the
    // record's address are joined, so that ids made within one second still differ.
    if (!r->ExtensionId[0]) {
      char when[8], counter[4];
      EncodeBase32(uint32_t(time(nullptr)), when, 6);
      EncodeBase32(g_added_records.fetch_add(1), counter, 2);
      snprintf(r->ExtensionId, sizeof r->ExtensionId, "%s:%6.6s%2.2s:%08X", r->DeviceId, when, counter,
               unsigned(reinterpret_cast<uintptr_t>(r) & 0xFFFFFFFFu));
    }
    if (tail)
      tail->Next = r;
    else
      ws->Extensions = r;
    added = true;
  }
  // Taken over for new and existing records alike. On an update Name, Redirect and the host name
  // and address stay as first registered.
  memcpy(r->File, rec->File, sizeof r->File);
  memcpy(r->Script, rec->Script, sizeof r->Script);
  memcpy(r->UrlBase, rec->UrlBase, sizeof r->UrlBase);
  r->Flags = rec->Flags;
  // The one port change an existing record takes is to "-1".
  if (strcmp(rec->HostInetPort, "-1") == 0) memcpy(r->HostInetPort, rec->HostInetPort, sizeof r->HostInetPort);
  MemoryRoot *root = &ws->MemoryRoot;
  PoolGroup *group = &ws->MemoryGroup;
  // Each count is set only when its copy succeeded; after a failed copy the pair stays null and 0,
  // which the list checks accept.
  if (!r->Description && !r->DescriptionCount &&
      TnxKovaCopyKOVAMessage(root, group, &r->Description, rec->Description, rec->DescriptionCount))
    r->DescriptionCount = rec->DescriptionCount;
  if (!r->Properties && !r->PropertiesCount &&
      CopyProperties(root, group, &r->Properties, rec->Properties, rec->PropertiesCount))
    r->PropertiesCount = rec->PropertiesCount;
  if (!r->Status && !r->StatusCount && CopyStatus(root, group, &r->Status, rec->Status, rec->StatusCount))
    r->StatusCount = rec->StatusCount;

  // A new record is always saved to the file; an updated one only if this call binds its
  // procedure.
  LoadIsapiReference(ws, r, rec->HttpExtensionProc, added ? 1 : 0);
  if (strcmp(r->HostInetPort, "-1") != 0) ws->Flags.fetch_or(WS_REGISTRATION_WANTED);
  TnxKovaUpdateConfiguration(ws, 0);
  // A countdown at 0 or above is set back to 10; a negative value is left alone.
  if (ws->OrphanCountdown.load() >= 0) ws->OrphanCountdown.store(10);
  if (registered) *registered = r;
  return KOVA_REGISTER_OK;
}

// Binds a record that has no procedure and, when that or is_new marks a change, writes the
// extension file. The save needs CS_SERVER, so every caller must hold it, lookups included.
void LoadIsapiReference(WorkingSet *ws, KOVAIsapiReference *r, PFN_HTTPEXTENSIONPROC procedure, int is_new) {
  if (!r) return;
  // Tested before the binding, so a record that names a File is not given the generic procedure
  // and can stay without one.
  if (!r->HttpExtensionProc && r->File[0]) {
    // No module loader: a named module stays a name.
    if (DebugCategory(DEBUG_ISAPI)) DebugOutput("LoadIsapiReference[%dw]: '%s' not loaded\n", ws->Socket, r->File);
  } else if (!r->HttpExtensionProc && procedure) {
    r->HttpExtensionProc = procedure;
    is_new = 1;
  }
  if (!is_new) return;
  // VersionInfo is part of the stored record, so it is filled in before the save.
  if (r->GetExtensionVersion) r->GetExtensionVersion(&r->VersionInfo);
  TnxKovaSaveIsapiExtension(ws);
}

// Pass lock 0 when already inside CS_SERVER, as cleanUpIsapiList does. A caller that walks on from
// the returned record must keep the section, or that record could be removed meanwhile.
KOVAIsapiReference *RemoveIsapiReference(WorkingSet *ws, KOVAIsapiReference *record, int lock) {
  if (!ws || !record) return nullptr;
  if (lock) OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  KOVAIsapiReference *next = RemoveLocked(ws, record);
  if (lock) OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return next;
}

// The count is raised without a lock of its own, so the caller must be inside CS_SERVER. Every
// hold needs one DropIsapiReference.
void HoldIsapiReference(KOVAIsapiReference *record) {
  if (record) ++record->Holds;
}

void DropIsapiReference(KOVAIsapiReference *record) {
  // Surplus drops are ignored. A record removed while Holds was 1 is freed by the drop that brings
  // it to 0, so the pointer must not be used afterwards; a record still listed just loses the
  // hold.
  if (!record || record->Holds <= 0) return;
  if (--record->Holds == 0 && record->Removed) FreeRecord(record);
}

// ---- Lookups ----

namespace {

// Only the name is set, cut to 259 characters; FindIsapi fills in this server's address and port,
// so a URL without a redirect is looked up under the server's own key.
KOVAIsapiReference *FindForUrlLocked(WorkingSet *ws, const char *url) {
  if (!ws || !url) return nullptr;
  KOVAIsapiReference rec;
  TnxKovaInitIsapiReference(&rec);
  snprintf(rec.Name, sizeof rec.Name, "%s", url);
  KOVAIsapiReference *r = FindIsapi(ws, &rec, nullptr, FIND_ISAPI_ROOT | FIND_ISAPI_PREFIX);
  // Late binding for records that have no procedure yet. One that names a File stays unbound, so
  // the result can still lack a procedure.
  if (r && !r->HttpExtensionProc) LoadIsapiReference(ws, r, TnxKovaGenericProxyProcedure(), 0);
  return r;
}

}  // namespace

// The result is not held, so it is good only while nothing removes the record. Use
// TnxKovaFindAndHoldIsapiForUrl to keep it longer.
KOVAIsapiReference *FindIsapiForUrl(WorkingSet *ws, const char *url) {
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  KOVAIsapiReference *r = FindForUrlLocked(ws, url);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return r;
}

KOVAIsapiReference *TnxKovaFindAndHoldIsapiForUrl(WorkingSet *ws, const char *url) {
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  KOVAIsapiReference *r = FindForUrlLocked(ws, url);
  // Held in the same locked span as the lookup, so no removal can come between them. The caller
  // gives it back with DropIsapiReference.
  HoldIsapiReference(r);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return r;
}

// Picks the extension from the first CIMObject header whose namespace has the expected prefix.
// With hold set, the result must be dropped by the caller; proxy_path is written even when no
// extension is found.
KOVAIsapiReference *TnxKovaMapCIMOMHeadersToExtension(WorkingSet *ws, const CimRequestHeader *headers, size_t count,
                                                      bool hold, bool *proxy_path) {
  if (proxy_path) *proxy_path = false;
  if (!ws) return nullptr;
  char space[260] = "";
  bool proxy = false;
  for (size_t i = 0; headers && i < count; ++i) {
    if (!headers[i].Name || !headers[i].Value || strcasecmp(headers[i].Name, "CIMObject") != 0) continue;
    const char *value = headers[i].Value;
    while (*value == ' ') ++value;
    // The prefix is 12 characters, and a length of 14 asks for at least two more behind it.
    // "root/tarnex/storage" leaves "storage", which matches the record named "/storage".
    if (strnlen(value, 14) < 14 || strncasecmp(value, "root/tarnex/", 12) != 0) continue;
    snprintf(space, sizeof space, "%s", value + 12);
    proxy = strncasecmp(space, "proxy", 5) == 0;
    break;
  }
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  KOVAIsapiReference *chosen = nullptr;
  if (proxy) {
    // The CIM-XML operations on the server's own settings are the built-in "/".
    chosen = FindForUrlLocked(ws, "/");
  } else {
    // The first record flagged as default is remembered on the way and used when there is no
    // usable header or no name matches.
    KOVAIsapiReference *fallback = nullptr;
    for (KOVAIsapiReference *r = ws->Extensions; r; r = r->Next) {
      if (!fallback && (r->Flags & KOVA_EXTENSION_CIM_DEFAULT)) fallback = r;
      if (space[0] && r->Name[0] && strcasecmp(r->Name + 1, space) == 0) {
        chosen = r;
        break;
      }
    }
    if (!chosen) chosen = fallback;
    if (chosen && !chosen->HttpExtensionProc) LoadIsapiReference(ws, chosen, TnxKovaGenericProxyProcedure(), 0);
  }
  if (!chosen && DebugCategory(DEBUG_CIMOMSUPPORT))
    DebugOutput("TnxKovaMapCIMOMNamespaceToExtension: no extension for '%s'\n", space);
  // Must happen before the section is left, or the record could be freed first.
  if (chosen && hold) HoldIsapiReference(chosen);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (proxy_path) *proxy_path = proxy;
  return chosen;
}

// ---- The exported interface ----

int KOVARegisterIsapiExtension(WorkingSet *ws, KOVAIsapiExtension *extension) {
  // Turns the host's structure into a scratch record, checks and tidies it without the lock, then
  // registers it inside CS_SERVER.
  if (!ws || !extension || extension->Size != sizeof(KOVAIsapiExtension) || !extension->Name[0])
    return KOVA_REGISTER_BAD_RECORD;
  KOVAIsapiReference rec;
  TnxKovaInitIsapiReference(&rec);
  CopyField(rec.Name, extension->Name);
  CopyField(rec.File, extension->File);
  CopyField(rec.Script, extension->Script);
  CopyField(rec.UrlBase, extension->UrlBase);
  rec.Flags = extension->Flags;
  rec.DescriptionCount = extension->DescriptionCount;
  // The arrays are borrowed, not copied, at this point. Registration makes its own copies, so the
  // host keeps ownership and may release its arrays after the call.
  rec.Description = extension->Description;
  rec.PropertiesCount = extension->PropertiesCount;
  rec.Properties = extension->Properties;
  rec.StatusCount = extension->StatusCount;
  rec.Status = extension->Status;
  rec.GetExtensionVersion = extension->GetExtensionVersion;
  rec.HttpExtensionProc = extension->HttpExtensionProc;
  rec.TerminateExtension = extension->TerminateExtension;
  // Must precede registration, whose copy loops trust count to cover the array.
  if (!CheckIsapiLists(&rec)) {
    if (DebugCategory(DEBUG_ISAPI))
      DebugOutput("KOVARegisterIsapiExtension: Extension %s had a count/list length mismatch\n", rec.Name);
    return KOVA_REGISTER_COUNT_MISMATCH;
  }
  ReplaceCharacter(rec.UrlBase, '\\', '/');
  // Strips all trailing slashes: "/web//" becomes "/web". A lone "/" becomes empty, which
  // FindIsapi treats as not given and replaces with a default.
  for (size_t n = strlen(rec.UrlBase); n > 0 && (rec.UrlBase[n - 1] == '/' || rec.UrlBase[n - 1] == '\\'); --n)
    rec.UrlBase[n - 1] = '\0';
  if (ws->Parameters && (ws->Parameters->Flags & StartupHiddenExtensions)) rec.Flags |= KOVA_EXTENSION_HIDDEN;

  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  int result = TnxKovaRegisterIsapiReference(ws, &rec, nullptr);
  ws->Registered.store(0);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return result;
}

int KOVAStatusUpdate(WorkingSet *ws, const char *extension_name, const char *status_name, DWORD message_count,
                     KOVAMessage *messages, DWORD *condition, DWORD *status) {
  // Returns 1 when anything changed. Unusable messages are dropped, but condition and status are
  // still applied.
  if (!ws || !extension_name || !status_name) return 0;
  // The registration's count check decides whether the messages are trusted.
  bool messages_usable = messages && message_count && CheckMessageCount(message_count, messages);
  if (messages && message_count && !messages_usable && DebugCategory(DEBUG_ISAPI))
    DebugOutput("KOVAStatusUpdate: %s %s count/list length mismatch, messages ignored\n", extension_name,
                status_name);
  int changed = 0;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (KOVAIsapiReference *r = ws->Extensions; r; r = r->Next) {
    // The walk does not stop at the first hit, since several records can carry the same name, for
    // example on different ports.
    if (!r->Status || strcasecmp(r->Name, extension_name) != 0) continue;
    KOVAStatus *entry = nullptr;
    for (DWORD i = 0; i < r->StatusCount && r->Status[i].Size; ++i) {
      if (r->Status[i].Name && strcasecmp(r->Status[i].Name, status_name) == 0) {
        entry = &r->Status[i];
        break;
      }
    }
    if (!entry) continue;
    if (messages_usable) {
      // With equal counts the texts are replaced one by one, and only where the language at the
      // same index agrees. With any other count the whole list is exchanged.
      if (message_count == entry->DescriptionCount && entry->Description) {
        for (DWORD i = 0; i < message_count && entry->Description[i].Size && messages[i].Size; ++i) {
          KOVAMessage &old = entry->Description[i];
          const KOVAMessage &given = messages[i];
          if (!old.Language || !given.Language || strcasecmp(old.Language, given.Language) != 0) continue;
          // Letter case is ignored, so a text that differs only in case does not count as a
          // change.
          if (old.Content && given.Content && strcasecmp(old.Content, given.Content) == 0) continue;
          if (!old.Content && !given.Content) continue;
          char *copy = PoolText(&ws->MemoryRoot, &ws->MemoryGroup, given.Content);
          // The copy is made before the old text is freed, so running out of memory keeps the old
          // text. A null Content is no failure: it clears the text.
          if (given.Content && !copy) continue;
          FreeText(old.Content);
          old.Content = copy;
          changed = 1;
        }
      } else {
        KOVAMessage *copy = nullptr;
        // Same order for a whole list: the old one is freed only once the new one exists.
        if (TnxKovaCopyKOVAMessage(&ws->MemoryRoot, &ws->MemoryGroup, &copy, messages, message_count)) {
          TnxKovaFreeKOVAMessage(&entry->Description, &entry->DescriptionCount);
          entry->Description = copy;
          entry->DescriptionCount = message_count;
          changed = 1;
        }
      }
    }
    // A null pointer means leave this value alone. Comparing first keeps an unchanged value from
    // causing a save.
    if (condition && *condition != entry->Condition) {
      entry->Condition = *condition;
      changed = 1;
    }
    if (status && *status != entry->Status) {
      entry->Status = *status;
      changed = 1;
    }
  }
  // Saved once after all records are done, still inside CS_SERVER as the save requires.
  if (changed) TnxKovaSaveIsapiExtension(ws);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return changed;
}

// ---- Start-up and shutdown ----

void TnxKovaTerminateExtensions(WorkingSet *ws) {
  // Only notifies the extensions: the records stay listed and bound, and no lock is taken here.
  for (KOVAIsapiReference *r = ws ? ws->Extensions : nullptr; r; r = r->Next)
    if (r->TerminateExtension) r->TerminateExtension(2);
}

// Gives the built-in "/" its procedure directly, so it is bound as soon as it is added. Takes no
// lock; a null ws is turned down by the registration.
int TnxKovaRegisterRootExtension(WorkingSet *ws) {
  KOVAIsapiReference rec;
  TnxKovaInitIsapiReference(&rec);
  rec.Name[0] = '/';
  if (ws && ws->Parameters) SetText(rec.UrlBase, ws->Parameters->ExtensionBase);
  rec.HttpExtensionProc = TnxKovaGenericProxyProcedure();
  return TnxKovaRegisterIsapiReference(ws, &rec, nullptr);
}

// ---- Dumps ----

void DumpIsapiExtension(const KOVAIsapiExtension *e) {
  // The precision of 259 bounds each text, because a host's fixed field may lack its NUL.
  if (!e || !DebugCategory(DEBUG_CONFIGURATION)) return;
  DebugOutput("KOVAIsapiExtension %p: Size %u Name '%.259s' File '%.259s' Script '%.259s' UrlBase '%.259s' Flags %08X "
              "Descriptions %u Properties %u Status %u\n",
              static_cast<const void *>(e), e->Size, e->Name, e->File, e->Script, e->UrlBase, e->Flags,
              e->DescriptionCount, e->PropertiesCount, e->StatusCount);
  DebugHexDump("KOVAIsapiExtension", e, int(sizeof *e));
}

void DumpIsapiReference(const KOVAIsapiReference *r) {
  if (!r || !DebugCategory(DEBUG_CONFIGURATION)) return;
  DebugOutput("KOVAIsapiReference %p: Name '%s' UrlBase '%s' Flags %08X Redirect '%s' DeviceId '%s' ExtensionId '%s' "
              "Host '%s' %s:%s Holds %d\n",
              static_cast<const void *>(r), r->Name, r->UrlBase, r->Flags, r->Redirect, r->DeviceId, r->ExtensionId,
              r->HostName, r->HostInetAddress, r->HostInetPort, r->Holds);
  DebugHexDump("KOVAIsapiReference", r, int(sizeof *r));
}
