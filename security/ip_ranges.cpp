// IP range sets of the login restrictions.
#include "security/ip_ranges.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/working_set.h"

namespace {

// Turns comma-separated address lists into linked lists of ranges and tests a login's address
// against them. BuildIPRangeSet parses first and then swaps the new list into the WorkingSet under
// CS_SERVER. The login test and the formatter walk the lists under the same lock, which keeps a
// rebuild from freeing an entry while they read it. Entries hold addresses in network byte order,
// turned to host order to be compared or printed.
constexpr const char kLabel[] = "security";

// "%d.%d.%d.%d" after leading blanks, each octet 0-255; what follows is not looked at.
bool ReadAddress(const char *text, uint32_t *address) {
  while (*text == ' ' || *text == '\t') ++text;
  uint32_t host = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (*text != '.') return false;
      ++text;
    }
    // An octet needs at least one digit, so "10..0.1" is refused.
    if (*text < '0' || *text > '9') return false;
    unsigned value = 0;
    int digits = 0;
    while (*text >= '0' && *text <= '9') {
      value = value * 10 + unsigned(*text - '0');
      // Tested after each digit, so value cannot overflow: "256" fails on its third digit and
      // "0001" on its fourth.
      if (++digits > 3 || value > 255) return false;
      ++text;
    }
    host = (host << 8) | value;
  }
  *address = htonl(host);
  return true;
}

// tail points at the link to fill next, which keeps the order of the list text without walking the
// nodes. The last node's Next is not assigned here, so the end of the list relies on zeroed
// memory.
IpRangeEntry *ParseList(WorkingSet *ws, const char *list, int32_t *count) {
  IpRangeEntry *first = nullptr, **tail = &first;
  *count = 0;
  std::string copy(list ? list : "");
  size_t at = 0;
  // The <= gives an empty list, or the empty entry behind a trailing comma, its turn; ReadAddress
  // then refuses it.
  while (at <= copy.size()) {
    size_t comma = copy.find(',', at);
    if (comma == std::string::npos) comma = copy.size();
    const std::string entry = copy.substr(at, comma - at);
    at = comma + 1;
    uint32_t low = 0, high = 0;
    if (!ReadAddress(entry.c_str(), &low)) {
      if (DebugCategory(DEBUG_SECURITY))
        DebugOutput("BuildIPRangeSet: %s\nLeft side of range or single address is scrogged.\n", entry.c_str());
      continue;
    }
    high = low;
    const size_t dash = entry.find('-');
    if (dash != std::string::npos) {
      if (!ReadAddress(entry.c_str() + dash + 1, &high)) {
        if (DebugCategory(DEBUG_SECURITY))
          DebugOutput("BuildIPRangeSet: %s\nRight side of range is missing or scrogged.\n", entry.c_str());
        // A bad right side does not drop the entry; it stands for its left address alone.
        high = low;
      }
    }
    if (CompareIPAddress(low, high) > 0) std::swap(low, high);
    auto *node = static_cast<IpRangeEntry *>(
        TnxKovaCallocMemory(&ws->MemoryRoot, &ws->MemoryGroup, 1, sizeof(IpRangeEntry), kLabel, __LINE__));
    if (node == nullptr) {
      if (DebugCategory(DEBUG_SECURITY))
        DebugOutput("BuildIPRangeSet: %s\nMemory allocation of IPRangeEntry failed.\n", entry.c_str());
      // The entries linked so far are kept and returned.
      break;
    }
    node->Low = low;
    node->High = high;
    *tail = node;
    tail = &node->Next;
    ++*count;
  }
  return first;
}

int GroupOfUser(const char *user) {
  if (user != nullptr && strcasecmp(user, "operator") == 0) return IP_GROUP_OPERATOR;
  if (user != nullptr && strcasecmp(user, "user") == 0) return IP_GROUP_USER;
  return IP_GROUP_ADMINISTRATOR;
}

