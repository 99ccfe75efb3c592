// Serialisation of extension calls: a request whose key (the extension's Name or the
// URL) is held by a request that reached its serialisation step earlier and has not
// finished waits until that request has sent its answer and cleaned up, or 600 seconds
// at most. Requests still being read never block. A waiter sleeps on its own signal,
// raised by the request it waits on when that one stops blocking.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>

struct HttpRequest;
struct WorkingSet;
struct ActiveHTTPRequest;
struct SerialisationWaiter;

constexpr int kRequestBlockSeconds = 600;

// The clock the deadline is measured with; tests replace it. NULL restores time().
using SerialisationClock = time_t (*)();
void SetSerialisationClock(SerialisationClock clock);
time_t SerialisationNow();

// A waiter's own signal; any thread may wake it.
SerialisationWaiter *NewSerialisationWaiter();
void DeleteSerialisationWaiter(SerialisationWaiter *waiter);
void WakeSerialisationWaiter(SerialisationWaiter *waiter);

// Repeats check(first) while it answers true (blocked), sleeping between calls until
// the waiter is woken or 100 ms pass. check must take and leave CS_SERVER itself; the
// wait never holds it. Answers whether any call was blocked.
bool WaitWhileBlocked(SerialisationWaiter *waiter, const std::function<bool(bool first)> &check);

// The key a request is serialised on, or NULL when it runs at once. In the request's
// memory group.
const char *GetRequestBlockKey(HttpRequest *request);

// Under CS_SERVER: the request has reached its serialisation step, so it takes its
// place in the arrival order and from now on blocks newer requests of its key.
void EnterSerialisationStep(HttpRequest *request);

// One check under CS_SERVER: true while a request that reached the step before this
// one and has not finished holds the key (its URL begins with it), and the deadline
// has not passed. A request that has not reached the step yet is entered first.
bool CheckForActiveRequestBlock(HttpRequest *request, const char *key, time_t deadline, bool first);

// GetRequestBlockKey and the wait, with the log lines of a released wait.
void SerialiseRequest(HttpRequest *request);

// The request has sent its answer and cleaned up: it blocks nobody any more, and the
// requests waiting on it re-check. Takes CS_SERVER.
void FinishSerialisedRequest(HttpRequest *request);

// Called under CS_SERVER when node stops blocking (finished, or leaving the active
// list): wakes the requests that wait on it.
void WakeRequestsWaitingOn(WorkingSet *ws, ActiveHTTPRequest *node);
