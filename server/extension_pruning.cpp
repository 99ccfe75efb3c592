// The main-port instance's pruning of its proxied extension records: records whose
// port nobody holds, duplicates on one port, and agent ports that do not hold exactly
// the pair an agent instance contributes (its "/" and its extension).
#include "server/extension_pruning.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "foundation/foundation.h"
#include "server/extension_file.h"
#include "server/extension_registry.h"
#include "server/port_choice.h"
#include "server/working_set.h"

namespace {

// Prunes the record list in three passes inside one CS_SERVER section, and their order matters.
// Records on unbound ports go first, then the later of two clashing records on a port, so the last
// pass counts what is really left on each port. Each removal hands back the following record,
// which keeps the walk going, and a flag gathers whether anything was removed.
constexpr const char kLabel[] = "server";
constexpr int kPartnerLow = 49400;
constexpr int kPartnerHigh = 49500;  // counted, but exempt from the rule

bool IsRoot(const KOVAIsapiReference *r) { return strcmp(r->Name, "/") == 0; }

bool Duplicates(const KOVAIsapiReference *a, const KOVAIsapiReference *b) {
  // Two roots on one port clash, and so do two other records of different names. A root beside a
  // non-root does not: that is the pair to keep.
  if (strcasecmp(a->HostInetPort, b->HostInetPort) != 0) return false;
  if (IsRoot(a) && IsRoot(b)) return true;
  return !IsRoot(a) && !IsRoot(b) && strcmp(a->Name, b->Name) != 0;
}

void Log(const char *what, const KOVAIsapiReference *r) {
  if (DebugCategory(DEBUG_ISAPI))
    DebugOutput("cleanUpIsapiList() Removing %s isapi->Name=%s, isapi->HostInetPort=%s\n", what, r->Name,
                r->HostInetPort);
}

}  // namespace

int cleanUpIsapiList(WorkingSet *ws) {
  bool removed = false;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (KOVAIsapiReference *r = ws->Extensions; r;) {
    const int port = TnxKovaHostInetPortNumber(r->HostInetPort);
    // Port 0 counts as unbound without asking the probe.
    if (port != 0 && g_TnxKovaIsPortBound(port, ws) != 0) {
      r = r->Next;
      continue;
    }
    Log("ghost", r);
    r = RemoveIsapiReference(ws, r, 0);
    removed = true;
  }

  for (KOVAIsapiReference *a = ws->Extensions; a; a = a->Next) {
    for (KOVAIsapiReference *b = a->Next; b;) {
      if (!Duplicates(a, b)) {
        b = b->Next;
        continue;
      }
      Log("Duplicate", b);
      b = RemoveIsapiReference(ws, b, 0);
      removed = true;
    }
  }

  // Counted in full before anything is removed. One record on 49412 leaves 1 in slot 12 and goes;
  // with three, all three go, since the count is not lowered on the way.
  std::vector<int> count(kPartnerHigh - kPartnerLow + 1, 0);
  for (const KOVAIsapiReference *r = ws->Extensions; r; r = r->Next) {
    const int port = TnxKovaHostInetPortNumber(r->HostInetPort);
    if (port >= kPartnerLow && port <= kPartnerHigh) ++count[size_t(port - kPartnerLow)];
  }
  for (KOVAIsapiReference *r = ws->Extensions; r;) {
    const int port = TnxKovaHostInetPortNumber(r->HostInetPort);
    // Port 49500 and ports outside the range get 0 here and stay.
    const int n = port >= kPartnerLow && port < kPartnerHigh ? count[size_t(port - kPartnerLow)] : 0;
    if (n == 0 || n == 2) {
      r = r->Next;
      continue;
    }
    Log("Isapi record that doesn't have a single partner port,", r);
    r = RemoveIsapiReference(ws, r, 0);
    removed = true;
  }

  if (DebugCategory(DEBUG_ISAPI)) {
    for (const KOVAIsapiReference *r = ws->Extensions; r; r = r->Next)
      DebugOutput("cleanUpIsapiList() %s %s %s\n", r->HostInetPort, r->Name, r->UrlBase);
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return removed ? 1 : 0;
}
