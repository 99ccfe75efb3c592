// The option values, flag states, IP sets and trusted certificates that the page
// engine's tags show, handed to it through the server's hooks as copies made under the
// owners' locks.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "foundation/foundation.h"
#include "security/ip_ranges.h"
#include "security/option_tables.h"
#include "security/trust_list.h"
#include "security/tag_values.h"
#include "security/user_options.h"
#include "server/server_hooks.h"
#include "server/working_set.h"

namespace {

// Answers the page engine's questions about security settings through function pointers in
// TnxKovaServerHooks. Texts are written into the caller's buffer and cut to its size, numbers are
// returned, and trust list rows are passed to a callback one by one. The installer is registered
// by a static initializer at the end, and the hooks do nothing useful for a caller until it has
// run.
constexpr const char kLabel[] = "tag_values";

void CopyTrustMode(char *buffer, size_t size) {
  if (buffer != nullptr && size > 0) snprintf(buffer, size, "%s", TrustModeText(TnxKovaTrustMode.load()));
}

void CopyZRNameList(char *buffer, size_t size) {
  if (buffer != nullptr && size > 0) snprintf(buffer, size, "%s", TnxKovaCopyZRNameList().c_str());
}

int KeyExpirationMins() { return TnxKovaKeyExpirationMins.load(); }

const OptionFlagRow *FindRow(const OptionFlagRow *rows, const char *name) {
  for (const OptionFlagRow *row = rows; row->Name != nullptr; ++row) {
    if (strcasecmp(row->Name, name) == 0) return row;
  }
  return nullptr;
}

// Sense tells which state of the bit means on. With Bit 4 and Sense 0, a mask of 4 gives 0 and a
// mask of 0 gives 1; a Sense other than 0 turns this round.
int Enabled(const OptionFlagRow *row, uint32_t mask) {
  const bool set = (mask & row->Bit) != 0;
  return (row->Sense != 0) == set ? 1 : 0;
}

int FlagOptionState(WorkingSet *ws, const char *name) {
  if (ws == nullptr || name == nullptr) return -1;
  if (const OptionFlagRow *row = FindRow(ServerFlagOptions, name)) return Enabled(row, ws->Flags.load());
  if (const OptionFlagRow *row = FindRow(LoggingFlagOptions, name)) return Enabled(row, DebugEventLogMask());
  return -1;
}

// Returns the count of all ranges even when it exceeds maxPairs, so a caller can ask with NULL
// pairs first. The buffer needs room for 2 * maxPairs numbers, low before high.
int CopyIpRangePairs(WorkingSet *ws, int role, bool include, uint32_t *pairs, int maxPairs) {
  if (ws == nullptr || role < 0 || role > 2) return 0;
  int count = 0;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  const IpRangeSet *set = ws->IPRangeSets[IpRangeSetIndex(role, include)];
  for (const IpRangeEntry *entry = set != nullptr ? set->First : nullptr; entry != nullptr; entry = entry->Next) {
    if (pairs != nullptr && count < maxPairs) {
      pairs[2 * count] = entry->Low;
      pairs[2 * count + 1] = entry->High;
    }
    ++count;
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return count;
}

// The rows are copied under CS_SERVER first and handed on after it.
void ForEachTrustListRow(WorkingSet *ws, void (*row)(void *, const char *, const char *), void *context) {
  if (ws == nullptr || row == nullptr) return;
  // The pointers handed to row belong to the temporary copy and end with this loop; a callback
  // that keeps the text must copy it.
  for (const TrustedCertificate &entry : TrustListRows(ws)) row(context, entry.StoredPath.c_str(), entry.CN.c_str());
}

}  // namespace

void InstallTagValueHooks() {
  TnxKovaServerHooks.CopyTrustMode = CopyTrustMode;
  TnxKovaServerHooks.CopyZRNameList = CopyZRNameList;
  TnxKovaServerHooks.KeyExpirationMins = KeyExpirationMins;
  TnxKovaServerHooks.FlagOptionState = FlagOptionState;
  TnxKovaServerHooks.CopyIpRangePairs = CopyIpRangePairs;
  TnxKovaServerHooks.ForEachTrustListRow = ForEachTrustListRow;
}

namespace {
const bool g_registered = TnxKovaAddHookInstaller(InstallTagValueHooks);
}
