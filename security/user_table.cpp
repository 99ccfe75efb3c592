// The instance's users: snapshot, lookups, hash changes, access rights and the session
// tests.
#include "security/user_table.h"

#include <strings.h>

#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "foundation/foundation.h"
#include "security/event_text.h"
#include "security/sessions.h"
#include "server/acl_file_name.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/working_set.h"
#include "tnxkova/extension.h"

namespace {

// Keeps an instance's user records in memory as a reference-counted block that is replaced whole,
// not edited, and answers questions about a request's user. A read or a password change parses the
// users file into a view, MakeSnapshot copies the view into one block, and Swap puts that block in
// ws->Users and drops the table's reference to the old one. Lookups go through UserTableRef, so a
// block lives until its last reader is done. Session names and groups are separate state, guarded
// by CS_TOKENS; the session tests read the request's own copies of them.
constexpr char kLabel[] = "security/user_table";

// Guards the table pointers of every instance and the references taken on them. A
// leaf: nothing else is taken while it is held, so readers may run under any lock.
std::mutex g_tableMutex;

// A row passes when its level is at least the one a property asks for in ReadAccess or
// WriteAccess, so a higher number means more rights.
struct GroupLevel {
  const char *Name;
  int32_t Read;
  int32_t Write;
};

constexpr GroupLevel kGroupLevelTable[] = {
    {"administrator", 4, 4}, {"operator", 3, 3}, {"user", 2, 2}, {"login in progress...", 1, 1}, {"anonymous", 1, 1},
};

// fetch_sub returns the count before the decrement, so 1 means this caller held the last
// reference. The records lie in the same block as the header, so one free releases both.
void Release(UserSnapshot *snapshot) {
  if (snapshot != nullptr && snapshot->References.fetch_sub(1) == 1) TnxKovaFreeMemory(snapshot, kLabel, __LINE__);
}

// The new snapshot starts with one reference, which belongs to ws->Users once Swap has stored the
// pointer; Swap releases it when the next table takes over. Null means no memory, with nothing
// installed.
UserSnapshot *MakeSnapshot(WorkingSet *ws, const AclFileView &view) {
  const size_t count = view.Records.size();
  PoolGroup group = ws->MemoryGroup;
  void *block = TnxKovaCallocMemory(&ws->MemoryRoot, &group, 1, sizeof(UserSnapshot) + count * sizeof(AclRecord),
                                    kLabel, __LINE__);
  if (block == nullptr) return nullptr;
  UserSnapshot *snapshot = new (block) UserSnapshot();
  snapshot->References.store(1);
  snapshot->Count = static_cast<uint32_t>(count);
  snapshot->Records = reinterpret_cast<AclRecord *>(static_cast<char *>(block) + sizeof(UserSnapshot));
  for (size_t i = 0; i < count; ++i) new (&snapshot->Records[i]) AclRecord(view.Records[i]);
  return snapshot;
}

// UserTableRef loads the pointer and adds its reference under the same g_tableMutex. Without that,
// a reader could load a block that is freed before the reader is counted.
void Swap(WorkingSet *ws, UserSnapshot *snapshot) {
  UserSnapshot *previous;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    previous = ws->Users;
    ws->Users = snapshot;
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  // Runs after both locks are given up, so the block is not freed under g_tableMutex, which must
  // stay a leaf.
  Release(previous);
}

const char *ReadFailureText(int result) {
  switch (result) {
    case ACL_READ_EMPTY:
      return "TnxKovaReadACL: creating file\n";
    case ACL_READ_BAD_SIGNATURE:
      return "TnxKovaReadACL: error in signature\n";
    default:
      return "TnxKovaReadACL: error invalid record size\n";
  }
}

std::string AclPath(WorkingSet *ws) {
  char path[kAclFileNameBytes];
  return TnxKovaGetAclFileName(ws, path);
}

// Copies at most size - 1 bytes of from and a NUL.
void CopyText(char *to, size_t size, const char *from) {
  // size must be at least 1, since size - 1 would wrap at 0. strnlen also keeps the read within
  // the bound when from has no NUL there.
  size_t length = strnlen(from, size - 1);
  memcpy(to, from, length);
  to[length] = '\0';
}

void CopyName(char *to, const char *from) { CopyText(to, kSessionNameBytes, from); }

}  // namespace

UserTableRef::UserTableRef(WorkingSet *ws) {
  if (ws == nullptr) return;
  std::lock_guard<std::mutex> lock(g_tableMutex);
  snapshot_ = ws->Users;
  if (snapshot_ != nullptr) snapshot_->References.fetch_add(1);
}

