// The option tables and the boolean words.
#include "security/option_tables.h"

#include <cstring>
#include <strings.h>

#include "server/working_set.h"

// Maps option names to the kind of file they are saved in and, for flags, to the bit they control,
// and turns words such as "on" into a boolean. OptionKindOf walks all four tables up to the row
// with a null Name, so that row must stay last in each. ServerFlagOptions also feeds
// DefaultOptionBits, so changing a row's Sense or EnabledByDefault changes the default bits.
// ReadBooleanWord uses no table and keeps two word lists of its own.
const OptionFlagRow ServerFlagOptions[] = {
    {"IpSecurity", 0, 0x20, OPTION_KIND_GENERAL, false},
    {"UrlSynchronization", 0, 0x80, OPTION_KIND_GENERAL, false},
    {"RequestLogging", 1, 0x100, OPTION_KIND_GENERAL, false},
    {"ActiveDiscovery", 0, 0x4, OPTION_KIND_GENERAL, false},
    {"KeyExpiration", 0, 0x80000000u, OPTION_KIND_SECURITY, true},
    {"DiscoveryMaster", 0, 0x400, OPTION_KIND_GENERAL, false},
    {"AnonymousAccess", 0, 0x10, OPTION_KIND_GENERAL, false},
    {"AutoDisableServer", 1, 0x4000, OPTION_KIND_GENERAL, true},
    {"SleepModeCheck", 1, 0x40000, OPTION_KIND_GENERAL, false},
    {"LocalAccessEnabled", 1, 0x80000, OPTION_KIND_SECURITY, false},
    {"Scheduler", 0, 0x200000, OPTION_KIND_GENERAL, true},
    {"TargetFileDelete", 0, 0x2000000, OPTION_KIND_GENERAL, true},
    {"SecureSocketLayer", 0, 0x40000000, OPTION_KIND_SECURITY, true},
    {nullptr, 0, 0, 0, false},
};

// These bits belong to another word than those above: 0x10 and 0x20 occur in both tables, so a row
// must not be moved between them. DefaultOptionBits does not read this table.
const OptionFlagRow LoggingFlagOptions[] = {
    {"Logging", 1, 0x1, OPTION_KIND_SECURITY, true},
    {"SecurityError", 1, 0x10, OPTION_KIND_SECURITY, true},
    {"SecurityInformation", 1, 0x20, OPTION_KIND_SECURITY, true},
    {nullptr, 0, 0, 0, false},
};

const ValueOptionRow ValueOptions[] = {
    {"ForceBadPostFailure", OPTION_KIND_GENERAL},
    {"DiscoveryInterval", OPTION_KIND_GENERAL},
    {"ReleaseFreeMemoryMinutes", OPTION_KIND_GENERAL},
    {"DefaultLanguage", OPTION_KIND_GENERAL},
    {"ClientProxy", OPTION_KIND_GENERAL},
    {"ClientProxySet", OPTION_KIND_GENERAL},
    {"ResetToDefault", OPTION_KIND_GENERAL},
    {"DiscoveryGroup", OPTION_KIND_GENERAL},
    {"LocalSecurityAccess", OPTION_KIND_GENERAL},
    {"IdleTimeout", OPTION_KIND_GENERAL},
    {"RequestHeadTimeout", OPTION_KIND_GENERAL},
    {"BodyStallTimeout", OPTION_KIND_GENERAL},
    {"SendStallTimeout", OPTION_KIND_GENERAL},
    {"MaxRequestHead", OPTION_KIND_GENERAL},
    {"MaxRequestBody", OPTION_KIND_GENERAL},
    {"ClientConnectTimeout", OPTION_KIND_GENERAL},
    {"ClientReceiveTimeout", OPTION_KIND_GENERAL},
    {"MaxConnectionsPerAddress", OPTION_KIND_GENERAL},
    {"TrustMode", OPTION_KIND_SECURITY},
    {"ZRNameList", OPTION_KIND_SECURITY},
    {"KeyExpirationMins", OPTION_KIND_SECURITY},
    {"LoginFailureLimit", OPTION_KIND_SECURITY},
    {"LoginFailureWindowMins", OPTION_KIND_SECURITY},
    {"LoginLockoutMins", OPTION_KIND_SECURITY},
    {"TrustUnverifiedRequests", OPTION_KIND_SECURITY},
    {"IPRestriction", OPTION_KIND_SECURITY},
    {"AdministratorIPExclude", OPTION_KIND_SECURITY},
    {"OperatorIPExclude", OPTION_KIND_SECURITY},
    {"UserIPExclude", OPTION_KIND_SECURITY},
    {"AdministratorIPInclude", OPTION_KIND_SECURITY},
    {"OperatorIPInclude", OPTION_KIND_SECURITY},
    {"UserIPInclude", OPTION_KIND_SECURITY},
    {"LocalAccessType", OPTION_KIND_SECURITY},
    {nullptr, 0},
};

