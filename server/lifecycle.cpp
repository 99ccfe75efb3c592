// The life cycle of server instances: start-up with its attempts, shutdown, waiting
// and signalling, the unload control and uninstall marks, and the process-wide
// instance bookkeeping (counters and the set of live instances).
#include "server/lifecycle.h"
#include "server/request_thread_cache.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>

#include <openssl/ssl.h>

#include "foundation/foundation.h"
#include "server/config_file.h"
#include "server/debug_file.h"
#include "server/tls_server.h"
#include "server/listener.h"
#include "server/server_hooks.h"
#include "server/working_set.h"

namespace {

int ListeningProbe(int port, WorkingSet *ws) { return AreWeListening(port, ws) ? 1 : 0; }

// The platform layer asks the server about its ports and opens the debug file
// through these.
void InstallPlatformHooks() {
  static const OSServerHooks hooks = {TnxKovaIsPortBound, ListeningProbe, TnxKovaOpenDebugFile};
  OSSetServerHooks(&hooks);
}

constexpr int kStartupAttempts = 5;
constexpr unsigned kFirstInstanceWait = 5000;
constexpr unsigned kAttemptWait = 1000;
constexpr unsigned kStartupMutexWait = 20000;
constexpr int kIdDraws = 100;
constexpr int kListenerStack = 65536;
constexpr const char kStartupMutexName[] = "NymStartupMutex";
constexpr const char *kBaseDirectories[] = {"ini", "cache", "certs", "homepage", "log"};

std::atomic<int> g_instance_count{0};
std::atomic<int> g_unload_block{0};

// The live instances: a handle outside this set is never dereferenced by shutdown,
// signal or wait. A leaf lock, taken inside CS_SERVER or alone.
std::mutex g_live_mutex;
const WorkingSet *g_live[kMemoryRootCount];

void AddLiveInstance(const WorkingSet *ws) {
  std::lock_guard<std::mutex> hold(g_live_mutex);
  for (const WorkingSet *&slot : g_live) {
    if (!slot) {
      slot = ws;
      return;
    }
  }
}

void RemoveLiveInstance(const WorkingSet *ws) {
  std::lock_guard<std::mutex> hold(g_live_mutex);
  for (const WorkingSet *&slot : g_live)
    if (slot == ws) slot = nullptr;
}

void RealSleeper(unsigned milliseconds) { OSSleep(milliseconds); }
std::atomic<StartupSleeper> g_sleeper{RealSleeper};

void StartupSleep(unsigned milliseconds) { g_sleeper.load()(milliseconds); }

intptr_t RealListenerStarter(const char *name, void (*entry)(void *), unsigned stack_size, void *argument) {
  return OSStartThread(name, entry, stack_size, argument);
}
std::atomic<ListenerThreadStarter> g_listener_starter{RealListenerStarter};

bool IsFinalResult(int result) {
  return result == KOVA_STARTUP_OK || result == KOVA_STARTUP_BAD_PARAMETERS || result == KOVA_STARTUP_NOT_NT ||
         result == KOVA_STARTUP_CLOCK_INVALID;
}

// Copies at most capacity - 1 bytes of text (itself read no further than its field).
void CopyText(char *target, size_t capacity, const char *text, size_t field) {
  const size_t length = std::min(strnlen(text, field), capacity - 1);
  std::memcpy(target, text, length);
  target[length] = '\0';
}

template <size_t N>
void ForceNul(char (&field)[N]) {
  field[N - 1] = '\0';
}

void TerminateTexts(StartupParameters *p) {
  ForceNul(p->KOVAName);
  ForceNul(p->WBEMDirectory);
  ForceNul(p->ExtensionBase);
  ForceNul(p->DebugText);
  ForceNul(p->RecordText);
  ForceNul(p->HostNameOverride);
  ForceNul(p->HostAddressOverride);
}

// The host entry in one pool block: the record, its name, alias table and texts,
// address table and addresses.
bool CopyHostEntity(WorkingSet *ws, const hostent *entry) {
  size_t aliases = 0, addresses = 0;
  size_t size = sizeof(hostent) + std::strlen(entry->h_name ? entry->h_name : "") + 1;
  for (char **a = entry->h_aliases; a && *a; ++a, ++aliases) size += std::strlen(*a) + 1;
  for (char **a = entry->h_addr_list; a && *a; ++a, ++addresses) size += static_cast<size_t>(entry->h_length);
  size += (aliases + 1 + addresses + 1) * sizeof(char *) + alignof(char *);
  auto *block = static_cast<char *>(TnxKovaCallocMemory(&ws->MemoryRoot, &ws->MemoryGroup, 1, size, "server", __LINE__));
  if (!block) return false;
  auto *copy = reinterpret_cast<hostent *>(block);
  auto **alias_table = reinterpret_cast<char **>(block + sizeof(hostent));
  char **address_table = alias_table + aliases + 1;
  char *cursor = reinterpret_cast<char *>(address_table + addresses + 1);
  copy->h_addrtype = entry->h_addrtype;
  copy->h_length = entry->h_length;
  copy->h_aliases = alias_table;
  copy->h_addr_list = address_table;
  for (size_t i = 0; i < addresses; ++i) {
    std::memcpy(cursor, entry->h_addr_list[i], static_cast<size_t>(entry->h_length));
    address_table[i] = cursor;
    cursor += entry->h_length;
  }
  const char *name = entry->h_name ? entry->h_name : "";
  copy->h_name = cursor;
  cursor = stpcpy(cursor, name) + 1;
  for (size_t i = 0; i < aliases; ++i) {
    alias_table[i] = cursor;
    cursor = stpcpy(cursor, entry->h_aliases[i]) + 1;
  }
  ws->HostEntity = copy;
  ws->HostEntitySize = static_cast<int32_t>(size);
  ws->HostAliasSlots = static_cast<int32_t>(aliases + 1);
  ws->HostAddressSlots = static_cast<int32_t>(addresses + 1);
  ws->AddressCount = static_cast<int32_t>(addresses);
  return true;
}

char *PoolText(WorkingSet *ws, const std::string &text) {
  auto *copy = static_cast<char *>(
      TnxKovaCallocMemory(&ws->MemoryRoot, &ws->MemoryGroup, 1, text.size() + 1, "server", __LINE__));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Creates each missing directory of the base 0700, whatever the umask: they hold
// spooled bodies, debug files, logs, keys and the users file. Existing ones keep
// their mode.
void CreateBaseDirectories(const std::string &base) {
  auto make = [](const std::string &path) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0) return;
    TnxKovaUnsafeBuildDirectoryEx((path + "/").c_str(), 1);
    if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) chmod(path.c_str(), 0700);
  };
  OSCriticalSection(CS_FILES, "server", __LINE__);
  make(base);
  for (const char *name : kBaseDirectories) make(base + "/" + name);
  OSEndCriticalSection(CS_FILES, "server", __LINE__);
}

