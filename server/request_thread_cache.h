// Request threads kept parked between connections: a connection is handed to a parked
// thread of the same stack size when there is one, so that most connections cost no
// thread creation, no new stack and no per-thread library set-up. Every per-thread
// state of the road is reset before a thread parks.
#pragma once

#include <cstdint>

// Runs entry(argument) on a parked request thread with this stack size, or on a new
// one; entry returns when it is done (it does not end the thread). The thread's
// handle, or -1 when no thread could be started (as OSStartThread).
intptr_t TnxKovaStartRequestThread(const char *name, void (*entry)(void *), unsigned stackSize, void *argument);

// Puts back the per-thread state that a request leaves behind: the last socket error,
// the receive deadline, receive wait and send stall, the TLS wait error, the pool
// mark, the connection limits' copy and held sends.
void TnxKovaResetRequestThreadState();

// Ends every parked thread and waits (about a second at most) until they have left;
// the last instance's shutdown calls it. Threads that are running requests park no
// more once it was called, until the next start.
void TnxKovaStopParkedThreads();
// Parked threads now (for tests).
int TnxKovaParkedThreadCount();