UserTableRef::~UserTableRef() { Release(snapshot_); }

bool InstallUserTable(WorkingSet *ws, const AclFileView *view) {
  if (ws == nullptr) return false;
  // A view without records leaves this null, so an empty table and no table look the same to
  // readers: Count() is 0.
  UserSnapshot *snapshot = nullptr;
  if (view != nullptr && !view->Records.empty()) {
    snapshot = MakeSnapshot(ws, *view);
    if (snapshot == nullptr) {
      Swap(ws, nullptr);
      return false;
    }
  }
  Swap(ws, snapshot);
  return true;
}

int TnxKovaReadACL(WorkingSet *ws) {
  if (ws == nullptr) return 0;
  const std::string path = AclPath(ws);
  if (path.empty()) return 0;
  AclFileHandle file;
  std::string reason;
  // A file that cannot be opened leaves the table in force as it was; a read or parse failure
  // further down empties it.
  if (!file.Open(path, reason)) {
    if (DebugCategory(DEBUG_SECURITY)) DebugOutput("TnxKovaReadACL: %s\n", reason.c_str());
    return 0;
  }
  std::vector<uint8_t> bytes;
  if (!file.ReadAll(bytes, reason)) {
    InstallUserTable(ws, nullptr);
    DebugOutput("TnxKovaReadACL: error reading file\n");
    return 0;
  }
  AclFileView view = ParseAclFile(bytes);
  if (view.Result != ACL_READ_OK) {
    InstallUserTable(ws, nullptr);
    DebugOutput("%s", ReadFailureText(view.Result));
    return 0;
  }
  if (DebugCategory(DEBUG_SECURITY)) {
    for (const AclRecord &record : view.Records) DebugOutput("TnxKovaReadAcl, verify %s\n", record.UserName);
  }
  // Invalid hashes are reported with one message each and do not stop the install that follows.
  for (size_t i = 0; i < view.BadHashes.size(); ++i) DebugOutput("TnxKovaReadACL: error invalid hash\n");
  if (!InstallUserTable(ws, &view)) DebugOutput("TnxKovaReadACL: error memory allocation\n");
  return 0;
}

bool LookUpUser(WorkingSet *ws, const char *name, char *hash, char *group) {
  if (name == nullptr) name = kAnonymousUser;
  // The reference pins one snapshot for the whole loop, so hash and group come from the same
  // record even if Swap runs meanwhile. When names repeat, the first record wins.
  UserTableRef users(ws);
  for (uint32_t i = 0; i < users.Count(); ++i) {
    const AclRecord &record = users[i];
    if (strcmp(record.UserName, name) != 0) continue;
    if (hash != nullptr) CopyText(hash, kAclHashBytes, record.PasswordHash);
    if (group != nullptr) CopyText(group, kSessionNameBytes, record.GroupName);
    return true;
  }
  return false;
}

const char *TnxKovaGetPasswordHash(HttpRequest *request, const char *name) {
  if (request == nullptr || request->Session == nullptr || request->WorkingSet == nullptr) return nullptr;
  if (name == nullptr) name = kAnonymousUser;
  char hash[kAclHashBytes];
  char group[kSessionNameBytes];
  const bool found = LookUpUser(request->WorkingSet, name, hash, group);
  // SetLoginInProgress writes this same session field under CS_TOKENS, which is why the caller
  // must hold that lock here.
  if (found) CopyName(request->Session->Group, group);
  // The message shows [set] or [none] in place of the hash, so the stored value does not reach the
  // debug output.
  if (DebugCategory(DEBUG_SECURITY))
    DebugOutput("TnxKovaGetPasswordHash[%d]: name '%s' group '%s' '%s'\n", request->LogSocket, name,
                request->Session->Group, found && hash[0] != '\0' ? "[set]" : "[none]");
  if (!found) return nullptr;
  return DuplicatePoolString(hash, &request->WorkingSet->MemoryRoot, &request->MemoryGroup, kLabel, __LINE__);
}

int SetUsersPasswordHash(WorkingSet *ws, const char *name, const char *hash, bool anyCase) {
  if (ws == nullptr || name == nullptr || hash == nullptr) return ACL_CHANGE_NO_RECORD;
  const std::string path = AclPath(ws);
  if (path.empty()) return ACL_CHANGE_FILE_ERROR;
  AclFileHandle file;
  std::string reason;
  if (!file.Open(path, reason)) return ACL_CHANGE_FILE_ERROR;
  AclChange change = PatchAclPasswordHash(file, name, hash, anyCase);
  // Any other result returns before the install, so the table in force stays as it was.
  if (change.Result != ACL_CHANGE_OK) return change.Result;
  // What the file now holds, other processes' changes included, while its lock is held.
  AclFileView view = ParseAclFile(change.Bytes);
  InstallUserTable(ws, &view);
  return ACL_CHANGE_OK;
}

