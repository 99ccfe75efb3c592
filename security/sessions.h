// Sessions (one per browser) and the sequence-number slot that each session holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct HttpRequest;
struct WorkingSet;

constexpr size_t kSessionNameBytes = 64;
constexpr int kSessionLimit = 100;
constexpr time_t kSessionIdleSeconds = 900;
constexpr char kAnonymousUser[] = "anonymous";
constexpr char kLoginInProgress[] = "login in progress...";
constexpr char kAdministratorGroup[] = "administrator";

// The numbers of one session: the current one (0: free) and the one before it, each
// with the user name it was issued to.
struct SequenceSlot {
  SequenceSlot *Next;
  uint32_t Current;
  char CurrentName[kSessionNameBytes];
  uint32_t Previous;
  char PreviousName[kSessionNameBytes];
  time_t Time;
};

struct HttpSession {
  HttpSession *Next;
  uint32_t UserNumber;
  uint32_t SequenceNumber;
  char UserName[kSessionNameBytes];
  char Group[kSessionNameBytes];
  time_t Created;
  time_t LastUse;
  // Kept by this implementation: the session's own slot, so that a number issued to
  // one browser never serves another.
  SequenceSlot Slot;
};

// ---- Under CS_TOKENS, held by the caller ----

// The session of the cookie's installation id and user number, found, created or
// recycled (the least recently used of 100 that no request being served holds); NULL
// when no memory is left or every session is held. The request points to it afterwards.
HttpSession *OpenHttpSession(HttpRequest *request, uint32_t installation, uint32_t userNumber);
// True when the request session's slot holds number (not 0) as its current or previous
// number; name (64 bytes) receives the name bound to it, else the session's user name.
bool IsValidSequence(HttpRequest *request, uint32_t number, char *name);
// Rotates the session's numbers unless number is its previous one; the current number.
uint32_t GetSequenceNumber(HttpRequest *request, uint32_t number);
// Follows another instance's number: previous := current, current := value.
uint32_t SetSequenceNumber(HttpRequest *request, uint32_t number, uint32_t value);
// Binds the slot entry that holds the session's sequence number to its user name as it
// stands.
void BindSessionNumberLocked(HttpRequest *request);
// Copies the session's user name and group into the request.
void CopySessionToRequest(HttpRequest *request);

// ---- Taking CS_TOKENS themselves (never with CS_NAMEDFORM held) ----

void BindSessionNumber(HttpRequest *request);
// Logout: the session and the name bound to its number become "anonymous".
void ResetSessionToAnonymous(HttpRequest *request);

// The session's name, group and sequence number, copied under CS_TOKENS.
struct SessionFacts {
  char UserName[kSessionNameBytes];
  char Group[kSessionNameBytes];
  uint32_t SequenceNumber;
};
SessionFacts SessionSnapshot(HttpRequest *request);

// Removes the cache directory "USER%04X" of a user number below the instance's client
// cache, never following a link.
void RemoveSessionCache(WorkingSet *ws, uint32_t userNumber);
// The same for a recycled session, under CS_TOKENS: a directory is renamed to a hidden
// name at once, so the name "USER%04X" is free when CS_TOKENS is left, and its tree is
// removed by RemoveSetAsideSessionCache; anything else is removed in place.
void SetSessionCacheAside(WorkingSet *ws, uint32_t userNumber);
// Removes what this thread set aside; called after leaving CS_TOKENS, before the
// request uses its cache.
void RemoveSetAsideSessionCache();

// A user number of the shared counter folded into 1..0xFFFF; numbers that a session
// holds are skipped. The caller holds CS_TOKENS.
uint32_t AllocateSessionNumber(WorkingSet *ws);
// The fold of a counter value into 1..0xFFFF.
inline uint32_t FoldUserNumber(uint32_t value) { return (value - 1) % 0xFFFF + 1; }
