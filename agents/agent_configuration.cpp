// The agent configuration in its smallest form: the first record holds the trust list,
// rebuilt from "certs" each time the configuration is built.
#include "agents/agent_configuration.h"

#include <new>

#include "foundation/foundation.h"
#include "security/trust_list.h"
#include "server/agent_record.h"
#include "server/working_set.h"

namespace {
constexpr const char *kLabel = "agentcfg";
}  // namespace

void BuildAgentConfiguration(WorkingSet *ws) {
  if (ws == nullptr) return;
  TrustListEntry *old = nullptr;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (ws->AgentConfiguration == nullptr) {
    ws->AgentConfiguration = new (std::nothrow) AgentRecord{};
  } else {
    old = ws->AgentConfiguration->TrustList;
    ws->AgentConfiguration->TrustList = nullptr;
  }
  const bool built = ws->AgentConfiguration != nullptr;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  FreeTrustList(old);
  // The list's files are read with CS_SERVER left; the client context follows.
  if (built) LoadTrustedCertificates(ws);
}

void DeleteAgentConfiguration(WorkingSet *ws) {
  if (ws == nullptr) return;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  AgentRecord *record = ws->AgentConfiguration;
  ws->AgentConfiguration = nullptr;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (record == nullptr) return;
  FreeTrustList(record->TrustList);
  delete record;
}
