// The scheduler "KOVAScheduler" of an instance: each tick carries out a pending
// reconfiguration, keeps the instance registered with the main port, lets an agent
// follow the users file and take the main port over when it is free, lets the main
// port bring back orphans and prune its proxied extensions, cleans the user caches,
// returns long-free pools and aborts plain connections that never sent a byte.
#include "server/scheduler.h"

#include <sys/stat.h>

#include <atomic>

#include "foundation/foundation.h"
#include "server/acl_file_name.h"
#include "server/configure.h"
#include "server/connection_limits.h"
#include "server/extension_pruning.h"
#include "server/http_request.h"
#include "server/instance_requests.h"
#include "server/listener.h"
#include "server/option_values.h"
#include "server/port_choice.h"
#include "server/server_hooks.h"
#include "server/working_set.h"

namespace {

constexpr const char kLabel[] = "server";
constexpr const char kName[] = "KOVAScheduler";
constexpr int kManyActiveRequests = 30;
constexpr long kShortPoolAge = 10;
constexpr long kPruneEvery = 30;
constexpr long kSelfCheckEvery = 10;

time_t RealClock() { return time(nullptr); }
std::atomic<SchedulerClock> g_clock{RealClock};

template <typename T>
T LoadRelaxed(T &field) {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

bool IsStandalone(const WorkingSet *ws) { return (ws->Parameters->Flags & StartupStandalone) != 0; }

// Whether the choice starts at the main port, so that a reselection can reach it.
// The port fields of the parameter copy are written by the port choice under
// CS_SERVER.
bool ChoiceReachesMainPort(const WorkingSet *ws) {
  const StartupParameters *p = ws->Parameters;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  const bool reaches = p->PreferredPort == ws->WBEMPort || (p->Flags & StartupMainPortFirst);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return reaches;
}

void FollowAclFile(WorkingSet *ws, SchedulerState *state) {
  char path[kAclFileNameBytes];
  struct stat status;
  if (stat(TnxKovaGetAclFileName(ws, path), &status) != 0) return;
  const bool same = state->AclSeen && state->AclSeconds == status.st_mtim.tv_sec &&
                    state->AclNanoseconds == status.st_mtim.tv_nsec && state->AclSize == status.st_size;
  if (same) return;
  if (state->Tick != 0) TnxKovaServerHooks.ReadAclFile(ws);
  state->AclSeen = true;
  state->AclSeconds = status.st_mtim.tv_sec;
  state->AclNanoseconds = status.st_mtim.tv_nsec;
  state->AclSize = status.st_size;
}

// Socket is changed under CS_SERVER by the listener, shutdown and reconfiguration.
bool SocketOpen(WorkingSet *ws) {
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  const bool open = ws->Socket != -1;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return open;
}

void SetBits(WorkingSet *ws, uint32_t port_bits, uint32_t flag_bits) {
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  TnxKovaChangePortBits(ws, port_bits, 0);
  ws->Flags |= flag_bits;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
}

// Clears flag bits under CS_SERVER; true when one of them was set.
bool TakeFlag(WorkingSet *ws, uint32_t bit) {
  if (!(ws->Flags.load() & bit)) return false;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  const bool was = (ws->Flags.load() & bit) != 0;
  ws->Flags &= ~bit;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return was;
}

void ReleaseMemory(WorkingSet *ws) {
  const long minutes = TnxKovaOptionValues.ReleaseFreeMemoryMinutes.load();
  long age = minutes != 0 ? minutes * 60 : -1;
  if (TakeFlag(ws, WS_RELEASE_MEMORY)) age = kShortPoolAge;
  const int active = ws->ActiveRequestCount.load();
  if (active > kManyActiveRequests) {
    if (DebugCategory(DEBUG_MEMORYSUMMARY))
      DebugOutput("%s: Too many active requests(%d), release memory now!\n", kName, active);
    age = kShortPoolAge;
  }
  if (age >= 0) TnxKovaReleaseMemoryPool(age, kLabel, __LINE__);
}

}  // namespace

void TnxKovaSetSchedulerClock(SchedulerClock clock) { g_clock = clock ? clock : RealClock; }

int CloseIdleConnections(WorkingSet *ws) {
  const time_t now = g_clock.load()();
  // The same age as the request thread's own idle limit, so a longer setting is not
  // undercut.
  const long age = TnxKovaConnectionLimits(ws).IdleTimeout / 1000;
  int aborted = 0;
  ++ws->ListWalkers;
  for (ActiveHTTPRequest *node = ws->ActiveRequests; node; node = node->Next) {
    HttpRequest *request = node->Request;
    if (request == nullptr || request->Aborted.load() || request->Tls != nullptr) continue;
    if (LoadRelaxed(node->UrlSeen) || LoadRelaxed(node->BytesSeen)) continue;
    if (now - node->StartTime <= age) continue;
    DebugOutput("%s: %d timeout, closing\n", kName, request->LogSocket);
    // Only shut down and marked: the owner's close frees the descriptor.
    TnxKovaAbortRequestSocket(request);
    ++aborted;
  }
  if (ws->ListWalkers.load() > 0) --ws->ListWalkers;
  return aborted;
}

void SchedulerTick(WorkingSet *ws, SchedulerState *state) {
  const bool standalone = IsStandalone(ws);
  // The whole word: a pending bit skips this tick's main-port duties.
  const bool main = ws->Port.load() == uint32_t(ws->WBEMPort);

  if (main && ws->OrphanCountdown.load() == 0) BringBackAnyOrphans(ws);

  if (!standalone && !main) {
    FollowAclFile(ws, state);
    if (!(ws->Flags.load() & WS_RECONFIGURING) && ChoiceReachesMainPort(ws) &&
        TnxKovaIsPortBound(ws->WBEMPort, ws) == 0 && AreWeListening(WorkingSetPort(ws), ws))
      SetBits(ws, PORT_RESELECT, WS_RECONFIGURE_REQUESTED);
  }

  const uint32_t flags = ws->Flags.load();
  if ((flags & OPTION_SLEEP_MODE_CHECK) && !(flags & (WS_RECONFIGURING | WS_SHUT_DOWN)) &&
      state->Tick % kSelfCheckEvery == 0 && SocketOpen(ws) && !AreWeListening(WorkingSetPort(ws), ws)) {
    if (DebugCategory(DEBUG_PORT)) DebugOutput("%s: %d not listening\n", kName, WorkingSetPort(ws));
    SetBits(ws, PORT_REBIND, WS_NOT_LISTENING | WS_RECONFIGURE_REQUESTED);
  }

  if (TakeFlag(ws, WS_RECONFIGURE_REQUESTED)) ReconfigureHttpServer(ws);

  if (ws->Registered.load() == 0) {
    if (DebugCategory(DEBUG_PORT)) DebugOutput("%s: notify proxy\n", kName);
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    ws->Flags |= WS_REGISTRATION_WANTED;
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
    RegisterWithProxy(ws);
  }

  const long minutes = TnxKovaOptionValues.UserExpirationMinutes.load();
  const long interval = minutes != 0 ? minutes * 60 : long(TnxKovaOptionValues.UserExpirationDays.load()) * 86400;
  if (interval > 0 && state->Tick % interval == 0) TnxKovaServerHooks.CleanUserCacheByAge(ws, interval);

  ReleaseMemory(ws);

  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (ws->Socket != -1) CloseIdleConnections(ws);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);

