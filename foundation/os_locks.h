// The nine numbered process-wide locks. Each is an ownerless binary semaphore: not
// re-entrant, and any thread may leave it. Lock order, outer first: CS_LISTENER,
// CS_TOKENS, CS_NAMEDFORM, CS_FORM, CS_SERVER, CS_FILES, CS_CONFIG, CS_POOL, CS_DEBUG.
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

void OSInitializeCriticalSections(const char *label, int line);
void OSCriticalSection(int index, const char *label, int line);
void OSEndCriticalSection(int index, const char *label, int line);
void OSReleaseCriticalSections(const char *label, int line);