// Draws instance numbers until the instance's extension file could be created new.
// Only an existing file draws again; any other failure, or 100 draws, gives 2.
int DrawConfigurationId(WorkingSet *ws) {
  for (int draw = 0; draw < kIdDraws && ws->ConfigurationId == 0; ++draw) {
    ws->ConfigurationId = static_cast<uint32_t>(time(nullptr)) - TnxKovaRandomNumber();
    if (ws->ConfigurationId == 0) continue;
    char digits[8];
    EncodeBase32(ws->ConfigurationId, digits, 6);
    const std::string path = std::string(ws->Parameters->WBEMDirectory) + "/EX" + digits + ".CFG";
    const int file = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file >= 0) {
      close(file);
      return KOVA_STARTUP_OK;
    }
    const int error = errno;
    ws->ConfigurationId = 0;
    if (error != EEXIST) {
      if (DebugCategory(DEBUG_STARTUP))
        DebugOutput("KOVAStartupHTTPServer: cannot create %s (errno %d)\n", path.c_str(), error);
      return KOVA_STARTUP_BASE_NOT_WRITABLE;
    }
  }
  return ws->ConfigurationId ? KOVA_STARTUP_OK : KOVA_STARTUP_BASE_NOT_WRITABLE;
}

// The identity of the instance: names, host and address (start-up steps 7 to 9).
int FillIdentity(WorkingSet *ws, const StartupParameters &p) {
  TnxKovaNamePool(ws->MemoryRoot, ws->MemoryGroup, ws->Name, "server", __LINE__);
  const time_t now = time(nullptr);
  ws->InstallationId = static_cast<uint32_t>(now) + TnxKovaRandomNumber();
  ws->StartTime = now;
  ws->Registered = 1;
  ws->Flags = 0;

  const bool override = (p.Flags & StartupAddressOverride) != 0;
  if (override && p.HostNameOverride[0]) {
    CopyText(ws->SystemName, sizeof ws->SystemName, p.HostNameOverride, sizeof p.HostNameOverride);
    CopyText(ws->HostName, sizeof ws->HostName, p.HostNameOverride, sizeof p.HostNameOverride);
  } else {
    char computer[256] = "";
    OSGetComputerName(computer, sizeof computer);
    CopyText(ws->SystemName, sizeof ws->SystemName, computer, sizeof computer);
    char host[512] = "";
    if (OSGetHostName(host, sizeof host) != 0) host[0] = '\0';
    CopyText(ws->HostName, sizeof ws->HostName, host, sizeof host);
  }
  std::memcpy(ws->DeviceId, ws->SystemName, sizeof ws->SystemName);
  ws->HostNetIp = OSHtonl(0x7F000001);
  if (override && p.HostAddressOverride[0]) ws->HostNetIp = OSInetAddr(p.HostAddressOverride);

  // A host name that does not resolve is no error while 127.0.0.1 does.
  const hostent *entry = ws->HostName[0] ? OSGetHostByName(ws->HostName) : nullptr;
  if (!entry) entry = OSGetHostByName("127.0.0.1");
  if (!entry) return KOVA_STARTUP_NO_HOST_ENTRY;
  return CopyHostEntity(ws, entry) ? KOVA_STARTUP_OK : KOVA_STARTUP_NO_MEMORY;
}

