// Sessions and their sequence numbers.
#include "security/sessions.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/foundation.h"
#include "security/security_clock.h"
#include "server/cache_cleanup.h"
#include "server/config_file.h"
#include "server/http_request.h"
#include "server/working_set.h"

namespace {

// Attaches a session to each request and issues the sequence numbers that tie a page to the user
// it was made for. OpenHttpSession finds, creates or recycles an entry of the working set's linked
// list and stores it in the request; the other functions work on that pointer and handle a null
// one. A session's slot holds a current and a previous number, each with its own user name. The
// list and the slots are shared under CS_TOKENS: some functions take it themselves, the others
// leave it to the caller.
constexpr char kLabel[] = "security/sessions";
constexpr uint32_t kNoCookieInstallation = 0xFFFFFFFFu;

// The target must have room for kSessionNameBytes; a longer name is cut to one byte less, so the
// result is terminated in every case.
void CopyName(char *to, const char *from) {
  size_t length = strnlen(from, kSessionNameBytes - 1);
  memcpy(to, from, length);
  to[length] = '\0';
}

// Expiry and recycling end both numbers: an expired number must not stay valid as the
// previous one.
void ClearSlot(SequenceSlot &slot) {
  slot.Current = 0;
  slot.Previous = 0;
  slot.CurrentName[0] = '\0';
  slot.PreviousName[0] = '\0';
  slot.Time = 0;
}

void Anonymous(HttpSession *session) {
  CopyName(session->UserName, kAnonymousUser);
  CopyName(session->Group, kAnonymousUser);
}

void ExpireSlot(HttpRequest *request, SequenceSlot &slot) {
  // Age counts from the moment GetSequenceNumber last drew a number; checking a number does not
  // extend it. A slot exactly kSessionIdleSeconds old is still valid.
  if (slot.Current == 0 || slot.Time + kSessionIdleSeconds >= SecurityNow()) return;
  if (DebugCategory(DEBUG_SECURITY))
    DebugOutput("FindSequenceSlot[%dw]: recycling %d expired=%s\n", request->LogSocket,
                static_cast<int>(request->Session->UserNumber), "yes");
  ClearSlot(slot);
}

// 32 random bits, never 0 and never one of the numbers the slot holds.
uint32_t NewNumber(const SequenceSlot &slot) {
  for (;;) {
    uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&value), sizeof value) != 1) {
      value = static_cast<uint32_t>(SecurityNow()) * 2654435761u + slot.Current + 1;
    }
    // Zero marks an empty place in the slot, and a repeated number could not be told apart from
    // the one it repeats, so such a draw is discarded.
    if (value != 0 && value != slot.Current && value != slot.Previous) return value;
  }
}

bool NumberInUse(WorkingSet *ws, uint32_t number) {
  for (HttpSession *s = ws->Sessions; s != nullptr; s = s->Next) {
    if (s->UserNumber == number) return true;
  }
  return false;
}

// The sessions that requests still being served point to, read under CS_SERVER (a
// connection slot names its request until the record is released there). The caller
// holds CS_TOKENS, under which a request's session pointer changes.
std::vector<const HttpSession *> SessionsOfLiveRequests(WorkingSet *ws) {
  std::vector<const HttpSession *> held;
  // CS_SERVER is taken inside CS_TOKENS here, so code that holds CS_SERVER must not wait for
  // CS_TOKENS, or the two could block each other.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (ConnectionData *c = ws->Connections; c != nullptr; c = c->Next) {
    if (c->Request != nullptr && c->Request->Session != nullptr) held.push_back(c->Request->Session);
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return held;
}

// The least recently used session (the first of equals) that no live request holds:
// recycling a held one would remove the cache directory its request is writing its
// page into, and hand that request's session to another browser. NULL when every
// session is held.
HttpSession *LeastRecentlyUsedFree(WorkingSet *ws) {
  const std::vector<const HttpSession *> held = SessionsOfLiveRequests(ws);
  HttpSession *oldest = nullptr;
  for (HttpSession *s = ws->Sessions; s != nullptr; s = s->Next) {
    if (std::find(held.begin(), held.end(), s) != held.end()) continue;
    if (oldest == nullptr || s->LastUse < oldest->LastUse) oldest = s;
  }
  return oldest;
}