// A key removed from this table would become OPTION_KIND_UNLISTED and so be saved with the
// security options.
const ValueOptionRow DebugOptionKeys[] = {
    {"More", OPTION_KIND_NEVER},           {"ChangePassword", OPTION_KIND_NEVER}, {"Default", OPTION_KIND_NEVER},
    {"DebugByteLimit", OPTION_KIND_NEVER}, {"category", OPTION_KIND_NEVER},       {"DebugInput", OPTION_KIND_NEVER},
    {nullptr, 0},
};

// The first match wins, so a name in two tables would get the kind of the earlier one. Comparing
// whole names keeps "Default" (never saved) apart from "DefaultLanguage" (general). A null key
// counts as unlisted.
int OptionKindOf(const char *key) {
  if (key == nullptr) return OPTION_KIND_UNLISTED;
  for (const ValueOptionRow *row = ValueOptions; row->Name; ++row)
    if (strcasecmp(row->Name, key) == 0) return row->Kind;
  for (const OptionFlagRow *row = ServerFlagOptions; row->Name; ++row)
    if (strcasecmp(row->Name, key) == 0) return row->Kind;
  for (const OptionFlagRow *row = LoggingFlagOptions; row->Name; ++row)
    if (strcasecmp(row->Name, key) == 0) return row->Kind;
  for (const ValueOptionRow *row = DebugOptionKeys; row->Name; ++row)
    if (strcasecmp(row->Name, key) == 0) return row->Kind;
  return OPTION_KIND_UNLISTED;
}

namespace {

bool StartOfAny(const char *value, const char *const (&words)[4]) {
  const size_t length = strlen(value);
  for (const char *word : words)
    if (length <= strlen(word) && strncasecmp(value, word, length) == 0) return true;
  return false;
}

}  // namespace

int ReadBooleanWord(const char *value) {
  static const char *const kEnabling[4] = {"enabled", "true", "on", "yes"};
  static const char *const kDisabling[4] = {"disabled", "false", "off", "no"};
  if (value == nullptr) return BOOLEAN_UNKNOWN;
  // The enabling words go first, which decides values that fit both lists: "o" and the empty value
  // enable, while "of" fits only "off" and disables. "1" or "enabled!" starts no word and stays
  // unknown.
  if (StartOfAny(value, kEnabling)) return BOOLEAN_ENABLING;
  if (StartOfAny(value, kDisabling)) return BOOLEAN_DISABLING;
  return BOOLEAN_UNKNOWN;
}

uint32_t DefaultOptionBits() {
  uint32_t bits = OPTION_LOCAL_ACCESS_ANONYMOUS;
  for (const OptionFlagRow *row = ServerFlagOptions; row->Name; ++row) {
    // A sense 0 bit stands for "off", so its default is inverted: IpSecurity (sense 0, not
    // enabled) sets 0x20, KeyExpiration (sense 0, enabled) leaves its bit clear, AutoDisableServer
    // (sense 1, enabled) sets 0x4000. The whole table gives 0x44B4, added to the starting value.
    const bool set = row->Sense == 1 ? row->EnabledByDefault : !row->EnabledByDefault;
    if (set) bits |= row->Bit;
  }
  return bits;
}
