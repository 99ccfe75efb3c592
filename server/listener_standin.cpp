// The plain listener "KOVAConnection" in its first form: it accepts connections and
// closes them at once (with the bounded graceful close), until its socket is shut
// down.
#include "foundation/foundation.h"
#include "server/lifecycle.h"
#include "server/working_set.h"

void TnxKovaPlainListener(void *argument) {
  auto *ws = static_cast<WorkingSet *>(argument);
  OSCriticalSection(CS_SERVER, "server", __LINE__);
  const int listening = ws->Socket;
  OSEndCriticalSection(CS_SERVER, "server", __LINE__);
  OSSignalSemaphoreEvent(ws->StartedEvent, "server", __LINE__);

  while (!(ws->Flags & WS_STOP)) {
    const int connection = OSAccept(listening, nullptr, nullptr);
    if (connection != -1) {
      OSCloseSocket(connection);
      continue;
    }
    const int error = LogSocketError("accept");
    // A connection that went away before the accept is no reason to stop listening.
    if (error != 10053 && error != 10054 && error != 10004) break;
  }
  OSCloseSocket(listening);
  OSCriticalSection(CS_SERVER, "server", __LINE__);
  ws->ListenerThread = 0;
  OSSignalSemaphoreEvent(ws->ListenerEndedEvent, "server", __LINE__);
  OSEndCriticalSection(CS_SERVER, "server", __LINE__);
  OSEndThread("KOVAConnection");
}