HttpSession *NewSession(WorkingSet *ws, uint32_t number, time_t now) {
  PoolGroup group = ws->MemoryGroup;
  void *block = TnxKovaCallocMemory(&ws->MemoryRoot, &group, 1, sizeof(HttpSession), kLabel, __LINE__);
  if (block == nullptr) return nullptr;
  // The pool returns raw memory, so the object is constructed in place and must never be deleted.
  // It is not on the list yet; OpenHttpSession links it.
  HttpSession *session = new (block) HttpSession();
  session->UserNumber = number;
  Anonymous(session);
  session->Created = now;
  session->LastUse = now;
  return session;
}

}  // namespace

uint32_t AllocateSessionNumber(WorkingSet *ws) {
  uint32_t number = 1;
  // At most 100 numbers are held, so this ends within 101 draws.
  for (int tries = 0; tries <= kSessionLimit + 1; ++tries) {
    number = FoldUserNumber(TnxKovaAllocateUserNumber(ws));
    if (!NumberInUse(ws, number)) break;
  }
  return number;
}

// A request without a cookie shares the session numbered 0. A cookie of this installation finds
// its session by number, and one of another installation gets a new session, since its number
// means nothing here. When the list is full, a recycled entry keeps its own number, so the result
// may carry another number than the one asked for. Returns null, also stored in the request, when
// no session can be had.
HttpSession *OpenHttpSession(HttpRequest *request, uint32_t installation, uint32_t userNumber) {
  WorkingSet *ws = request->WorkingSet;
  const time_t now = SecurityNow();
  const bool noCookie = installation == kNoCookieInstallation;
  const bool ours = installation == ws->InstallationId && !noCookie;
  if (noCookie) userNumber = 0;
  HttpSession *last = nullptr;
  int count = 0;
  if (ours || noCookie) {
    for (HttpSession *s = ws->Sessions; s != nullptr; s = s->Next) {
      // A cookie that carries number 0 must not enter the shared session of requests without a
      // cookie, so it matches nothing and gets a number of its own.
      if (s->UserNumber != userNumber || (ours && userNumber == 0)) continue;
      // An idle session keeps its number and its place in the list, but its user is logged out and
      // its sequence numbers end before the request gets it.
      if (s->LastUse + kSessionIdleSeconds < now) {
        if (DebugCategory(DEBUG_SECURITY))
          DebugOutput("OpenHttpSession[%dw]: recycling %d expired=%s\n", request->LogSocket,
                      static_cast<int>(s->UserNumber), "yes");
        Anonymous(s);
        ClearSlot(s->Slot);
      }
      s->LastUse = now;
      request->Session = s;
      return s;
    }
  }
  for (HttpSession *s = ws->Sessions; s != nullptr; s = s->Next) {
    last = s;
    ++count;
  }
  HttpSession *session = nullptr;
  if (count < kSessionLimit) {
    // A cookie number whose session is gone is used again: with 0x1234 in the cookie and no such
    // entry, the new session is 0x1234 too. The search above has shown that it is free.
    uint32_t number = noCookie ? 0 : ours && userNumber != 0 ? userNumber : AllocateSessionNumber(ws);
    session = NewSession(ws, number, now);
    if (session != nullptr) {
      if (last != nullptr) {
        last->Next = session;
      } else {
        ws->Sessions = session;
      }
    }
  } else if (HttpSession *oldest = LeastRecentlyUsedFree(ws)) {
    // The cache directory is named after the number, which the new owner inherits, so the former
    // user's files must be out of the way before the session is handed over.
    SetSessionCacheAside(ws, oldest->UserNumber);
    Anonymous(oldest);
    oldest->Created = now;
    oldest->LastUse = now;
    oldest->SequenceNumber = 0;
    ClearSlot(oldest->Slot);
    session = oldest;
  }
  if (session == nullptr) DebugOutput("OpenHttpSession[%d]: fatal error, no session created\n", request->LogSocket);
  request->Session = session;
  return session;
}