// The per-address arrays that this module owns; the other modules' arrays through
// their hook.
int AllocateAddressArrays(WorkingSet *ws) {
  const size_t count = static_cast<size_t>(ws->AddressCount > 0 ? ws->AddressCount : 1);
  ws->DiscoverySockets = TnxKovaCallocArray<int32_t>(&ws->MemoryRoot, &ws->MemoryGroup, count, "server", __LINE__);
  ws->DiscoveryInterval = TnxKovaCallocArray<int32_t>(&ws->MemoryRoot, &ws->MemoryGroup, count, "server", __LINE__);
  ws->DiscoveryGroups = TnxKovaCallocArray<int32_t>(&ws->MemoryRoot, &ws->MemoryGroup, count, "server", __LINE__);
  ws->AddressTexts = TnxKovaCallocArray<char>(&ws->MemoryRoot, &ws->MemoryGroup, count * 32, "server", __LINE__);
  ws->ManagementServers =
      TnxKovaCallocArray<ManagementServerEntry *>(&ws->MemoryRoot, &ws->MemoryGroup, count, "server", __LINE__);
  if (!ws->DiscoverySockets || !ws->DiscoveryInterval || !ws->DiscoveryGroups || !ws->AddressTexts ||
      !ws->ManagementServers)
    return KOVA_STARTUP_NO_MEMORY;
  for (size_t i = 0; i < count; ++i) {
    ws->DiscoverySockets[i] = -1;
    ws->DiscoveryInterval[i] = 15;
  }
  return TnxKovaServerHooks.AllocateAddressArrays(ws);
}

// Starts the plain listener and waits until it runs (start-up step 19).
int StartPlainListener(WorkingSet *ws) {
  ws->StartedEvent = OSCreateSemaphoreEvent(ws->MemoryRoot, ws->MemoryGroup, "server", __LINE__);
  ws->ShutdownEvent = OSCreateSemaphoreEvent(ws->MemoryRoot, ws->MemoryGroup, "server", __LINE__);
  ws->ListenerEndedEvent = OSCreateSemaphoreEvent(ws->MemoryRoot, ws->MemoryGroup, "server", __LINE__);
  if (!ws->StartedEvent || !ws->ShutdownEvent || !ws->ListenerEndedEvent) return KOVA_STARTUP_NO_MEMORY;
  // The handle is stored before the listener can clear it: it clears it under
  // CS_SERVER, which is held here across the start.
  OSCriticalSection(CS_SERVER, "server", __LINE__);
  const ThreadHandle thread = g_listener_starter.load()("KOVAConnection", TnxKovaPlainListener, kListenerStack, ws);
  if (thread != -1) {
    ws->ListenerThread = thread;
    ws->ListenerStarted = true;
  }
  OSEndCriticalSection(CS_SERVER, "server", __LINE__);
  if (thread == -1) return KOVA_STARTUP_NO_MEMORY;
  OSWaitForSemaphoreEvent(ws->StartedEvent, "server", __LINE__);
  OSCloseSemaphoreEvent(&ws->StartedEvent, "server", __LINE__);
  return KOVA_STARTUP_OK;
}

