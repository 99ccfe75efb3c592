// The management servers known on each host address: one list per address in the
// WorkingSet (ManagementServers, in the order of the host addresses), with the
// "server=" state of each registration. Entries live in the instance's memory and are
// never removed while it runs; every change happens under CS_SERVER.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct WorkingSet;

// Bits of ManagementServerEntry.Flags.
constexpr uint32_t MANAGEMENT_SERVER_ACTIVE = 0x1;  // listed and notified
// A new registration beyond this many entries of one address is refused.
constexpr int kManagementServersPerAddress = 256;
// The longest "server=" value a settings form may set.
constexpr size_t kRegistrationValueMax = 19;
constexpr char kActiveDiscoveryPath[] = "/ActiveDiscovery";

struct ManagementServerEntry {
  ManagementServerEntry *Next;
  char Name[64];     // at most 63 characters and the NUL
  uint32_t Address;  // network byte order
  uint16_t Port;
  char *UrlPath;       // pool string of the instance's group
  uint32_t Flags;      // MANAGEMENT_SERVER_ACTIVE
  char *Registration;  // "key=value" entries split by ';', a pool string
  time_t Time;         // the last registration
  int32_t LastStatus;  // the last notification's HTTP status, 0 after a registration
};

// Registers (refresh in the low 16 bits) the management server name at address:port
// on the host address addressIndex. Takes CS_SERVER. 1 when the entry was made or was
// not active before, else 0 (also for a bad index or a full list).
int TnxKovaAddManagementServer(WorkingSet *ws, int addressIndex, const char *name, uint32_t address, int port,
                               int refresh);
// Sets the "server=" value of the first entry of the list with address and port.
// Takes CS_SERVER. 1 when an entry changed; 0 for an index outside the host addresses,
// no such entry, or a value that IsRegistrationValue refuses.
int ModifyManagementServer(WorkingSet *ws, int addressIndex, uint32_t address, int port, const char *value);
// 1 when name is not empty.
int IsHostNameSet(WorkingSet *ws, const char *name, uint32_t address, int port);

// A value a settings form may set: 1 to 19 characters, none of them ';', '=' or a
// control byte.
bool IsRegistrationValue(const char *value);
// The registration text with its "server=" entry (up to and including the next ';')
// replaced by "server=<value>" at the end. A ';' goes in front only when nothing else
// is left, or when the rest does not end with one.
std::string ReplaceServerEntry(const std::string &text, const std::string &value);
// The value of the "server=" entry (up to the next ';'); "" without one.
std::string ServerEntryValue(const char *text);

// What a page shows of one active entry.
struct ManagementServerCopy {
  std::string Name;
  uint32_t Address;
  int Port;
  std::string UrlPath;
  time_t Time;
  int32_t LastStatus;
  std::string Registration;  // the whole text
};
// The active entries of address index, copied; *hasList false when the address has
// no list. The caller holds CS_SERVER.
std::vector<ManagementServerCopy> CopyManagementServers(WorkingSet *ws, int addressIndex, bool *hasList);