int TnxKovaSetPasswordHash(HttpRequest *request, const char *user, const char *hash) {
  if (request == nullptr) return 0;
  if (user == nullptr) user = kAnonymousUser;
  int changed = 0;
  // The hash text is checked before the loop below reads 32 characters from it. A refusal leaves
  // changed at 0 and still reaches the event log as a failure.
  if (request->Session != nullptr && strcasecmp(request->SessionGroup, kAdministratorGroup) == 0 &&
      IsPasswordHashText(hash)) {
    char upper[kAclHashBytes];
    for (int i = 0; i < 32; ++i) upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(hash[i])));
    upper[32] = '\0';
    changed = SetUsersPasswordHash(request->WorkingSet, user, upper, false) == ACL_CHANGE_OK ? 1 : 0;
  }
  // The address is read in memory order, where its first byte comes first: bytes 10, 0, 0, 5 print
  // as 10.0.0.5.
  const uint8_t *octets = reinterpret_cast<const uint8_t *>(&request->ClientAddress);
  DebugEventLog(changed ? EVENT_SECURITY_INFORMATION : EVENT_SECURITY_ERROR, changed ? 0 : 1,
                "Password Change %s: for user '%s'\nfrom %d.%d.%d.%d\n", changed ? "Succeeded" : "Failed",
                EventText(user).c_str(), octets[0], octets[1], octets[2], octets[3]);
  return changed;
}

void TnxKovaGetAccessRights(HttpRequest *request, const KOVAProperty *property, DWORD *answer) {
  if (request == nullptr || property == nullptr || answer == nullptr) return;
  // This bit is in every answer; 0x1 adds read and 0x2 adds write. For an operator (3, 3) and a
  // property with ReadAccess 2 and WriteAccess 4, 3 >= 2 adds 0x1 and 3 >= 4 fails, giving
  // 0x80000001.
  DWORD rights = 0x80000000u;
  const char *group = request->UserGroup;
  if (group[0] != '\0') {
    for (const GroupLevel &row : kGroupLevelTable) {
      if (strcasecmp(row.Name, group) != 0) continue;
      const int32_t read = static_cast<int32_t>(property->ReadAccess);
      const int32_t write = static_cast<int32_t>(property->WriteAccess);
      // A level of 0 on the property grants that right to no group, rather than to everyone.
      if (read != 0 && row.Read >= read) rights |= 0x1;
      if (write != 0 && row.Write >= write) rights |= 0x2;
      break;
    }
  }
  *answer = rights;
  if (DebugCategory(DEBUG_SECURITY))
    DebugOutput("TnxKovaGetAccessRights[%d]: %s %08X\n", request->LogSocket,
                property->Name != nullptr ? property->Name : "", static_cast<unsigned>(rights));
}

// A missing request or session counts as anonymous here and as no administrator in
// IsAdministrator, so callers need no null test of their own.
bool IsAnonymousUser(HttpRequest *request) {
  return request == nullptr || request->Session == nullptr || strcmp(request->SessionUserName, kAnonymousUser) == 0;
}

bool IsAdministrator(HttpRequest *request) {
  return request != nullptr && request->Session != nullptr && strcmp(request->SessionGroup, kAdministratorGroup) == 0;
}

bool SetLoginInProgress(HttpRequest *request) {
  if (request == nullptr || request->Session == nullptr) return false;
  assert(!request->HoldsNamedFormLock);
  bool set = false;
  OSCriticalSection(CS_TOKENS, kLabel, __LINE__);
  HttpSession *session = request->Session;
  // Test and change share one hold of CS_TOKENS, so of two requests racing on an anonymous session
  // just one gets true.
  if (strcmp(session->UserName, kAnonymousUser) == 0) {
    CopyName(session->UserName, kLoginInProgress);
    CopyName(session->Group, kLoginInProgress);
    set = true;
  }
  // The request's copies are refreshed even when nothing was set, because another request may have
  // changed the session since they were taken.
  CopyName(request->SessionUserName, session->UserName);
  CopyName(request->SessionGroup, session->Group);
  OSEndCriticalSection(CS_TOKENS, kLabel, __LINE__);
  return set;
}
