// The configure step's parts that the scheduler and tests call: the reconfiguration
// of a running instance, the port rewriting of extensions, and the reload queue.
#pragma once

#include <cstdint>

struct WorkingSet;

// Carries out a pending reconfiguration: chooses the next port and, when it changed
// or the instance does not listen, tears the sockets down for the listener to rebind.
void ReconfigureHttpServer(WorkingSet *ws);
// Rewrites the prefix of the extensions served on old_port (0: every extension) to
// the current port and saves the extension file. Takes CS_SERVER.
void UpdateIsapiPort(WorkingSet *ws, int old_port);

// The FIFO of configuration-record copies that a configure pass reloads from.
struct ReloadNode;
struct ReloadQueue {
  ReloadNode *Head = nullptr;
  ReloadNode *Tail = nullptr;
};
// Appends a copy of the first length bytes of a stored record (at most 348); false
// when no memory is left.
bool PushExtensionForProxy(WorkingSet *ws, ReloadQueue *queue, const uint8_t *record, uint32_t length);
// Frees the head when it holds previous, and returns the new head's record (348
// bytes) or NULL when the queue is empty.
const uint8_t *PopExtensionForProxy(ReloadQueue *queue, const uint8_t *previous);