bool ThreadsEnded(const WorkingSet *ws) {
  return ws->SchedulerThread == 0 && ws->NotifierThread == 0 && ws->FileSearchThread == 0 &&
         ws->ActiveRequestCount == 0 && ws->ClientCount == 0 && ws->ListenerThread == 0 &&
         ws->SSLListenerThread == 0 && ws->ShutdownWaiters == 0;
}

void CloseProcessServices() {
  DebugSupportClose();
  RemoveSslLocking();
}

enum class ShutdownKind { Instance, FailedAttempt };

void ShutdownInstance(WorkingSet *ws, ShutdownKind kind) {
  if (!ws) return;
  OSCriticalSection(CS_SERVER, "server", __LINE__);
  if (!TnxKovaIsLiveInstance(ws) || (ws->Flags & WS_SHUT_DOWN)) {
    OSEndCriticalSection(CS_SERVER, "server", __LINE__);
    return;
  }
  // Claiming the shutdown first makes a concurrent second call return at once.
  ws->Flags |= WS_STOP | WS_SHUT_DOWN;
  OSEndCriticalSection(CS_SERVER, "server", __LINE__);

  // Every instance releases its own agent configuration: an agent instance's record and
  // trust list (OpenSSL certificates among them) would otherwise outlive it.
  if (ws->AgentConfiguration) TnxKovaServerHooks.DeleteAgentConfiguration(ws);

  OSCriticalSection(CS_SERVER, "server", __LINE__);
  TnxKovaServerHooks.TerminateExtensions(ws);
  // Waiters that already took the event are woken by a signal and pass it on; the
  // last of them closes it, so none waits on a freed event.
  if (ws->ShutdownWaiters > 0)
    OSSignalSemaphoreEvent(ws->ShutdownEvent, "server", __LINE__);
  else
    OSCloseSemaphoreEvent(&ws->ShutdownEvent, "server", __LINE__);
  // The listener owns its descriptor once it runs: wake it and let it close it. A
  // listening socket has no data to drain, so one without its listener goes at once.
  if (ws->Socket != -1) {
    if (ws->ListenerStarted)
      OSAbortSocket(ws->Socket);
    else
      OSCloseSocketNow(ws->Socket);
    ws->Socket = -1;
  }
  const bool listener_started = ws->ListenerStarted;
  OSEndCriticalSection(CS_SERVER, "server", __LINE__);

  TnxKovaServerHooks.StopSslListener(ws);
  if (ws->DiscoverySockets) {
    for (int i = 0; i < ws->AddressCount; ++i) {
      if (ws->DiscoverySockets[i] != -1) OSCloseSocket(ws->DiscoverySockets[i]);
      ws->DiscoverySockets[i] = -1;
    }
  }
  if (ws->DiscoverySocket != -1) OSCloseSocket(ws->DiscoverySocket);
  ws->DiscoverySocket = -1;

  if (ws->ListenerEndedEvent && listener_started)
    OSWaitForSemaphoreEvent(ws->ListenerEndedEvent, "server", __LINE__);
  OSCriticalSection(CS_SERVER, "server", __LINE__);
  OSCloseSemaphoreEvent(&ws->ListenerEndedEvent, "server", __LINE__);
  OSCloseSemaphoreEvent(&ws->StartedEvent, "server", __LINE__);
  TnxKovaServerHooks.AbortConnections(ws);
  OSEndCriticalSection(CS_SERVER, "server", __LINE__);

  TnxKovaServerHooks.SignalFileSearch(ws);
  OSSleep(0);
  TnxKovaServerHooks.StopSslListener(ws);

  // Both listeners signal one event that is waited for once, so the listener words
  // are part of this bounded wait as well.
  for (int retry = 0; retry < 3 && !ThreadsEnded(ws); ++retry) {
    if (DebugCategory(DEBUG_SHUTDOWN))
      DebugOutput("%s[%dw]: thread wait, retry %d\n", "KOVAShutdownHTTPServer", WorkingSetPort(ws), retry);
    OSSleep(1000);
  }
  const bool threads_ended = ThreadsEnded(ws);

  OSStopNetwork();
  if (ws->Flags & WS_UNINSTALL) TnxKovaServerHooks.WithdrawRecord(ws, ws->Parameters ? ws->Parameters->KOVAName : "");
  TnxKovaServerHooks.FreeClientSslContext(ws);

  const int remaining = DecrementInstanceCount();
  RemoveLiveInstance(ws);
  if (threads_ended) {
    OSCriticalSection(CS_SERVER, "server", __LINE__);
    TnxKovaReleaseConfigurationImage(ws);
    OSEndCriticalSection(CS_SERVER, "server", __LINE__);
  }
  if (!threads_ended) {
    // A thread that still runs may touch the record: its memory stays.
    if (DebugCategory(DEBUG_SHUTDOWN))
      DebugOutput("%s: threads still running, memory root %d kept\n", "KOVAShutdownHTTPServer", ws->MemoryRoot);
    return;
  }
  if (kind == ShutdownKind::FailedAttempt) {
    // Nobody ever saw this instance; its root goes whatever else runs. The process
    // services stay until start-up has made its last attempt.
    TnxKovaFreePools(ws->MemoryRoot, "server", __LINE__);
    return;
  }
  if (remaining > 0 || g_unload_block > 0) return;
  const MemoryRoot root = ws->MemoryRoot;
  TnxKovaStopParkedThreads();
  DebugSupportClose();
  TnxKovaFreePools(root, "server", __LINE__);
  RemoveSslLocking();
}

