// Semaphore events: unnamed binary semaphores that start unsignalled and hold at most
// one signal. Threads hand work and shutdown signals to each other with them.
#pragma once

#include "foundation/pool_types.h"

// Opaque; its traces show a small numeric id as "%08X".
struct OSSemaphoreEvent;

// root and group are accepted for symmetry with the memory API; the event does not
// come from a pool. Returns null only when memory is exhausted.
OSSemaphoreEvent *OSCreateSemaphoreEvent(MemoryRoot root, PoolGroup group, const char *label, int line);
// Signals once; true when the count was raised, false when it already held a signal
// (or the event is null or closed).
bool OSSignalSemaphoreEvent(OSSemaphoreEvent *event, const char *label, int line);
// Waits without limit for a signal and consumes it. A null event returns at once; a
// close of the event while waiting returns as if signalled.
void OSWaitForSemaphoreEvent(OSSemaphoreEvent *event, const char *label, int line);
// Closes the event and sets *event to null. Threads waiting on it are woken; the last
// of them to leave frees it. A null pointer or a null *event does nothing.
void OSCloseSemaphoreEvent(OSSemaphoreEvent **event, const char *label, int line);
// The event's id as the traces print it.
unsigned OSSemaphoreEventId(const OSSemaphoreEvent *event);
// How many threads wait on the event now (for diagnostics and tests).
int OSSemaphoreEventWaiters(OSSemaphoreEvent *event);
