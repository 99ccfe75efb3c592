// The state record of one server instance, its flag-word and port-word bits, and the
// archive nodes of its page archives. Every thread of an instance and every extension
// service reaches the instance through this record.
//
// Types of other modules are only named here (as `struct Name`); their modules define
// them. Words that threads read without a lock are atomic; they are changed under
// CS_SERVER all the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include <openssl/types.h>

#include "foundation/pool_types.h"
#include "server/connection_limits.h"
#include "tnxkova/lifecycle.h"

struct hostent;
struct ConfigurationImage;
struct KOVAIsapiReference;
struct ActiveHTTPRequest;
struct ConnectionData;
struct HttpSession;
struct UserSnapshot;
struct SearchList;
struct AgentRecord;
struct ExportedTagTable;
struct ManagedFile;
struct IpRangeSet;
struct OSSemaphoreEvent;
struct ManagementServerEntry;

// A semaphore event handle (foundation/os_events.h); NULL when there is none.
typedef OSSemaphoreEvent *SemaphoreEventHandle;
// A thread handle as OSStartThread returns it; 0 while no thread runs.
typedef intptr_t ThreadHandle;

// Values of the WorkingSet.
constexpr const char kServerName[] = "TarnexHTTPServer";
constexpr const char kServerRealm[] = "TarnexKOVDRealm";
constexpr int kServerMajorVersion = 5;
constexpr int kServerMinorVersion = 94;
constexpr int kServerBuildVersion = 0;
constexpr int kServerFinalRelease = 1;
constexpr int kWbemPort = 2301;
constexpr int kAgentPortLow = 49400;
constexpr int kAgentPortHigh = 49500;
constexpr int kStandalonePortLow = 49501;
constexpr int kStandalonePortHigh = 49600;
constexpr int kSslPort = 2381;
constexpr int kDefaultIsapiStackSize = 65536;
constexpr int kTokenVersion = 1;

// State bits of WorkingSet.Flags (the other bits are user options).
enum WorkingSetFlag : uint32_t {
  WS_REGISTRATION_WANTED = 0x2,
  WS_CONNECT_SELF = 0x8,  // unused: "connect even to this instance" is a connect argument
  WS_STOP = 0x40,
  WS_SHUT_DOWN = 0x1000,
  WS_NOT_LISTENING = 0x20000,
  WS_RECONFIGURING = 0x100000,
  WS_UNINSTALL = 0x400000,
  WS_NO_OWN_RECORD = 0x800000,
  WS_DELETE_CACHE = 0x1000000,
  WS_RECONFIGURE_REQUESTED = 0x4000000,
  WS_RELEASE_MEMORY = 0x8000000,
};

// Option bits of WorkingSet.Flags, named by what a set bit means (see also
// server/option_values.h). The user options set and clear them under CS_SERVER.
enum WorkingSetOption : uint32_t {
  OPTION_ACTIVE_DISCOVERY_OFF = 0x4,
  OPTION_ANONYMOUS_ACCESS_OFF = 0x10,
  OPTION_IP_SECURITY_OFF = 0x20,
  OPTION_URL_SYNCHRONIZATION_OFF = 0x80,
  OPTION_REQUEST_LOGGING = 0x100,
  OPTION_DISCOVERY_MASTER_OFF = 0x400,
  OPTION_LOCAL_ACCESS_ANONYMOUS = 0x2000,
  OPTION_AUTO_DISABLE_SERVER = 0x4000,
  OPTION_LOCAL_ACCESS_ENABLED = 0x80000,
  OPTION_TARGET_FILE_DELETE_OFF = 0x2000000,
  OPTION_KEY_EXPIRATION_OFF = 0x80000000u,
};

// Bits of WorkingSet.Port.
enum PortWordBit : uint32_t {
  PORT_NUMBER_MASK = 0x0000FFFF,
  PORT_REBIND = 0x80000000u,
  PORT_MAIN_ANSWERED = 0x40000000,
  PORT_RESELECT = 0x20000000,
};

// One page archive of an instance: a single pool block holding the node and, behind
// it, both texts.
struct ArchiveEntry {
  ArchiveEntry *Next;
  char *UrlPath;
  char *ArchiveFile;
};

// One home-page copy that the start-up check found outdated: its path (stored right
// behind the entry) and the modification time the copy had then. Entries live in the
// instance's root and group and are never removed.
struct HomePageRefreshEntry {
  HomePageRefreshEntry *Next;
  int32_t PathLength;
  char *Path;
  time_t Time;
};

