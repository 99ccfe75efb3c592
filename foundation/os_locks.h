// The nine numbered process-wide locks. Each is an ownerless binary semaphore: not
// re-entrant, and any thread may leave it. Lock order, outer first: CS_LISTENER,
// CS_TOKENS, CS_NAMEDFORM, CS_FORM, CS_SERVER, CS_FILES, CS_CONFIG, CS_POOL, CS_DEBUG.
// The sanitizer builds (KOVA_LOCK_ORDER_CHECK) end the process when a thread enters a
// lock while it holds one that comes later in that order.
#pragma once

enum CriticalSectionIndex {
  CS_POOL = 0,
  CS_DEBUG = 1,
  CS_SERVER = 2,
  CS_FILES = 3,
  CS_CONFIG = 4,
  CS_LISTENER = 5,
  CS_TOKENS = 6,
  CS_FORM = 7,
  CS_NAMEDFORM = 8,
  CS_LOCK_COUNT = 9,
};

// The locks live in a static table from load on and are never destroyed; these two
// only trace, so a repeat after a failed start-up attempt changes nothing.
void OSInitializeCriticalSections(const char *label, int line);
void OSReleaseCriticalSections(const char *label, int line);
// An index outside 0-8 is logged as "invalid" and takes or releases nothing. Leaving a
// lock that is free is refused: the lock stays free and admits one holder.
void OSCriticalSection(int index, const char *label, int line);
void OSEndCriticalSection(int index, const char *label, int line);
