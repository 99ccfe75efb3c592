// Sessions (one per browser) and the sequence-number slot that each session holds.
#pragma once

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
