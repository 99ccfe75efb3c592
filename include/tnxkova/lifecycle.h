/* The life cycle of a server instance as a host sees it: the start-up record, the
   start-up results and flags, the opaque instance handle and the control exports.
   Calling order: KOVAVerifyVersion (optional), KOVAStartupHTTPServer, registration of
   the host's extension, KOVAWaitForShutdown, KOVAShutdownHTTPServer. */
#ifndef TNXKOVA_LIFECYCLE_H
#define TNXKOVA_LIFECYCLE_H

#include <stddef.h>
#include <stdint.h>

#include "tnxkova/export.h"

#ifdef __cplusplus
#define KOVA_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define KOVA_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif

KOVA_EXTERN_C_BEGIN

/* The interface version this library offers. */
#define KOVA_INTERFACE_MAJOR 5
#define KOVA_INTERFACE_MINOR 94

/* The record a host fills and passes to KOVAStartupHTTPServer. Byte-packed, no
   pointers; every text is NUL-terminated inside its field. When all three port fields
   are 0, the instance uses 2301 and the range 49400-49500. */
#pragma pack(push, 1)
typedef struct StartupParameters {
  uint32_t Size;                 /* must hold KOVA_STARTUP_PARAMETERS_SIZE */
  uint32_t Flags;                /* KOVAStartupFlags */
  char KOVAName[260];            /* the agent's name; must not be empty */
  char WBEMDirectory[256];       /* configuration base; empty: the default base */
  char ExtensionBase[256];       /* the agent's own base directory */
  char DebugText[256];           /* not empty: the first start-up opens a debug file */
  uint16_t PreferredPort;        /* 0 for none */
  uint16_t PortRangeLow;
  uint16_t PortRangeHigh;
  char RecordText[17];           /* stored in the instance's configuration record */
  char HostNameOverride[260];    /* with StartupAddressOverride only */
  char HostAddressOverride[260]; /* dotted IPv4, with StartupAddressOverride only */
} StartupParameters;
#pragma pack(pop)

#define KOVA_STARTUP_PARAMETERS_SIZE 1579

KOVA_STATIC_ASSERT(sizeof(StartupParameters) == 1579, "StartupParameters is 1579 bytes");
KOVA_STATIC_ASSERT(offsetof(StartupParameters, Size) == 0, "Size at 0");
KOVA_STATIC_ASSERT(offsetof(StartupParameters, Flags) == 4, "Flags at 4");
KOVA_STATIC_ASSERT(offsetof(StartupParameters, KOVAName) == 8, "KOVAName at 8");
KOVA_STATIC_ASSERT(offsetof(StartupParameters, WBEMDirectory) == 268, "WBEMDirectory at 268");
KOVA_STATIC_ASSERT(offsetof(StartupParameters, ExtensionBase) == 524, "ExtensionBase at 524");
KOVA_STATIC_ASSERT(offsetof(StartupParameters, DebugText) == 780, "DebugText at 780");
KOVA_STATIC_ASSERT(offsetof(StartupParameters, PreferredPort) == 1036, "PreferredPort at 1036");
KOVA_STATIC_ASSERT(offsetof(StartupParameters, PortRangeLow) == 1038, "PortRangeLow at 1038");
KOVA_STATIC_ASSERT(offsetof(StartupParameters, PortRangeHigh) == 1040, "PortRangeHigh at 1040");
KOVA_STATIC_ASSERT(offsetof(StartupParameters, RecordText) == 1042, "RecordText at 1042");
KOVA_STATIC_ASSERT(offsetof(StartupParameters, HostNameOverride) == 1059, "HostNameOverride at 1059");
KOVA_STATIC_ASSERT(offsetof(StartupParameters, HostAddressOverride) == 1319, "HostAddressOverride at 1319");

/* Bits of StartupParameters.Flags; no other bit is read. */
enum KOVAStartupFlags {
  StartupMainPortFirst = 0x2,     /* prefer the main port 2301 while no port is held */
  StartupStandalone = 0x4,        /* ports 49501-49600, no coordination with the main port */
  StartupHiddenExtensions = 0x8,  /* every extension the host registers is hidden */
  StartupMaintenance = 0x20,      /* may withdraw other agents with KOVAUninstall */
  StartupAddressOverride = 0x40   /* use HostNameOverride and HostAddressOverride */
};

