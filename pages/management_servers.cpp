// The per-address lists of management servers and their registration texts.
#include "pages/management_servers.h"

#include <strings.h>

#include <cstring>

#include "foundation/foundation.h"
#include "server/pool_strings.h"
#include "server/working_set.h"

namespace {

// Both the tag passed with lock and memory calls in this file.
constexpr char kLabel[] = "discover";
constexpr char kServerKey[] = "server=";
// sizeof counts the terminating NUL, so 8 - 1 leaves 7 characters to compare and to skip.
constexpr size_t kServerKeyLength = sizeof kServerKey - 1;

// Accepts 0 up to AddressCount - 1. The lists belong to CS_SERVER, so callers hold it before they
// ask.
bool ValidIndex(const WorkingSet *ws, int index) {
  return ws != nullptr && ws->ManagementServers != nullptr && index >= 0 && index < ws->AddressCount;
}

// Used for the debug lines alone; -1 stands in when there are no sockets. The index must already
// have passed ValidIndex.
int SocketOf(const WorkingSet *ws, int index) {
  return ws->DiscoverySockets != nullptr ? ws->DiscoverySockets[index] : -1;
}

// Where the "server=" entry begins (at the start or after a ';'), or npos.
size_t FindServerEntry(const std::string &text) {
  for (size_t at = 0; at <= text.size();) {
    // The comparison ignores case and is made only at the start of an entry, so "myserver=x" does
    // not match.
    if (text.size() - at >= kServerKeyLength &&
        strncasecmp(text.c_str() + at, kServerKey, kServerKeyLength) == 0)
      return at;
    const size_t next = text.find(';', at);
    if (next == std::string::npos) break;
    // After a trailing ';' this equals text.size(); the length test above then fails, find returns
    // npos and the loop ends.
    at = next + 1;
  }
  return std::string::npos;
}

// Clearing the whole field and copying at most 63 characters keeps the NUL at the end; a null name
// leaves the field empty.
void CopyName(char (&field)[64], const char *name) {
  memset(field, 0, sizeof field);
  if (name != nullptr) memcpy(field, name, strnlen(name, sizeof field - 1));
}

// The address is in network byte order, so its bytes in memory are already in dotted order. The
// result points into the caller's variable, hence the reference parameter: a copy would be gone on
// return.
const unsigned char *Octets(const uint32_t &address) {
  return reinterpret_cast<const unsigned char *>(&address);
}

void SetRegistration(WorkingSet *ws, ManagementServerEntry *entry, const std::string &text) {
  SetPoolString(&entry->Registration, text.c_str(), &ws->MemoryRoot, &ws->MemoryGroup, kLabel, __LINE__);
}

// Ignores case; a null text or one without the entry compares as "".
bool ServerValueIs(const char *text, const char *value) {
  return strcasecmp(ServerEntryValue(text).c_str(), value) == 0;
}

}  // namespace

bool IsRegistrationValue(const char *value) {
  if (value == nullptr) return false;
  // Looking one character past the limit tells 19, which passes, from 20, which fails, without
  // scanning a long input to its end.
  const size_t length = strnlen(value, kRegistrationValueMax + 1);
  if (length == 0 || length > kRegistrationValueMax) return false;
  for (size_t i = 0; i < length; ++i) {
    // Unsigned, so that bytes from 0x80 up are not taken for negative control characters.
    const unsigned char c = static_cast<unsigned char>(value[i]);
    // A ';' would end the entry early and let the value add further entries to the registration
    // text.
    if (c < 0x20 || c == 0x7F || c == ';' || c == '=') return false;
  }
  return true;
}