bool InSet(const IpRangeSet *set, uint32_t address) {
  for (const IpRangeEntry *entry = set ? set->First : nullptr; entry; entry = entry->Next)
    if (IsAddressInRange(entry, address)) return true;
  return false;
}

void AddressText(uint32_t address, char *out, size_t size) {
  const uint32_t host = ntohl(address);
  snprintf(out, size, "%u.%u.%u.%u", host >> 24, (host >> 16) & 0xFF, (host >> 8) & 0xFF, host & 0xFF);
}

}  // namespace

int CompareIPAddress(uint32_t a, uint32_t b) {
  const uint32_t ha = ntohl(a), hb = ntohl(b);
  return ha < hb ? -1 : ha > hb ? 1 : 0;
}

bool IsAddressInRange(const IpRangeEntry *entry, uint32_t address) {
  return entry != nullptr && CompareIPAddress(entry->Low, address) <= 0 && CompareIPAddress(address, entry->High) <= 0;
}

void FreeIPRangeList(IpRangeEntry *first) {
  while (first != nullptr) {
    // Next must be read before its node is freed.
    IpRangeEntry *next = first->Next;
    TnxKovaFreeMemory(first, kLabel, __LINE__);
    first = next;
  }
}

// Keeps the IpRangeSet structures themselves; BuildIPRangeSet fills them again.
void ClearIPRangeSets(WorkingSet *ws) {
  for (IpRangeSet *set : ws->IPRangeSets) {
    if (set == nullptr) continue;
    FreeIPRangeList(set->First);
    set->First = nullptr;
    set->Count = 0;
  }
}

bool BuildIPRangeSet(WorkingSet *ws, const char *list, int group, bool include) {
  if (ws == nullptr || group < 0 || group > 2) return false;
  int32_t count = 0;
  IpRangeEntry *entries = ParseList(ws, list, &count);
  IpRangeEntry *old = nullptr;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  IpRangeSet *&set = ws->IPRangeSets[IpRangeSetIndex(group, include)];
  if (set == nullptr)
    set = static_cast<IpRangeSet *>(
        TnxKovaCallocMemory(&ws->MemoryRoot, &ws->MemoryGroup, 1, sizeof(IpRangeSet), kLabel, __LINE__));
  if (set != nullptr) {
    old = set->First;
    set->First = entries;
    set->Count = count;
  } else {
    // Without a set to hold them, the new entries are freed in place of the old ones and the
    // result is false.
    old = entries;
    count = 0;
  }
  FreeIPRangeList(old);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return count > 0;
}

bool IsAddressIPRestricted(WorkingSet *ws, uint32_t address, const char *user) {
  if (ws == nullptr) return false;
  const int group = GroupOfUser(user);
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  bool restricted = false;
  if (ws->IPRestriction) {
    const IpRangeSet *exclude = ws->IPRangeSets[IpRangeSetIndex(group, false)];
    const IpRangeSet *include = ws->IPRangeSets[IpRangeSetIndex(group, true)];
    restricted = InSet(exclude, address) || (include != nullptr && include->First != nullptr && !InSet(include, address));
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return restricted;
}

bool IsLoginIPRestricted(HttpRequest *request, const char *user) {
  if (request == nullptr) return false;
  return IsAddressIPRestricted(request->WorkingSet, request->ClientAddress, user);
}

std::string FormatIPRangeSet(WorkingSet *ws, int index, char separator) {
  std::string text;
  if (ws == nullptr || index < 0 || index > 5) return text;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  const IpRangeSet *set = ws->IPRangeSets[index];
  for (const IpRangeEntry *entry = set ? set->First : nullptr; entry; entry = entry->Next) {
    char low[16], high[16];
    AddressText(entry->Low, low, sizeof low);
    if (!text.empty()) text += separator;
    text += low;
    if (entry->High != entry->Low) {
      AddressText(entry->High, high, sizeof high);
      text += '-';
      text += high;
    }
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return text;
}