struct WorkingSet {
  uint32_t Size;  // sizeof(WorkingSet)
  std::atomic<int32_t> VerifyResult;
  ConfigurationImage *Configuration;
  char Name[32];
  int32_t MajorVersion;
  int32_t MinorVersion;
  int32_t BuildVersion;
  int32_t FinalRelease;
  StartupParameters *Parameters;  // the instance's own copy
  KOVAIsapiReference *Extensions;
  ::MemoryRoot MemoryRoot;
  PoolGroup MemoryGroup;
  uint32_t LastUser;
  uint32_t ConfigurationId;
  uint32_t InstallationId;
  int32_t ConfigurationFile;  // -1 while no configuration pass holds it open
  std::atomic<uint32_t> Flags;
  time_t UpdateTime;
  time_t ChangeTime;
  time_t StartTime;
  char Realm[32];
  char DeviceId[64];
  char SystemName[64];
  char HostName[260];
  uint32_t HostNetIp;  // network byte order
  hostent *HostEntity;
  int32_t HostEntitySize;
  int32_t HostAliasSlots;
  int32_t HostAddressSlots;
  int32_t WBEMPort;
  int32_t AgentPortLow;
  int32_t AgentPortHigh;
  int32_t StandalonePortLow;
  int32_t StandalonePortHigh;
  int32_t PreviousPort;
  int32_t SSLPort;
  int32_t SSLSocket;  // -1 when none
  SSL_CTX *ServerSSLContext;
  SSL_CTX *ClientSSLContext;
  std::atomic<uint32_t> Port;  // PortWordBit
  int32_t Socket;              // -1 when closed
  int32_t Error;
  int32_t AddressCount;
  int32_t *DiscoverySockets;  // AddressCount entries, each -1 when closed
  int32_t DiscoverySocket;    // -1
  int32_t *DiscoveryInterval;
  std::atomic<int32_t> Registered;
  int32_t IsapiStackSize;
  std::atomic<ThreadHandle> ListenerThread;
  SemaphoreEventHandle StartedEvent;
  SemaphoreEventHandle ShutdownEvent;
  SemaphoreEventHandle ListenerEndedEvent;
  std::atomic<ThreadHandle> SchedulerThread;
  std::atomic<ThreadHandle> SSLListenerThread;
  std::atomic<ThreadHandle> NotifierThread;
  void *NotifierParameters;
  std::atomic<ThreadHandle> FileSearchThread;
  std::atomic<int32_t> ActiveRequestCount;
  std::atomic<int32_t> ClientCount;
  ActiveHTTPRequest *ActiveRequests;
  char *ClientCache;  // "<base>/cache", no trailing '/'
  char *RequestLog;   // "<base>/log", no trailing '/'
  void *DiscoveryMasters;
  int32_t *DiscoveryGroups;  // AddressCount entries, changed under CS_SERVER
  char *NotifierBuffer;
  char *AddressTexts;  // 32 bytes per address
  void *DiscoveryTables;
  ManagementServerEntry **ManagementServers;  // AddressCount list heads, in address order
  UserSnapshot *Users;  // swapped under CS_SERVER; readers take a reference
  ConnectionData *Connections;
  struct SearchList *SearchList;  // the check list's queue; created by its first request
  HttpSession *Sessions;
  int32_t TokenVersion;
  char *IniBuffers[2];  // the agent's ini text, the generated ini text being read
  AgentRecord *AgentConfiguration;
  std::atomic<int32_t> ListWalkers;
  char *ClientProxyUrl;
  char *ClientProxy;
  uint8_t ClientProxySet;
  char *LoginUrls;  // ';'-separated, a pool string; changed under CS_SERVER
  char *UserOptions;  // "key=value" entries split by ';', changed under CS_SERVER
  void *TransactionQueue;
  ExportedTagTable *ExportedTagTables;
  ManagedFile *ManagedFiles;
  HomePageRefreshEntry *HomePageRefreshList;  // newest first
  ArchiveEntry *Archives;
  void *BlockedUrls;
  char *DefaultLanguage;
  uint8_t IPRestriction;
  std::atomic<int32_t> OrphanCountdown;  // -1 idle
  IpRangeSet *IPRangeSets[6];            // include and exclude ranges of the three groups

  // Kept by this implementation behind the record's own fields.
  // Set under CS_SERVER once the plain listener thread was started: from then on the
  // listener owns the descriptor in Socket and closes it; shutdown only wakes it.
  bool ListenerStarted;
  // Threads inside KOVAWaitForShutdown, changed under CS_SERVER. While it is above 0,
  // shutdown hands ShutdownEvent to the waiters (the last one closes it) and keeps
  // the record's memory.
  std::atomic<int32_t> ShutdownWaiters;
  // The limits of this instance's connections; zero fields give the defaults.
  ConnectionLimits Limits;
};

// The low 16 bits of the port word.
inline int WorkingSetPort(const WorkingSet *ws) {
  return static_cast<int>(ws->Port.load() & PORT_NUMBER_MASK);
}

// A zeroed WorkingSet in a new memory root and group with the defaults of an instance
// that has not started: sockets and the configuration file -1, the fixed names,
// versions and ports. NULL when no memory is left.
WorkingSet *TnxKovaAllocateWorkingSet(const char *label, int line);
