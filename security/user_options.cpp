// Applying, recording and resetting the user options.
#include "security/user_options.h"
#include "security/trust_options.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "foundation/config_base.h"
#include "foundation/foundation.h"
#include "foundation/sysinfo.h"
#include "security/ip_ranges.h"
#include "security/option_tables.h"
#include "server/client_proxy.h"
#include "server/option_values.h"
#include "server/pool_strings.h"
#include "server/server_hooks.h"
#include "server/working_set.h"

namespace {

constexpr const char kLabel[] = "security";
constexpr const char kName[] = "TnxKovaConfigureUserOptions";
constexpr size_t kLongestList = 259;  // a list or name list this long is refused
constexpr size_t kLongestTrustMode = 19;

std::string g_zrNameList;  // changed and copied under CS_SERVER

// The order carries meaning: ApplyOtherOption takes index % 3 as the role and index >= 3 as
// include. "OperatorIPInclude" is index 4, so role 1, include. A reordered or inserted key would
// fill the wrong range set.
constexpr const char *kListKeys[6] = {"AdministratorIPExclude", "OperatorIPExclude", "UserIPExclude",
                                      "AdministratorIPInclude", "OperatorIPInclude", "UserIPInclude"};

// One numeric limit: Low and High bound the number as typed, and Scale multiplies it before it is
// stored at Offset inside ConnectionLimits. The store copies four bytes, so a row may name only a
// 32-bit field, and High * Scale must fit in 32 unsigned bits.
struct LimitRow {
  const char *Name;
  long long Low, High, Scale;
  size_t Offset;
};
const LimitRow kLimitRows[] = {
    {"IdleTimeout", 1, 3600, 1000, offsetof(ConnectionLimits, IdleTimeout)},
    {"RequestHeadTimeout", 1, 3600, 1000, offsetof(ConnectionLimits, RequestHeadTimeout)},
    {"BodyStallTimeout", 1, 3600, 1000, offsetof(ConnectionLimits, BodyStallTimeout)},
    {"SendStallTimeout", 1, 3600, 1000, offsetof(ConnectionLimits, SendStallTimeout)},
    {"ClientConnectTimeout", 1, 3600, 1000, offsetof(ConnectionLimits, ClientConnectTimeout)},
    {"ClientReceiveTimeout", 1, 3600, 1000, offsetof(ConnectionLimits, ClientReceiveTimeout)},
    {"MaxRequestHead", 1024, 1048576, 1, offsetof(ConnectionLimits, MaxRequestHead)},
    {"MaxRequestBody", 1024, 2147483647, 1, offsetof(ConnectionLimits, MaxRequestBody)},
    {"MaxConnectionsPerAddress", 1, 1024, 1, offsetof(ConnectionLimits, MaxConnectionsPerAddress)},
};

bool Is(const char *key, const char *name) { return strcasecmp(key, name) == 0; }
// Compares just the first strlen(name) characters, ignoring case, so "DiscoveryGroup2" begins with
// "DiscoveryGroup". The argument order matters: the longer, numbered text goes first.
bool Begins(const char *key, const char *name) { return strncasecmp(key, name, strlen(name)) == 0; }

// Holds CS_SERVER for the enclosing scope, so early returns release it too. Callers below close
// the scope before calling something that takes the lock itself.
struct Lock {
  Lock() { OSCriticalSection(CS_SERVER, kLabel, __LINE__); }
  ~Lock() { OSEndCriticalSection(CS_SERVER, kLabel, __LINE__); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;
};

// A decimal integer, digits only; false for anything else.
bool ReadDecimal(const char *text, long long *out) {
  if (text == nullptr || *text == '\0') return false;
  long long value = 0;
  for (const char *p = text; *p; ++p) {
    // At most 12 digits are read, so the value stays below 10^12 and cannot overflow long long. A
    // sign, blank or decimal point fails here, which is why callers never see a negative number.
    if (*p < '0' || *p > '9' || p - text >= 12) return false;
    value = value * 10 + (*p - '0');
  }
  *out = value;
  return true;
}

// Digits after a prefix, 0 when there are none; -1 when something else follows.
long long NumberAfter(const char *text) {
  if (*text == '\0') return 0;
  long long value = 0;
  // The -1 lets a caller reject a bad suffix with a plain index >= 0 test: "" gives 0, "12" gives
  // 12, "2x" gives -1.
  return ReadDecimal(text, &value) ? value : -1;
}

void Refuse(const char *key, const char *why) {
  if (DebugCategory(DEBUG_INFORMATION)) DebugOutput("%s: %s refused, %s\n", kName, key, why);
}

bool HasLineEnd(const char *text) { return strpbrk(text, "\r\n") != nullptr; }

// Matches by prefix, so a key with something after the list name still counts as that list. index
// may be null when just the yes or no is wanted, and is left untouched when nothing matches.
bool IsListKey(const char *key, int *index) {
  for (int i = 0; i < 6; ++i) {
    if (Begins(key, kListKeys[i])) {
      if (index) *index = i;
      return true;
    }
  }
  return false;
}

// The value of the pair as it is applied and recorded, or false when the pair would
// add entries, lines or sections to the option text and the generated files.
bool SafePair(const char *key, const char *value, std::string *out) {
  // The option text is "key=value" entries joined by ';'. A key "A=B" with value "1" would be
  // stored as "A=B=1" and read back as key A with value "B=1".
  if (HasLineEnd(key) || strpbrk(key, "=;") != nullptr) {
    Refuse(key, "the key holds a line end, '=' or ';'");
    return false;
  }
  if (HasLineEnd(value)) {
    Refuse(key, "the value holds a line end");
    return false;
  }
  out->assign(value);
  if (out->find(';') != std::string::npos) {
    const bool list = Is(key, "ZRNameList") || (!Begins(key, "IPRestriction") && IsListKey(key, nullptr));
    if (!list) {
      Refuse(key, "the value holds ';'");
      return false;
    }
    for (char &c : *out)
      if (c == ';') c = ',';
  }
  return true;
}

// The entry of key in text: its start, or null.
char *FindEntry(char *text, const char *key, bool prefix) {
  const size_t keyLength = strlen(key);
  for (char *entry = text; entry != nullptr && *entry != '\0';) {
    const size_t length = strcspn(entry, ";");
    const size_t nameLength = strcspn(entry, "=;");
    // nameLength stops at '=' as well as ';', so a match is decided on the name and never on
    // characters of the value.
    const bool match = prefix ? nameLength >= keyLength && strncasecmp(entry, key, keyLength) == 0
                              : nameLength == keyLength && strncasecmp(entry, key, keyLength) == 0;
    if (match) return entry;
    entry = entry[length] == ';' ? entry + length + 1 : nullptr;
  }
  return nullptr;
}

// With CS_SERVER held.
void RemoveEntryLocked(WorkingSet *ws, const char *key, bool prefix) {
  if (char *entry = FindEntry(ws->UserOptions, key, prefix)) RemoveOptionEntry(entry);
}

// Replaces the key's entry by removing the old one and appending the new one at the end: "A=1;B=2"
// with A set to 3 becomes "B=2;A=3". An empty value just removes the entry. The match is on the
// whole name, so numbered keys keep separate entries.
void RecordOption(WorkingSet *ws, const char *key, const std::string &value) {
  Lock lock;
  RemoveEntryLocked(ws, key, false);
  if (!value.empty()) {
    std::string text = ws->UserOptions ? ws->UserOptions : "";
    // Removing the last entry leaves the ';' before it in place, as "B=2;A=1" becomes "B=2;", so a
    // separator is added only when one is lacking.
    if (!text.empty() && text.back() != ';') text += ';';
    text += key;
    text += '=';
    text += value;
    SetPoolString(&ws->UserOptions, text.c_str(), &ws->MemoryRoot, &ws->MemoryGroup, kLabel, __LINE__);
  }
  if (DebugCategory(DEBUG_INFORMATION))
    DebugOutput("%s: %s\n", kName, ws->UserOptions && ws->UserOptions[0] ? ws->UserOptions : "none");
}

void SetFlag(WorkingSet *ws, uint32_t bit, bool set) {
  if (set)
    ws->Flags.fetch_or(bit);
  else
    ws->Flags.fetch_and(~bit);
}

// The active proxy follows the configured URL while the switch is on. The proxy
// module's setter takes CS_SERVER itself and moves the switch, which stays ours.
void UpdateActiveProxy(WorkingSet *ws) {
  std::string url;
  uint8_t on = 0;
  {
    Lock lock;
    on = ws->ClientProxySet;
    if (ws->ClientProxyUrl) url = ws->ClientProxyUrl;
  }
  // Called with the lock released, because the setter takes it. url is a private copy, so its
  // pointer stays good even if the configured URL is replaced meanwhile.
  TnxKovaSetClientProxy(ws, on ? url.c_str() : nullptr);
  Lock lock;
  ws->ClientProxySet = on;
}

// Step 1 of the pair: the whole-name valued options. True when key is one of them;
// *accepted tells whether the value was taken.
bool ApplyValuedOption(WorkingSet *ws, const char *key, const std::string &value, bool *accepted) {
  long long number = 0;
  const char *v = value.c_str();
  *accepted = false;
  if (Is(key, "KeyExpirationMins")) {
    if (ReadDecimal(v, &number) && number >= 1 && number <= 1440) {
      TnxKovaKeyExpirationMins = int32_t(number);
      *accepted = true;
    }
  } else if (Is(key, "LoginFailureLimit") || Is(key, "LoginFailureWindowMins") || Is(key, "LoginLockoutMins")) {
    const bool limit = Is(key, "LoginFailureLimit");
    // The failure limit may be 0 to 1000, while the two minute counts must be 1 to 1440, so "0" is
    // taken for LoginFailureLimit and refused for the others.
    if (ReadDecimal(v, &number) && number >= (limit ? 0 : 1) && number <= (limit ? 1000 : 1440)) {
      std::atomic<int32_t> &target = limit                           ? TnxKovaLoginFailureLimit
                                     : Is(key, "LoginFailureWindowMins") ? TnxKovaLoginFailureWindowMins
                                                                         : TnxKovaLoginLockoutMins;
      target = int32_t(number);
      *accepted = true;
    }
  } else if (Is(key, "TrustUnverifiedRequests")) {
    const int word = ReadBooleanWord(v);
    if (word != BOOLEAN_UNKNOWN) {
      TnxKovaTrustUnverifiedRequests = word == BOOLEAN_ENABLING;
      *accepted = true;
    }
  } else if (Is(key, "TrustMode")) {
    if (value.size() < kLongestTrustMode) {
      for (int32_t mode : {TRUST_BY_ALL, TRUST_BY_NAME, TRUST_BY_CERT}) {
        // Compares with the same words TrustModeText returns, so changing a word there changes
        // what is accepted here.
        if (Is(v, TrustModeText(mode))) {
          TnxKovaTrustMode = mode;
          *accepted = true;
        }
      }
    }
  } else if (Is(key, "ZRNameList")) {
    if (value.size() < kLongestList) {
      Lock lock;
      g_zrNameList = value;
      *accepted = true;
    }
  } else if (Is(key, "ForceBadPostFailure")) {
    const int word = ReadBooleanWord(v);
    // Needs debug mode as well as a readable word; outside it the pair is refused and not
    // recorded.
    if (word != BOOLEAN_UNKNOWN && IsDebugModeEnabled(nullptr, 0)) {
      TnxKovaOptionValues.ForceBadPostFailure = word == BOOLEAN_ENABLING ? 1 : 0;
      *accepted = true;
    }
  } else if (Is(key, "DiscoveryInterval")) {
    if (ReadDecimal(v, &number) && number >= 1 && number <= 60) {
      Lock lock;
      // One number goes to every address of the working set; the null test covers a set whose
      // interval array does not exist.
      for (int i = 0; ws->DiscoveryInterval && i < ws->AddressCount; ++i) ws->DiscoveryInterval[i] = int32_t(number);
      *accepted = true;
    }
  } else if (Is(key, "ReleaseFreeMemoryMinutes")) {
    if (ReadDecimal(v, &number) && number >= 1 && number <= 1440) {
      TnxKovaOptionValues.ReleaseFreeMemoryMinutes = int32_t(number);
      *accepted = true;
    }
  } else if (Is(key, "DefaultLanguage")) {
    // The code becomes a directory of every page lookup: letters only.
    char code[4] = {};
    // An empty value goes back to the system language, and RecordOption then removes the entry
    // instead of storing an empty one.
    if (value.empty()) {
      snprintf(code, sizeof code, "%s", GetSystemLanguageCode());
    } else {
      // Up to three letters are taken and raised to upper case, so "eng" becomes "ENG". Anything
      // but a letter among them leaves the function with *accepted still false and the old
      // language in force. code starts zeroed, which ends the string for shorter input too.
      for (size_t i = 0; i < 3 && i < value.size(); ++i) {
        const char c = value[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return true;
        code[i] = c >= 'a' ? char(c - 32) : c;
      }
    }
    Lock lock;
    SetPoolString(&ws->DefaultLanguage, code, &ws->MemoryRoot, &ws->MemoryGroup, kLabel, __LINE__);
    *accepted = true;
  } else if (Is(key, "ClientProxy")) {
    {
      Lock lock;
      if (value.empty()) {
        if (ws->ClientProxyUrl) TnxKovaFreeMemory(ws->ClientProxyUrl, kLabel, __LINE__);
        ws->ClientProxyUrl = nullptr;
      } else {
        SetPoolString(&ws->ClientProxyUrl, v, &ws->MemoryRoot, &ws->MemoryGroup, kLabel, __LINE__);
      }
    }
    // Has to come after the inner block closes, since UpdateActiveProxy takes CS_SERVER and reads
    // the URL just stored.
    UpdateActiveProxy(ws);
    *accepted = true;
  } else if (Is(key, "ClientProxySet")) {
    const int word = ReadBooleanWord(v);
    if (word != BOOLEAN_UNKNOWN) {
      {
        Lock lock;
        ws->ClientProxySet = word == BOOLEAN_ENABLING ? 1 : 0;
      }
      UpdateActiveProxy(ws);
      *accepted = true;
    }
  } else {
    for (const LimitRow &row : kLimitRows) {
      if (!Is(key, row.Name)) continue;
      // The range is tested before scaling: IdleTimeout "30" is stored as 30000, while "0" and
      // "3601" are refused. A refused limit still returns true, so the key is not tried as some
      // other kind of option.
      if (ReadDecimal(v, &number) && number >= row.Low && number <= row.High) {
        Lock lock;
        auto *field = reinterpret_cast<char *>(&ws->Limits) + row.Offset;
        const uint32_t stored = uint32_t(number * row.Scale);
        memcpy(field, &stored, sizeof stored);
        *accepted = true;
      }
      return true;
    }
    return false;
  }
  return true;
}

bool ApplyFlagRow(WorkingSet *ws, const OptionFlagRow *row, const char *value, bool eventMask) {
  const int word = ReadBooleanWord(value);
  if (DebugCategory(DEBUG_INFORMATION | DEBUG_BASIC))
    DebugOutput("%s: %s '%s'%s\n", kName, row->Name, value,
                word == BOOLEAN_UNKNOWN ? " unknown flag set string, ignored" : "");
  if (word == BOOLEAN_UNKNOWN) return false;
  // Sense tells whether an enabling word sets the bit or clears it. With Sense 1, enabling sets
  // it; with another Sense, enabling clears it and disabling sets it.
  const bool set = (word == BOOLEAN_ENABLING) == (row->Sense == 1);
  // Changing the event log mask is a read followed by a write, so the lock keeps two option
  // changes from losing each other's bit.
  Lock lock;
  if (eventMask)
    DebugSetEventLogMask(set ? (DebugEventLogMask() | row->Bit) : (DebugEventLogMask() & ~row->Bit));
  else
    SetFlag(ws, row->Bit, set);
  return true;
}

// Step 3: lists, LocalAccessType and the flag tables; true when the pair is recorded.
bool ApplyOtherOption(WorkingSet *ws, const char *key, const std::string &value) {
  int list = 0;
  if (IsListKey(key, &list)) {
    if (value.size() >= kLongestList) return false;
    BuildIPRangeSet(ws, value.c_str(), list % 3, list >= 3);
    return true;
  }
  if (Begins(key, "LocalAccessType")) {
    Lock lock;
    // The test is for a value that begins with "Administrator"; other text, the empty value
    // included, sets the anonymous bit.
    SetFlag(ws, OPTION_LOCAL_ACCESS_ANONYMOUS, !Begins(value.c_str(), "Administrator"));
    return true;
  }
  for (const OptionFlagRow *row = ServerFlagOptions; row->Name; ++row)
    if (Is(key, row->Name)) return !value.empty() && ApplyFlagRow(ws, row, value.c_str(), false);
  for (const OptionFlagRow *row = LoggingFlagOptions; row->Name; ++row)
    if (Is(key, row->Name)) return !value.empty() && ApplyFlagRow(ws, row, value.c_str(), true);
  // A key found in none of the tables changes no setting here, but is still reported for recording
  // when neither key nor value is empty.
  return key[0] != '\0' && !value.empty();
}

}  // namespace

// Gives the option word for a mode. A number outside the three modes reads as "TrustByCert".
const char *TrustModeText(int32_t mode) {
  switch (mode) {
    case TRUST_BY_ALL: return "TrustByAll";
    case TRUST_BY_NAME: return "TrustByName";
    default: return "TrustByCert";
  }
}

// Returns a copy made before the lock is released, so the caller can use it while another thread
// changes the list.
std::string TnxKovaCopyZRNameList() {
  Lock lock;
  return g_zrNameList;
}

// Closes the gap in place, so the text shrinks and needs no allocation. position must be the start
// of an entry in writable text. The ranges overlap, hence memmove, and the + 1 carries the
// terminator along.
void RemoveOptionEntry(char *position) {
  if (position == nullptr) return;
  const size_t length = strcspn(position, ";");
  const char *rest = position[length] == ';' ? position + length + 1 : position + length;
  memmove(position, rest, strlen(rest) + 1);
}

// Checks the pair, applies it, then records it, so the option text follows what was applied. The
// groups are tried in a fixed order: whole-name values, the reset, DiscoveryGroup, then the rest,
// with IPRestriction last. Returns 1 when the pair was recorded and 0 when refused, and 0 for a
// reset as well.
int TnxKovaConfigureUserOptions(WorkingSet *ws, const char *key, const char *value) {
  if (ws == nullptr || key == nullptr || value == nullptr) return 0;
  std::string v;
  if (!SafePair(key, value, &v)) return 0;

  bool record = false;
  bool accepted = false;
  if (ApplyValuedOption(ws, key, v, &accepted)) {
    record = accepted;
  } else if (Is(key, "ResetToDefault")) {
    // The value is ignored, and returning at once keeps ResetToDefault itself out of the option
    // text.
    ResetUserOptions(ws);
    return 0;
  } else if (Begins(key, "DiscoveryGroup")) {
    long long number = 0;
    // The digits after the name choose the address: "DiscoveryGroup" means index 0 and
    // "DiscoveryGroup2" index 2. An empty value leaves number at 0, so it puts that group back to
    // its default.
    const long long index = NumberAfter(key + strlen("DiscoveryGroup"));
    const bool valueRead = v.empty() || ReadDecimal(v.c_str(), &number);
    Lock lock;
    if (valueRead && index >= 0 && index < ws->AddressCount && number >= 0 && number <= 255 && ws->DiscoveryGroups)
      ws->DiscoveryGroups[index] = int32_t(number);
    record = true;
  } else if (!Begins(key, "IPRestriction")) {
    record = ApplyOtherOption(ws, key, v);
  } else {
    const int word = ReadBooleanWord(v.c_str());
    if (word != BOOLEAN_UNKNOWN) {
      Lock lock;
      ws->IPRestriction = word == BOOLEAN_ENABLING ? 1 : 0;
      if (DebugCategory(DEBUG_INFORMATION))
        DebugOutput("IP Restricted Logins:   %s\n", ws->IPRestriction ? "On" : "Off");
      record = true;
    }
  }
  if (record) RecordOption(ws, key, v);
  return record ? 1 : 0;
}

// Restores defaults in two stages: settings and option text under one hold of CS_SERVER, then the
// active proxy with the lock released. Entries whose key is in none of the three tables stay in
// the text.
void ResetUserOptions(WorkingSet *ws) {
  if (ws == nullptr) return;
  {
    Lock lock;
    TnxKovaOptionValues.UserExpirationDays = 7;
    TnxKovaOptionValues.UserExpirationMinutes = 0;
    TnxKovaOptionValues.ReleaseFreeMemoryMinutes = 30;
    TnxKovaOptionValues.ForceBadPostFailure = 0;
    DebugSetEventLogMask(0xFFFFFFFFu);
    TnxKovaKeyExpirationMins = 5;
    TnxKovaTrustMode = TRUST_BY_CERT;
    TnxKovaLoginFailureLimit = 5;
    TnxKovaLoginFailureWindowMins = 5;
    TnxKovaLoginLockoutMins = 5;
    TnxKovaTrustUnverifiedRequests = false;
    g_zrNameList.clear();
    // Keeps the state bits named by the mask and replaces the remaining flags with the defaults,
    // so bits that are in neither are cleared.
    ws->Flags.store((ws->Flags.load() & kResetKeptStateBits) | DefaultOptionBits());
    SetPoolString(&ws->DefaultLanguage, GetSystemLanguageCode(), &ws->MemoryRoot, &ws->MemoryGroup, kLabel,
                  __LINE__);
    for (int i = 0; i < ws->AddressCount; ++i) {
      if (ws->DiscoveryInterval) ws->DiscoveryInterval[i] = 15;
      if (ws->DiscoveryGroups) ws->DiscoveryGroups[i] = 0;
    }
    // This hook runs with CS_SERVER held, which whoever supplies it has to allow for.
    TnxKovaServerHooks.ResetDiscoveryThresholds(ws);
    ws->IPRestriction = 0;
    ClearIPRangeSets(ws);
    ws->Limits = ConnectionLimits{};
    for (const ValueOptionRow *row = ValueOptions; row->Name; ++row) {
      // Groups are recorded under numbered names, so a whole-name removal would miss
      // "DiscoveryGroup2=5". The loop ends because each pass deletes the entry its own test found.
      if (Is(row->Name, "DiscoveryGroup")) {
        // Every numbered entry, as the groups themselves went back to 0.
        while (FindEntry(ws->UserOptions, row->Name, true)) RemoveEntryLocked(ws, row->Name, true);
      } else {
        RemoveEntryLocked(ws, row->Name, false);
      }
    }
    for (const OptionFlagRow *row = ServerFlagOptions; row->Name; ++row) RemoveEntryLocked(ws, row->Name, false);
    for (const OptionFlagRow *row = LoggingFlagOptions; row->Name; ++row) RemoveEntryLocked(ws, row->Name, false);
  }
  // The active proxy is dropped; the configured URL and the switch stay.
  uint8_t on = 0;
  {
    Lock lock;
    on = ws->ClientProxySet;
  }
  // The setter moves the switch, so its value is saved before the call and put back after it, as
  // in UpdateActiveProxy.
  TnxKovaSetClientProxy(ws, nullptr);
  Lock lock;
  ws->ClientProxySet = on;
}

bool TnxKovaIsKnownOptionKey(const char *key) {
  if (key == nullptr || key[0] == '\0') return false;
  for (const ValueOptionRow *row = ValueOptions; row->Name; ++row) {
    // These names are matched by prefix, as they are when applied, so "DiscoveryGroup3" is known.
    // Other rows need the whole name.
    const bool prefix = Is(row->Name, "DiscoveryGroup") || Is(row->Name, "IPRestriction") ||
                        Is(row->Name, "LocalAccessType") || IsListKey(row->Name, nullptr);
    if (prefix ? Begins(key, row->Name) : Is(key, row->Name)) return true;
  }
  for (const OptionFlagRow *row = ServerFlagOptions; row->Name; ++row)
    if (Is(key, row->Name)) return true;
  for (const OptionFlagRow *row = LoggingFlagOptions; row->Name; ++row)
    if (Is(key, row->Name)) return true;
  return OptionKindOf(key) == OPTION_KIND_NEVER;
}

// Answers for ForceBadPostFailure alone; other names, and null, give false. The working set is not
// used because the value is process-wide.
bool IsUserOptionEnabled(WorkingSet *, const char *name) {
  return name != nullptr && Is(name, "ForceBadPostFailure") && TnxKovaOptionValues.ForceBadPostFailure.load() != 0;
}

// Copies the value out under the lock, so the caller holds no pointer into the option text. value
// may be null to test for presence, and is left as it was when the key is absent.
bool FindOptionEntry(WorkingSet *ws, const char *key, std::string *value) {
  if (ws == nullptr || key == nullptr) return false;
  Lock lock;
  const char *entry = FindEntry(ws->UserOptions, key, false);
  if (entry == nullptr) return false;
  if (value) {
    const char *equals = entry + strcspn(entry, "=;");
    // An entry without '=' yields an empty value: in "A=1;B", A gives "1" and B gives "".
    value->assign(*equals == '=' ? equals + 1 : equals, *equals == '=' ? strcspn(equals + 1, ";") : 0);
  }
  return true;
}

// Touches the recorded text only; the setting that was applied stays in force.
void RemoveOptionKey(WorkingSet *ws, const char *key) {
  if (ws == nullptr || key == nullptr) return;
  Lock lock;
  RemoveEntryLocked(ws, key, false);
}

void InstallOptionHooks() {
  TnxKovaServerHooks.ResetUserOptions = ResetUserOptions;
  TnxKovaServerHooks.ConfigureUserOptions = TnxKovaConfigureUserOptions;
  TnxKovaServerHooks.IsKnownOptionKey = TnxKovaIsKnownOptionKey;
  TnxKovaServerHooks.IsOptionEnabled = IsUserOptionEnabled;
}

namespace {
// Exists for its initialiser, which adds the installer while static objects are being constructed,
// so the installer list must already be usable at that point.
const bool g_registered = TnxKovaAddHookInstaller(InstallOptionHooks);
}  // namespace
