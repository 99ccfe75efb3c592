// The per-group IP include and exclude lists that restrict logins: parsing a list into
// a set of ranges, comparing addresses octet by octet, and the login test.
#pragma once

#include <cstdint>
#include <string>

struct WorkingSet;
struct HttpRequest;

// Addresses are IPv4 in network byte order.
struct IpRangeEntry {
  IpRangeEntry *Next;
  uint32_t Low;
  uint32_t High;
};

struct IpRangeSet {
  IpRangeEntry *First;
  int32_t Count;
};

// Groups of the lists; WorkingSet::IPRangeSets holds the exclude sets of the three
// groups, then their include sets.
enum IpRangeGroup {
  IP_GROUP_ADMINISTRATOR = 0,
  IP_GROUP_OPERATOR = 1,
  IP_GROUP_USER = 2,
};
inline int IpRangeSetIndex(int group, bool include) { return (include ? 3 : 0) + group; }

// Replaces the group's include or exclude set with the entries of list, separated by
// ','; each a single address or "low-high". Bad entries are skipped. Takes CS_SERVER.
// True when the new set is not empty.
bool BuildIPRangeSet(WorkingSet *ws, const char *list, int group, bool include);
// -1, 0 or 1, first octet most significant.
int CompareIPAddress(uint32_t a, uint32_t b);
bool IsAddressInRange(const IpRangeEntry *entry, uint32_t address);
void FreeIPRangeList(IpRangeEntry *first);
// Frees and empties every set; the caller holds CS_SERVER.
void ClearIPRangeSets(WorkingSet *ws);

// The login of user from address is refused by the lists: IP-restricted logins are
// on, and the address is in the group's exclude set or outside its non-empty include
// set. "operator" and "user" (any case) choose their groups, any other name the
// administrator's. Reads the sets under CS_SERVER.
bool IsAddressIPRestricted(WorkingSet *ws, uint32_t address, const char *user);
bool IsLoginIPRestricted(HttpRequest *request, const char *user);

// The set as a list text ("a.b.c.d" or "a.b.c.d-e.f.g.h", separated by separator),
// formatted under CS_SERVER.
std::string FormatIPRangeSet(WorkingSet *ws, int index, char separator);