  ++state->Tick;

  if (ws->OrphanCountdown.load() >= 0) {
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    if (ws->OrphanCountdown.load() >= 0) --ws->OrphanCountdown;
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  } else if (state->Tick % kPruneEvery == 0 && main) {
    if (DebugCategory(DEBUG_ISAPI)) DebugOutput("Scheduler calling cleanupIsapiList() with timer = %ld\n", state->Tick);
    if (cleanUpIsapiList(ws)) TnxKovaServerHooks.BuildAgentConfiguration(ws);
  }
}

void KOVAScheduler(void *argument) {
  auto *ws = static_cast<WorkingSet *>(argument);
  SchedulerState state;
  for (bool first = true; !(ws->Flags.load() & WS_STOP); first = false) {
    if (!first) TnxKovaPortSleep(1000);
    if (ws->Flags.load() & WS_STOP) break;
    SchedulerTick(ws, &state);
  }
  DebugOutput("%s: shutdown\n", kName);
  // The last touch of the record: shutdown may free it once the word is clear.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  ws->SchedulerThread = 0;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  OSEndThread(kName);
}

int StartScheduler(WorkingSet *ws) {
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (ws->SchedulerThread.load() == 0 && !(ws->Flags.load() & OPTION_SCHEDULER_OFF)) {
    const intptr_t thread = OSStartThread(kName, KOVAScheduler, unsigned(ws->IsapiStackSize), ws);
    if (thread != -1) ws->SchedulerThread = thread;
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return 0;
}
