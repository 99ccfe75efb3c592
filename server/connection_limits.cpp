// The limits of one connection, copied once per request thread so that a change of
// the settings never meets a connection half-way.
#include "server/connection_limits.h"

#include "foundation/foundation.h"
#include "server/working_set.h"

namespace {
thread_local const WorkingSet *t_owner = nullptr;
thread_local ConnectionLimits t_limits{};
}  // namespace

void TnxKovaTakeConnectionLimits(const WorkingSet *ws) {
  OSCriticalSection(CS_SERVER, "server", __LINE__);
  t_limits = EffectiveLimits(ws->Limits);
  OSEndCriticalSection(CS_SERVER, "server", __LINE__);
  t_owner = ws;
}

void TnxKovaForgetConnectionLimits() {
  t_owner = nullptr;
  t_limits = ConnectionLimits{};
}

ConnectionLimits TnxKovaConnectionLimits(const WorkingSet *ws) {
  if (ws != nullptr && ws == t_owner) return t_limits;
  return ws != nullptr ? EffectiveLimits(ws->Limits) : EffectiveLimits(ConnectionLimits{});
}
