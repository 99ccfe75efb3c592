// The scheduler "KOVAScheduler": one housekeeping tick a second per instance.
#pragma once

#include <cstdint>
#include <ctime>

struct WorkingSet;

// What the scheduler keeps between ticks.
struct SchedulerState {
  long Tick = 0;  // 0 on the first pass
  // The users file as last seen: modification time with nanoseconds, and size.
  bool AclSeen = false;
  time_t AclSeconds = 0;
  long AclNanoseconds = 0;
  long long AclSize = 0;
};

// Starts the thread unless it runs or the Scheduler option switched it off; 0.
int StartScheduler(WorkingSet *ws);
// The thread entry; its argument is the WorkingSet.
void KOVAScheduler(void *ws);
// One tick, without the sleep that comes before it.
void SchedulerTick(WorkingSet *ws, SchedulerState *state);

// The idle walk's clock, which tests replace. NULL restores time().
typedef time_t (*SchedulerClock)();
void TnxKovaSetSchedulerClock(SchedulerClock clock);

// Under CS_SERVER: aborts every plain request that has neither a URL nor a byte and
// is older than the instance's IdleTimeout; the count of aborted requests.
int CloseIdleConnections(WorkingSet *ws);