bool IsValidSequence(HttpRequest *request, uint32_t number, char *name) {
  HttpSession *session = request->Session;
  if (session == nullptr) {
    if (name != nullptr) name[0] = '\0';
    return false;
  }
  SequenceSlot &slot = session->Slot;
  ExpireSlot(request, slot);
  const char *state = "invalid";
  const char *bound = session->UserName;
  if (number != 0 && slot.Current == number) {
    state = "current valid";
    bound = slot.CurrentName;
  } else if (number != 0 && slot.Previous == number) {
    state = "last valid";
    bound = slot.PreviousName;
  }
  if (name != nullptr) CopyName(name, bound);
  if (DebugCategory(DEBUG_SECURITY))
    DebugOutput("IsValidSequence[%d]: %08X %s %s\n", request->LogSocket, number, state,
                bound[0] != '\0' ? bound : "empty");
  // Compares pointers, not text: bound leaves session->UserName only when a number matched, so a
  // number bound to the same name still counts as valid.
  return bound != session->UserName;
}

uint32_t GetSequenceNumber(HttpRequest *request, uint32_t number) {
  HttpSession *session = request->Session;
  if (session == nullptr) {
    DebugOutput("GetSequenceNumber[%d]: error, no sequence created\n", request->LogSocket);
    return 0;
  }
  SequenceSlot &slot = session->Slot;
  ExpireSlot(request, slot);
  // Someone still holding the previous number gets the current one without a new draw. With
  // current B and previous A, passing A returns B; passing B draws C and makes B the previous
  // number, after which A is invalid.
  if (slot.Current != 0 && number != 0 && number == slot.Previous) return slot.Current;
  // A free slot, the current number, no number, or one this session never issued.
  slot.Previous = slot.Current;
  CopyName(slot.PreviousName, slot.CurrentName);
  // Drawn only after the shift, because the old number and its name must be saved before they are
  // overwritten.
  slot.Current = NewNumber(slot);
  CopyName(slot.CurrentName, session->UserName);
  slot.Time = SecurityNow();
  if (DebugCategory(DEBUG_SECURITY)) DebugOutput("GetSequenceNumber[%d]: %08X\n", request->LogSocket, slot.Current);
  return slot.Current;
}

// Stores the caller's number instead of drawing one; the former current number stays valid as the
// previous one. The unnamed argument has no effect.
uint32_t SetSequenceNumber(HttpRequest *request, uint32_t, uint32_t value) {
  HttpSession *session = request->Session;
  if (session == nullptr) return value;
  SequenceSlot &slot = session->Slot;
  ExpireSlot(request, slot);
  slot.Previous = slot.Current;
  CopyName(slot.PreviousName, slot.CurrentName);
  slot.Current = value;
  CopyName(slot.CurrentName, session->UserName);
  return value;
}

// Once the session's user has changed, the slot still holds the old name for numbers already
// issued. This rebinds just the number in session->SequenceNumber; the slot's other number keeps
// its user. The caller holds CS_TOKENS.
void BindSessionNumberLocked(HttpRequest *request) {
  HttpSession *session = request->Session;
  if (session == nullptr || session->SequenceNumber == 0) return;
  SequenceSlot &slot = session->Slot;
  if (slot.Current == session->SequenceNumber) CopyName(slot.CurrentName, session->UserName);
  else if (slot.Previous == session->SequenceNumber) CopyName(slot.PreviousName, session->UserName);
}

void CopySessionToRequest(HttpRequest *request) {
  HttpSession *session = request->Session;
  CopyName(request->SessionUserName, session != nullptr ? session->UserName : "");
  CopyName(request->SessionGroup, session != nullptr ? session->Group : "");
}

void BindSessionNumber(HttpRequest *request) {
  if (request == nullptr || request->Session == nullptr) return;
  // CS_TOKENS must not be waited for while the request holds the named-form lock; the assert
  // checks this in builds without NDEBUG.
  assert(!request->HoldsNamedFormLock);
  OSCriticalSection(CS_TOKENS, kLabel, __LINE__);
  BindSessionNumberLocked(request);
  OSEndCriticalSection(CS_TOKENS, kLabel, __LINE__);
}

