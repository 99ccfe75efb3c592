// Discovery tables per host address, their thresholds, and the management-server
// notifier, which finds no elected master (the tables stay empty) and sends nothing.
#include "agents/discovery.h"

#include <atomic>
#include <cstring>

#include "foundation/foundation.h"
#include "server/server_hooks.h"
#include "server/working_set.h"

namespace {

constexpr char kLabel[] = "discovery";

std::atomic<int> g_runs{0};
std::atomic<int> g_running{0};
std::atomic<int> g_most_at_once{0};

size_t Addresses(const WorkingSet *ws) { return static_cast<size_t>(ws->AddressCount > 0 ? ws->AddressCount : 1); }

// The notifier thread of one address: with no master elected there is nobody to tell.
void KOVANotifier(void *argument) {
  auto *ws = static_cast<WorkingSet *>(argument);
  const int running = ++g_running;
  for (int most = g_most_at_once.load(); running > most && !g_most_at_once.compare_exchange_weak(most, running);) {
  }
  ++g_runs;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  const auto address = static_cast<int>(reinterpret_cast<intptr_t>(ws->NotifierParameters));
  const auto *masters = static_cast<const int32_t *>(ws->DiscoveryMasters);
  if (masters && address >= 0 && address < ws->AddressCount && masters[address] != 0 &&
      DebugCategory(DEBUG_DISCOVERY))
    DebugOutput("KOVANotifier: master slot %d of adapter %d\n", masters[address], address);
  --g_running;
  ws->NotifierThread = 0;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
}

}  // namespace

int AllocateDiscoveryArrays(WorkingSet *ws) {
  const size_t count = Addresses(ws);
  auto *masters = TnxKovaCallocArray<int32_t>(&ws->MemoryRoot, &ws->MemoryGroup, count, kLabel, __LINE__);
  auto *tables = TnxKovaCallocArray<DiscoveryTable>(&ws->MemoryRoot, &ws->MemoryGroup, count, kLabel, __LINE__);
  if (!masters || !tables) return KOVA_STARTUP_NO_MEMORY;
  for (size_t i = 0; i < count; ++i) {
    for (DiscoveryEntry &slot : tables[i].Slots) slot.Threshold = kDefaultDiscoveryThreshold;
  }
  ws->DiscoveryMasters = masters;
  ws->DiscoveryTables = tables;
  ws->NotifierBuffer = nullptr;
  return 0;
}

void TnxKovaResetDiscoveryThresholds(WorkingSet *ws) {
  if (!ws || !ws->DiscoveryTables) return;
  auto *tables = static_cast<DiscoveryTable *>(ws->DiscoveryTables);
  const size_t count = Addresses(ws);
  for (size_t i = 0; i < count; ++i) {
    for (DiscoveryEntry &slot : tables[i].Slots) slot.Threshold = kDefaultDiscoveryThreshold;
  }
}

void TnxKovaBroadcastAndNotifyServer(WorkingSet *ws, int address, int wait) {
  static constexpr char kFunction[] = "TnxKovaBroadcastAndNotifyServer";
  if (!ws || address < 0 || address >= ws->AddressCount) return;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  // No slot of an empty table takes part in an election.
  if (ws->DiscoveryMasters) static_cast<int32_t *>(ws->DiscoveryMasters)[address] = 0;
  if (ws->NotifierThread == 0) {
    ws->NotifierParameters = reinterpret_cast<void *>(static_cast<intptr_t>(address));
    const int stack = ws->IsapiStackSize > 0 ? ws->IsapiStackSize : kDefaultIsapiStackSize;
    // Stored with CS_SERVER held across the start: the notifier clears the field under
    // the same lock, so it can never clear it before it was stored.
    const ThreadHandle thread = OSStartThread("KOVANotifier", KOVANotifier, static_cast<unsigned>(stack), ws);
    if (thread != -1) ws->NotifierThread = thread;
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (!wait) return;
  bool logged = false;
  for (int poll = 0; poll < 500 && ws->NotifierThread != 0; ++poll) {
    if (!logged && DebugCategory(DEBUG_DISCOVERY)) {
      DebugOutput("%s: Wait for Notification completion - Adapter %d \n", kFunction, address);
      logged = true;
    }
    OSSleep(10);
  }
}

NotifierCounts TnxKovaNotifierCounts() { return NotifierCounts{g_runs.load(), g_most_at_once.load()}; }

void InstallDiscoveryHooks() {
  TnxKovaServerHooks.AllocateAddressArrays = AllocateDiscoveryArrays;
  TnxKovaServerHooks.ResetDiscoveryThresholds = TnxKovaResetDiscoveryThresholds;
  TnxKovaServerHooks.BroadcastAndNotifyServer = TnxKovaBroadcastAndNotifyServer;
}

namespace {
const bool g_registered = TnxKovaAddHookInstaller(InstallDiscoveryHooks);
}  // namespace
