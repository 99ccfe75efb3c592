// The listeners, the request thread, and the socket probes of the port code: what the
// life cycle, the configure step and the scheduler call of the connection road.
#pragma once

#include <cstdint>

#include <openssl/types.h>

#include "foundation/pool_types.h"

struct WorkingSet;

// Thread entries; their argument is the WorkingSet (listeners) or the HttpRequest.
void KOVAConnection(void *ws);
void KOVASSLServerListener(void *ws);
void HTTPRequestThread(void *request);
// The work of HTTPRequestThread without ending the thread (for a thread kept for the
// next connection).
void TnxKovaRunRequestThread(void *request);

// True when the instance's port (the low 16 bits of the port word) is the main port.
bool IsMainPort(const WorkingSet *ws);

// Non-zero when somebody holds port (the bind error), 0 when it is free.
int TnxKovaIsPortBound(int port, WorkingSet *ws);
// True when something accepts on port (a connect succeeds, times out after 2 s, or
// gives 10048).
bool AreWeListening(int port, WorkingSet *ws);
// 1 when the TLS port can be bound and listened on.
int TestSSLPort();
// On the main-port instance with an open TLS socket: stops the TLS listener.
void StopSSLServerListener(WorkingSet *ws);
// Starts the TLS listener on the main-port instance (building the server TLS context
// when there is none); 0 or a start-up result.
int StartSSLServerListener(WorkingSet *ws);
// Waits until the network can be used again before a rebind.
void WaitTillNetworkUp(WorkingSet *ws);

// Seams for tests: the pool count behind the memory-pressure refusal, and the thread
// start of the listeners (same arguments and result as OSStartThread). NULL restores.
typedef int (*PoolCountFunction)(MemoryRoot root);
void TnxKovaSetPoolCountFunction(PoolCountFunction count);
typedef intptr_t (*ThreadStartFunction)(const char *name, void (*entry)(void *), unsigned stackSize,
                                        void *argument);
void TnxKovaSetThreadStartFunction(ThreadStartFunction start);

// Pools in the instance's root from which new connections are refused.
constexpr int kPoolRefusalCount = 70;
