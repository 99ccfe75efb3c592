// The reader count of the connection list.
#include "pages/connection_list.h"

#include "foundation/foundation.h"
#include "server/working_set.h"

// Counts the walkers under CS_SERVER, held only for the change and not for the walk, so every
// Enter needs its Leave; a surplus Leave stops at 0.
void EnterConnectionListRead(WorkingSet *ws) {
  OSCriticalSection(CS_SERVER, "connection_list", __LINE__);
  ++ws->ListWalkers;
  OSEndCriticalSection(CS_SERVER, "connection_list", __LINE__);
}

void LeaveConnectionListRead(WorkingSet *ws) {
  OSCriticalSection(CS_SERVER, "connection_list", __LINE__);
  if (ws->ListWalkers.load() > 0) --ws->ListWalkers;
  OSEndCriticalSection(CS_SERVER, "connection_list", __LINE__);
}