std::string ReplaceServerEntry(const std::string &text, const std::string &value) {
  std::string rest = text;
  const size_t at = FindServerEntry(rest);
  if (at != std::string::npos) {
    const size_t end = rest.find(';', at);
    // Takes the entry's own ';' with it: in "server=pending;x=1" the ';' is at 14, so 15
    // characters go and "x=1" stays, giving "x=1;server=" plus the value. Without a ';' the rest
    // of the text goes.
    rest.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  // Readers find the entry anywhere; the separator keeps it apart from what is left.
  if (rest.empty() || rest.back() != ';') rest += ';';
  // A text that held nothing else becomes ";server=" plus the value, which FindServerEntry still
  // finds, at position 1.
  return rest + kServerKey + value;
}

std::string ServerEntryValue(const char *text) {
  if (text == nullptr) return std::string();
  const std::string whole(text);
  const size_t at = FindServerEntry(whole);
  if (at == std::string::npos) return std::string();
  // Skips the 7 characters of the key, so "x=1;server=pending" has its entry at 4 and its value at
  // 11.
  const size_t begin = at + kServerKeyLength;
  const size_t end = whole.find(';', begin);
  return whole.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

int TnxKovaAddManagementServer(WorkingSet *ws, int addressIndex, const char *name, uint32_t address, int port,
                               int refresh) {
  // An empty name would equal the empty Name of an entry stored without one, and merge servers on
  // the same port that have different addresses.
  if (name != nullptr && name[0] == '\0') name = nullptr;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (!ValidIndex(ws, addressIndex)) {
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
    return 0;
  }
  ManagementServerEntry **link = &ws->ManagementServers[addressIndex];
  ManagementServerEntry *entry = nullptr;
  int count = 0;
  // The walk goes on after a match, though only the first match is kept. Without a match, link
  // ends at the last Next pointer, where a new entry is appended, and count is the length of the
  // list.
  for (; *link != nullptr; link = &(*link)->Next, ++count) {
    ManagementServerEntry *e = *link;
    if (entry != nullptr) continue;
    const bool sameName = name != nullptr && strncmp(e->Name, name, sizeof e->Name) == 0;
    // The port must agree, and then either the address or the name: a server that returns under a
    // new address but the same name keeps its entry.
    if (e->UrlPath != nullptr && strcmp(e->UrlPath, kActiveDiscoveryPath) == 0 && e->Port == port &&
        (e->Address == address || sameName))
      entry = e;
  }
  if (entry == nullptr) {
    // Reached only without a match, so a full list still renews the servers it holds.
    if (count >= kManagementServersPerAddress) {
      OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
      if (DebugCategory(DEBUG_DISCOVERY))
        DebugOutput("TnxKovaAddManagementServer[%dw]: %d.%d.%d.%d:%d refused, %d entries\n",
                    SocketOf(ws, addressIndex), Octets(address)[0], Octets(address)[1], Octets(address)[2],
                    Octets(address)[3], port, count);
      return 0;
    }
    entry = TnxKovaCallocArray<ManagementServerEntry>(&ws->MemoryRoot, &ws->MemoryGroup, 1, kLabel, __LINE__);
    if (entry == nullptr) {
      OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
      return 0;
    }
    entry->UrlPath =
        DuplicatePoolString(kActiveDiscoveryPath, &ws->MemoryRoot, &ws->MemoryGroup, kLabel, __LINE__);
    CopyName(entry->Name, name);
    entry->Address = address;
    entry->Port = static_cast<uint16_t>(port);
    // The entry is filled before it is linked, and both happen under CS_SERVER, so a reader
    // holding the lock finds it complete.
    SetRegistration(ws, entry, "server=pending");
    *link = entry;
    if (DebugCategory(DEBUG_DISCOVERY))
      DebugOutput("TnxKovaAddManagementServer[%dw]: %d.%d.%d.%d:%d '%s' added\n", SocketOf(ws, addressIndex),
                  Octets(address)[0], Octets(address)[1], Octets(address)[2], Octets(address)[3], port,
                  entry->Name);
  }
  // Only the low 16 bits count: 0x10000 does not refresh, 0x10001 does.
  if ((refresh & 0xFFFF) != 0) {
    if (name != nullptr) CopyName(entry->Name, name);
    // Zero means no address was given, so one found by name keeps its stored address.
    if (address != 0) entry->Address = address;
    // Leaving "unregistered" takes a refresh, while "disabled" below returns to "pending" on any
    // call.
    if (ServerValueIs(entry->Registration, "unregistered"))
      SetRegistration(ws, entry, ReplaceServerEntry(entry->Registration, "pending"));
  }
  entry->Time = time(nullptr);
  entry->LastStatus = 0;
  if (ServerValueIs(entry->Registration, "disabled"))
    SetRegistration(ws, entry, ReplaceServerEntry(entry->Registration, "pending"));
  // Read before the bit is set, otherwise the result would always be 0. A repeated call for an
  // active entry returns 0.
  const int wasInactive = (entry->Flags & MANAGEMENT_SERVER_ACTIVE) == 0 ? 1 : 0;
  entry->Flags |= MANAGEMENT_SERVER_ACTIVE;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return wasInactive;
}

int ModifyManagementServer(WorkingSet *ws, int addressIndex, uint32_t address, int port, const char *value) {
  // Checked before the lock is taken, since it needs nothing from the lists.
  if (!IsRegistrationValue(value)) return 0;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (!ValidIndex(ws, addressIndex)) {
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
    return 0;
  }
  ManagementServerEntry *entry = ws->ManagementServers[addressIndex];
  while (entry != nullptr && !(entry->Address == address && entry->Port == port)) entry = entry->Next;
  if (entry != nullptr) {
    // Entries other than "server=" survive the change. The new text is built as a separate string
    // first, so it does not depend on the pool string being replaced.
    SetRegistration(ws, entry,
                    ReplaceServerEntry(entry->Registration != nullptr ? entry->Registration : "", value));
    if (DebugCategory(DEBUG_DISCOVERY))
      DebugOutput("ModifyManagementServer[%dw]: %d.%d.%d.%d:%d '%s' '%s'\n", SocketOf(ws, addressIndex),
                  Octets(address)[0], Octets(address)[1], Octets(address)[2], Octets(address)[3], port,
                  entry->Name, entry->Registration != nullptr ? entry->Registration : "");
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  // The pointer is only tested here, not followed, because CS_SERVER has been released.
  return entry != nullptr ? 1 : 0;
}

// The working set, address and port play no part in the answer; a null name gives 0.
int IsHostNameSet(WorkingSet *, const char *name, uint32_t, int) {
  return name != nullptr && name[0] != '\0' ? 1 : 0;
}

// Takes no lock itself. The strings are copied, so the result can be used after the caller
// releases CS_SERVER.
std::vector<ManagementServerCopy> CopyManagementServers(WorkingSet *ws, int addressIndex, bool *hasList) {
  std::vector<ManagementServerCopy> copies;
  const ManagementServerEntry *entry =
      ValidIndex(ws, addressIndex) ? ws->ManagementServers[addressIndex] : nullptr;
  // Set before inactive entries are skipped, so a list with no active entry gives true and an
  // empty result.
  if (hasList != nullptr) *hasList = entry != nullptr;
  for (; entry != nullptr; entry = entry->Next) {
    if ((entry->Flags & MANAGEMENT_SERVER_ACTIVE) == 0) continue;
    copies.push_back({std::string(entry->Name, strnlen(entry->Name, sizeof entry->Name)), entry->Address,
                      entry->Port, entry->UrlPath != nullptr ? entry->UrlPath : "", entry->Time,
                      entry->LastStatus, entry->Registration != nullptr ? entry->Registration : ""});
  }
  return copies;
}