// One start-up attempt. counted tells whether it raised the instance counter;
// initialised whether this call already set up the process services.
int StartupAttempt(const StartupParameters *host, WorkingSet **out, bool *initialised) {
  *out = nullptr;
  if (!IsWindowsNT()) return KOVA_STARTUP_NOT_NT;
  if (!OSIsTimeValid()) return KOVA_STARTUP_CLOCK_INVALID;
  if (host->Size != KOVA_STARTUP_PARAMETERS_SIZE || host->KOVAName[0] == '\0') return KOVA_STARTUP_BAD_PARAMETERS;

  // The texts are read from a copy whose every field ends in a NUL.
  StartupParameters p;
  std::memcpy(&p, host, sizeof p);
  TerminateTexts(&p);

  OSMutex *mutex = OSCreateMutex(nullptr, 0, kStartupMutexName);
  if (mutex) OSWaitForMutex(mutex, kStartupMutexWait);
  InstallSslLocking("server", __LINE__);

  int result = KOVA_STARTUP_OK;
  WorkingSet *ws = nullptr;
  bool network = false;
  if (IncrementInstanceCount() == 1 && !*initialised) {
    InstallPlatformHooks();
    TnxKovaRunHookInstallers();
    OSInitialize(&p, "server", __LINE__);
    *initialised = true;
    StartupSleep(kFirstInstanceWait);
  }

  do {
    result = OSStartNetwork();
    if (result != 0) break;
    network = true;
    ws = TnxKovaAllocateWorkingSet("server", __LINE__);
    if (!ws) {
      result = KOVA_STARTUP_NO_MEMORY;
      break;
    }
    AddLiveInstance(ws);
    network = false;  // from here the shutdown of ws stops the network
    if (!InitializeSslLibrary()) {
      result = KOVA_STARTUP_TLS_FAILED;
      break;
    }
    result = FillIdentity(ws, p);
    if (result != 0) break;

    ws->Parameters = TnxKovaCallocArray<StartupParameters>(&ws->MemoryRoot, &ws->MemoryGroup, 1, "server", __LINE__);
    if (!ws->Parameters) {
      result = KOVA_STARTUP_NO_MEMORY;
      break;
    }
    StartupParameters *copy = ws->Parameters;
    std::memcpy(copy, &p, sizeof p);
    if (copy->PreferredPort == 0 && copy->PortRangeLow == 0 && copy->PortRangeHigh == 0) {
      copy->PreferredPort = kWbemPort;
      copy->PortRangeLow = kAgentPortLow;
      copy->PortRangeHigh = kAgentPortHigh;
    }
    if (copy->WBEMDirectory[0] == '\0') {
      char base[512] = "";
      GetConfigurationBase(base, sizeof base);
      CopyText(copy->WBEMDirectory, sizeof copy->WBEMDirectory, base, sizeof base);
    }
    StripTrailingSlashes(copy->WBEMDirectory);
    StripTrailingSlashes(copy->ExtensionBase);
    if (copy->WBEMDirectory[0] == '\0') {
      result = KOVA_STARTUP_BAD_PARAMETERS;
      break;
    }

    const std::string base = copy->WBEMDirectory;
    CreateBaseDirectories(base);
    ws->ClientCache = PoolText(ws, base + "/cache");
    ws->RequestLog = PoolText(ws, base + "/log");
    if (!ws->ClientCache || !ws->RequestLog) {
      result = KOVA_STARTUP_NO_MEMORY;
      break;
    }
    DebugSetEventLogPath((base + "/log/TNXKOVD.LOG").c_str());

    OSCriticalSection(CS_SERVER, "server", __LINE__);
    TnxKovaServerHooks.ReadConfiguration(ws);
    OSEndCriticalSection(CS_SERVER, "server", __LINE__);
    result = DrawConfigurationId(ws);
    if (result != 0) break;
    OSCriticalSection(CS_SERVER, "server", __LINE__);
    TnxKovaServerHooks.WriteConfiguration(ws);
    OSEndCriticalSection(CS_SERVER, "server", __LINE__);

    result = AllocateAddressArrays(ws);
    if (result != 0) break;
    result = TnxKovaConfigureHTTPServer(ws, CONFIGURE_VERIFY | CONFIGURE_BIND | CONFIGURE_NO_RELOAD, result);
    if (result != 0) break;
    TnxKovaServerHooks.BuildClientSslContext(ws);
    result = StartPlainListener(ws);
    if (result != 0) break;

    TnxKovaServerHooks.ExamineHomePageFiles(ws);
    KOVARegisterArchive(ws, "/", "homepage.zip");
    OSCriticalSection(CS_SERVER, "server", __LINE__);
    TnxKovaServerHooks.RegisterRootExtension(ws);
    ws->Registered = 0;
    OSEndCriticalSection(CS_SERVER, "server", __LINE__);
  } while (false);

  if (result != 0) {
    if (ws) {
      ShutdownInstance(ws, ShutdownKind::FailedAttempt);
      ws = nullptr;
    } else {
      if (network) OSStopNetwork();
      DecrementInstanceCount();
    }
  }
  if (ws) TnxKovaServerHooks.DeleteOldDebugFiles(ws);
  *out = ws;
  if (mutex) {
    OSReleaseMutex(mutex);
    OSCloseMutex(mutex);
  }
  return result;
}

}  // namespace