/* Results of KOVAStartupHTTPServer. Any other value is a socket error number passed
   through (10013 access denied, 10048 address in use, 10049 address not available, ...).
   0, 3, 13 and 15 end the attempts at once; every other result is retried. */
typedef int StartupResult;
enum KOVAStartupResults {
  KOVA_STARTUP_OK = 0,
  KOVA_STARTUP_NO_MEMORY = 1,           /* pool memory exhausted, or a thread did not start */
  KOVA_STARTUP_BASE_NOT_WRITABLE = 2,   /* the configuration base cannot be written */
  KOVA_STARTUP_BAD_PARAMETERS = 3,      /* NULL record, wrong Size, empty KOVAName or base */
  KOVA_STARTUP_TLS_FAILED = 4,          /* the TLS library could not be initialised */
  KOVA_STARTUP_ALREADY_RUNNING = 5,     /* the same KOVAName already answers on its port */
  KOVA_STARTUP_NO_HOST_ENTRY = 9,       /* neither the host name nor 127.0.0.1 resolves */
  KOVA_STARTUP_NOT_NT = 13,             /* the operating system is not supported */
  KOVA_STARTUP_CLOCK_INVALID = 15       /* the system clock is not valid */
};

/* Results of KOVAVerifyVersion. */
enum KOVAVersionResults {
  KOVA_VERSION_OK = 0,
  KOVA_VERSION_LIBRARY_OLDER = 1,  /* the requested version is newer; receives 5.94 */
  KOVA_VERSION_EXPORT_NEWER = 2,   /* the export is newer than 5.94; receives its version */
  KOVA_VERSION_NO_SUCH_EXPORT = 3
};

/* Flag bit of KOVAUninstall: delete the client cache when the last record goes. */
#define KOVA_UNINSTALL_DELETE_CACHE 0x1u
/* Result of KOVAUninstall without an instance. */
#define KOVA_UNINSTALL_NO_INSTANCE 12

/* One server instance. Hosts and extensions pass it back and read nothing of it
   except through KOVAGetSystemName. */
typedef struct WorkingSet WorkingSet;

/* 0 when this library offers the requested version (and the named export, when a
   name is given; names compare without case); see KOVAVersionResults. NULL version
   pointers read as 0 and receive nothing. */
KOVA_API int KOVAVerifyVersion(unsigned *major, unsigned *minor, const char *name);

/* Starts an instance; *ws receives it, or NULL when the result is not 0. The record is
   copied; the host's record is not read after the call returns. NULL arguments give 3. */
KOVA_API StartupResult KOVAStartupHTTPServer(const StartupParameters *parameters, WorkingSet **ws);

/* Stops the instance and ends its threads. A second call, or a handle that is not a
   live instance, does nothing. */
KOVA_API void KOVAShutdownHTTPServer(WorkingSet *ws);

/* Releases a waiting KOVAWaitForShutdown once; non-zero when it was released. */
KOVA_API int KOVASignalShutdown(WorkingSet *ws);

/* Blocks until KOVASignalShutdown, or until the instance is shut down. */
KOVA_API void KOVAWaitForShutdown(WorkingSet *ws);

/* While blocked, the last shutdown keeps the process-wide services and the instance's
   memory. Returns the new block count. */
KOVA_API int KOVABlockUnload(void);
KOVA_API void KOVAAllowUnload(void);

/* Marks this instance (name NULL or "TarnexHTTPServer") to withdraw its record at
   shutdown; a maintenance host may withdraw another agent's record by its name.
   12 without an instance, else 0. */
KOVA_API int KOVAUninstall(WorkingSet *ws, const char *name, unsigned flags);

/* Adds a stored page archive for a URL path; the newest is searched first. 0, or 1 when
   no memory is left. */
KOVA_API int KOVARegisterArchive(WorkingSet *ws, const char *url_path, const char *archive);

/* Stack size for request threads started afterwards; values of 65536 or less are
   ignored. Returns 0. */
KOVA_API int KOVASetIsapiStackSize(WorkingSet *ws, int stack_size);

/* The instance's system name, valid for the instance's life; NULL for no instance. */
KOVA_API const char *KOVAGetSystemName(WorkingSet *ws);

KOVA_EXTERN_C_END

#endif
