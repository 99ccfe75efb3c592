// Serialisation of extension calls: a request whose key (the extension's Name or the
// URL) is held by an older live request waits until that request has left the
// active list, or 600 seconds at most. Waiters sleep on a per-instance change signal
// instead of polling: the reader bumps it when a request publishes its URL, the
// request thread when a request leaves the active list.
#pragma once

#include <ctime>
#include <functional>

struct HttpRequest;
struct WorkingSet;

constexpr int kRequestBlockSeconds = 600;

// The clock the deadline is measured with; tests replace it. NULL restores time().
using SerialisationClock = time_t (*)();
void SetSerialisationClock(SerialisationClock clock);
time_t SerialisationNow();

// Tells the waiters of the instance that the active list or a published URL changed.
// Callers hold CS_SERVER.
void NotifyActiveRequestsChanged(WorkingSet *ws);

// The change count of the instance (for tests and the wait below).
unsigned long ActiveRequestsGeneration(WorkingSet *ws);

// Repeats check(first) while it answers true (blocked), sleeping between calls until
// the instance's change signal moves or 100 ms pass. check must take and leave
// CS_SERVER itself; the wait never holds it. Answers whether any call was blocked.
bool WaitWhileBlocked(WorkingSet *ws, const std::function<bool(bool first)> &check);

// The key a request is serialised on, or NULL when it runs at once. In the request's
// memory group.
const char *GetRequestBlockKey(HttpRequest *request);

// One check under CS_SERVER: true while an older live request holds the key (its URL
// begins with it) or has not yet published a URL, and the deadline has not passed.
bool CheckForActiveRequestBlock(HttpRequest *request, const char *key, time_t deadline, bool first);

// GetRequestBlockKey and the wait, with the log lines of a released wait.
void SerialiseRequest(HttpRequest *request);