bool TnxKovaIsLiveInstance(const WorkingSet *ws) {
  if (!ws) return false;
  std::lock_guard<std::mutex> hold(g_live_mutex);
  for (const WorkingSet *slot : g_live)
    if (slot == ws) return true;
  return false;
}

int IncrementInstanceCount() { return ++g_instance_count; }

int DecrementInstanceCount() {
  int count = g_instance_count.load();
  while (count > 0 && !g_instance_count.compare_exchange_weak(count, count - 1)) {
  }
  return count > 0 ? count - 1 : 0;
}

int TnxKovaInstanceCount() { return g_instance_count.load(); }
int TnxKovaUnloadBlockCount() { return g_unload_block.load(); }

void TnxKovaSetStartupSleeper(StartupSleeper sleeper) { g_sleeper = sleeper ? sleeper : RealSleeper; }

void TnxKovaSetListenerThreadStarter(ListenerThreadStarter starter) {
  g_listener_starter = starter ? starter : RealListenerStarter;
}

uint32_t TnxKovaRandomNumber() {
  static std::mutex guard;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> hold(guard);
  return static_cast<uint32_t>(generator());
}

bool EqualNoCase(const char *a, const char *b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (; *a && *b; ++a, ++b)
    if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) return false;
  return *a == *b;
}