void ResetSessionToAnonymous(HttpRequest *request) {
  if (request == nullptr || request->Session == nullptr) return;
  assert(!request->HoldsNamedFormLock);
  OSCriticalSection(CS_TOKENS, kLabel, __LINE__);
  HttpSession *session = request->Session;
  // The session changes first, because the binding and the request's copies below are both taken
  // from it.
  Anonymous(session);
  BindSessionNumberLocked(request);
  CopySessionToRequest(request);
  CopyName(request->UserGroup, kAnonymousUser);
  OSEndCriticalSection(CS_TOKENS, kLabel, __LINE__);
}

// Copies the fields in one hold of CS_TOKENS, so name, group and number belong together. Without a
// session the result is all zero.
SessionFacts SessionSnapshot(HttpRequest *request) {
  SessionFacts facts{};
  if (request == nullptr || request->Session == nullptr) return facts;
  assert(!request->HoldsNamedFormLock);
  OSCriticalSection(CS_TOKENS, kLabel, __LINE__);
  CopyName(facts.UserName, request->Session->UserName);
  CopyName(facts.Group, request->Session->Group);
  facts.SequenceNumber = request->Session->SequenceNumber;
  OSEndCriticalSection(CS_TOKENS, kLabel, __LINE__);
  return facts;
}

namespace {

// A recycled session's cache directory that this thread moved aside under CS_TOKENS:
// the directory it lies in and the name it has now.
struct SetAsideCache {
  std::string directory;
  std::string name;
};
thread_local SetAsideCache t_setAside;

}  // namespace

void SetSessionCacheAside(WorkingSet *ws, uint32_t userNumber) {
  if (ws == nullptr || ws->ClientCache == nullptr) return;
  char name[16];
  // Just the low 16 bits count: 0x2A gives "USER002A" and 0x12345 gives "USER2345".
  // RemoveSessionCache must build the same name.
  snprintf(name, sizeof name, "USER%04X", userNumber & 0xFFFF);
  const std::string path = std::string(ws->ClientCache) + "/" + name;
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) return;
  // A thread can keep one directory pending; with one already waiting, or when the rename fails,
  // the tree is deleted at once below.
  if (S_ISDIR(info.st_mode) && t_setAside.name.empty()) {
    // One rename takes the whole tree out of the user's way; its files go once
    // CS_TOKENS is left, so that no request waits for the file system's work.
    // A name of this process alone, made without the files lock, which directory
    // builders hold while the file system works.
    static std::atomic<unsigned> counter{0};
    char aside[64];
    // For process 4711 and the first call this gives ".USER002A.4711.1". The target lies in the
    // same parent directory, so the rename does not copy files.
    snprintf(aside, sizeof aside, ".%s.%ld.%u", name, static_cast<long>(getpid()), counter.fetch_add(1) + 1);
    const std::string target = std::string(ws->ClientCache) + "/" + aside;
    if (rename(path.c_str(), target.c_str()) == 0) {
      t_setAside.directory = ws->ClientCache;
      t_setAside.name = aside;
      return;
    }
  }
  TnxKovaDeleteTreeBelow(ws->ClientCache, name, DELETE_SUBDIRECTORIES);
}

// Must run on the thread that did the recycling, after it has left CS_TOKENS, because the pending
// name is thread-local. Clearing it makes room for the next one; with nothing pending the call
// does nothing.
void RemoveSetAsideSessionCache() {
  if (t_setAside.name.empty()) return;
  TnxKovaDeleteTreeBelow(t_setAside.directory.c_str(), t_setAside.name.c_str(), DELETE_SUBDIRECTORIES);
  t_setAside = SetAsideCache{};
}

// Deletes the tree within the call, unlike SetSessionCacheAside, so the caller waits for the file
// system.
void RemoveSessionCache(WorkingSet *ws, uint32_t userNumber) {
  if (ws == nullptr || ws->ClientCache == nullptr) return;
  char name[16];
  snprintf(name, sizeof name, "USER%04X", userNumber & 0xFFFF);
  TnxKovaDeleteTreeBelow(ws->ClientCache, name, DELETE_SUBDIRECTORIES);
}
