// Discovery state per host address (the table of devices seen, its map and the master
// slot) and the management-server notifier. No announcement is sent or received, so
// the tables stay empty and the notifier ends without sending anything.
#pragma once

#include <cstdint>

#include "pages/discovery_file.h"

struct WorkingSet;

constexpr uint8_t kDefaultDiscoveryThreshold = 5;

// The AllocateAddressArrays hook: DiscoveryMasters (i32) and DiscoveryTables per
// address, zeroed, every Threshold 5. 0, or 1 when memory ran out.
int AllocateDiscoveryArrays(WorkingSet *ws);
// Every Threshold of every table back to 5; nothing while the tables are NULL. Called
// with CS_SERVER held, so it takes no lock.
void TnxKovaResetDiscoveryThresholds(WorkingSet *ws);
// Recomputes the address's master slot and runs the "KOVANotifier" thread (none when one
// runs already); with wait, polls until it ended (10 ms, at most 500 polls). An address
// index outside 0..AddressCount-1 does nothing. Called with no lock held.
void TnxKovaBroadcastAndNotifyServer(WorkingSet *ws, int address, int wait);
// Sets the hooks above.
void InstallDiscoveryHooks();

// Notifier runs of the process: how many ran, and the most that ran at once.
struct NotifierCounts {
  int Runs;
  int MostAtOnce;
};
NotifierCounts TnxKovaNotifierCounts();