void StripTrailingSlashes(char *text) {
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '/' || text[length - 1] == '\\')) text[--length] = '\0';
}

StartupResult KOVAStartupHTTPServer(const StartupParameters *parameters, WorkingSet **ws) {
  if (ws) *ws = nullptr;
  if (!parameters || !ws) return KOVA_STARTUP_BAD_PARAMETERS;
  bool initialised = false;
  int result = KOVA_STARTUP_OK;
  for (int attempt = 1; attempt <= kStartupAttempts; ++attempt) {
    result = StartupAttempt(parameters, ws, &initialised);
    if (IsFinalResult(result) || attempt == kStartupAttempts) break;
    StartupSleep(kAttemptWait);
  }
  // The process services that this call set up go again when it started nothing.
  if (result != 0 && initialised && g_instance_count == 0 && g_unload_block == 0) CloseProcessServices();
  return result;
}

void KOVAShutdownHTTPServer(WorkingSet *ws) { ShutdownInstance(ws, ShutdownKind::Instance); }

int KOVASignalShutdown(WorkingSet *ws) {
  if (!ws) return 0;
  int released = 0;
  OSCriticalSection(CS_SERVER, "server", __LINE__);
  if (TnxKovaIsLiveInstance(ws) && ws->ShutdownEvent)
    released = OSSignalSemaphoreEvent(ws->ShutdownEvent, "server", __LINE__) ? 1 : 0;
  OSEndCriticalSection(CS_SERVER, "server", __LINE__);
  return released;
}

void KOVAWaitForShutdown(WorkingSet *ws) {
  if (!ws) return;
  OSCriticalSection(CS_SERVER, "server", __LINE__);
  SemaphoreEventHandle event = TnxKovaIsLiveInstance(ws) ? ws->ShutdownEvent : nullptr;
  if (event) ++ws->ShutdownWaiters;
  OSEndCriticalSection(CS_SERVER, "server", __LINE__);
  if (!event) return;
  OSWaitForSemaphoreEvent(event, "server", __LINE__);
  OSCriticalSection(CS_SERVER, "server", __LINE__);
  --ws->ShutdownWaiters;
  if ((ws->Flags & WS_SHUT_DOWN) && ws->ShutdownEvent) {
    if (ws->ShutdownWaiters > 0)
      OSSignalSemaphoreEvent(ws->ShutdownEvent, "server", __LINE__);
    else
      OSCloseSemaphoreEvent(&ws->ShutdownEvent, "server", __LINE__);
  }
  OSEndCriticalSection(CS_SERVER, "server", __LINE__);
}

int KOVABlockUnload(void) { return ++g_unload_block; }

void KOVAAllowUnload(void) {
  int count = g_unload_block.load();
  while (count > 0 && !g_unload_block.compare_exchange_weak(count, count - 1)) {
  }
  if (count == 1) DebugSupportClose();
}

int KOVAUninstall(WorkingSet *ws, const char *name, unsigned flags) {
  if (!ws || !TnxKovaIsLiveInstance(ws)) return KOVA_UNINSTALL_NO_INSTANCE;
  if (!name || EqualNoCase(name, ws->Name)) {
    OSCriticalSection(CS_SERVER, "server", __LINE__);
    ws->Flags |= WS_UNINSTALL;
    if (flags & KOVA_UNINSTALL_DELETE_CACHE) ws->Flags |= WS_DELETE_CACHE;
    OSEndCriticalSection(CS_SERVER, "server", __LINE__);
    return 0;
  }
  if (!ws->Parameters || !(ws->Parameters->Flags & StartupMaintenance)) return 0;
  OSCriticalSection(CS_SERVER, "server", __LINE__);
  if (flags & KOVA_UNINSTALL_DELETE_CACHE) ws->Flags |= WS_DELETE_CACHE;
  OSEndCriticalSection(CS_SERVER, "server", __LINE__);
  TnxKovaServerHooks.WithdrawRecord(ws, name);
  return 0;
}
