// The security settings as texts: one IP include or exclude list, one setting by name
// for the CIM-XML provider, and the test whether an aggregated help file stands in the
// home-page directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tnxkova/isapi.h"

struct HttpRequest;
struct WorkingSet;

// Roles of the IP lists.
enum IpListRole {
  IP_ROLE_ADMINISTRATOR = 0,
  IP_ROLE_OPERATOR = 1,
  IP_ROLE_USER = 2,
};

// The {low, high} pairs (network byte order) of one IP set, copied by its owner.
std::vector<uint32_t> CopyIpRangePairs(WorkingSet *ws, int role, bool include);
// "a.b.c.d" or "a.b.c.d-e.f.g.h" per pair, ';' between them; no pairs give "".
std::string FormatIpRangeList(const std::vector<uint32_t> &pairs);
// The list of (role, kind) with ',' between the entries, cut to 255 characters, into
// destination (at least 256 bytes); returns destination.
char *FormatIpRangeText(EXTENSION_CONTROL_BLOCK *ecb, int role, bool include, char *destination);
// The text of the setting name into destination (at least 260 bytes); returns it.
char *GetSecuritySettingValue(EXTENSION_CONTROL_BLOCK *ecb, const char *name, char *destination);
// "<configuration base>/homepage/<name>" is a regular file.
bool HomePageFileExists(HttpRequest *request, const char *name);
