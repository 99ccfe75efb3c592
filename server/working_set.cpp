// Allocation of the WorkingSet with the defaults of an instance that has not started.
#include "server/working_set.h"

#include <cstring>
#include <new>

#include "foundation/pool.h"

WorkingSet *TnxKovaAllocateWorkingSet(const char *label, int line) {
  MemoryRoot root = 0;
  PoolGroup group = kNewGroup;
  void *block = TnxKovaCallocMemory(&root, &group, 1, sizeof(WorkingSet), label, line);
  if (!block) return nullptr;
  // The pool hands out zeroed memory; constructing in place starts the atomics'
  // lifetimes with the same zero values.
  WorkingSet *ws = new (block) WorkingSet();
  ws->Size = sizeof(WorkingSet);
  ws->MemoryRoot = root;
  ws->MemoryGroup = group;
  std::memcpy(ws->Name, kServerName, sizeof kServerName);
  std::memcpy(ws->Realm, kServerRealm, sizeof kServerRealm);
  ws->MajorVersion = kServerMajorVersion;
  ws->MinorVersion = kServerMinorVersion;
  ws->BuildVersion = kServerBuildVersion;
  ws->FinalRelease = kServerFinalRelease;
  ws->ConfigurationFile = -1;
  ws->WBEMPort = kWbemPort;
  ws->AgentPortLow = kAgentPortLow;
  ws->AgentPortHigh = kAgentPortHigh;
  ws->StandalonePortLow = kStandalonePortLow;
  ws->StandalonePortHigh = kStandalonePortHigh;
  ws->SSLPort = kSslPort;
  ws->SSLSocket = -1;
  ws->Socket = -1;
  ws->DiscoverySocket = -1;
  ws->IsapiStackSize = kDefaultIsapiStackSize;
  ws->TokenVersion = kTokenVersion;
  ws->OrphanCountdown = -1;
  ws->Registered = 1;
  return ws;
}
