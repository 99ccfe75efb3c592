// The users of an instance: an immutable snapshot of the users file that a read or a
// password change swaps in whole, the lookups of a user's stored hash, the setting of
// a hash by an administrator, the group levels and the access-rights answer, and the
// three tests on a request's session.
#pragma once

#include <atomic>
#include <cstdint>

#include "security/acl_file.h"
#include "tnxkova/isapi.h"

struct WorkingSet;
struct HttpRequest;
struct KOVAProperty;

// One pool block of the instance's root: this header, then Count records. Readers
// hold a reference; the last one to let go frees the block.
struct UserSnapshot {
  std::atomic<int32_t> References;
  uint32_t Count;
  AclRecord *Records;
};

// A reader's reference to the snapshot in force (possibly none).
class UserTableRef {
 public:
  explicit UserTableRef(WorkingSet *ws);
  ~UserTableRef();
  UserTableRef(const UserTableRef &) = delete;
  UserTableRef &operator=(const UserTableRef &) = delete;

  uint32_t Count() const { return snapshot_ != nullptr ? snapshot_->Count : 0; }
  const AclRecord &operator[](uint32_t index) const { return snapshot_->Records[index]; }
  bool Empty() const { return Count() == 0; }

 private:
  UserSnapshot *snapshot_ = nullptr;
};

// Installs the records (NULL or none: no users) as the instance's table; CS_SERVER is
// taken around the swap, so the caller must not hold it. False when no memory is left
// (the table is then emptied).
bool InstallUserTable(WorkingSet *ws, const AclFileView *view);

// Reads the users file into the table. Always 0.
int TnxKovaReadACL(WorkingSet *ws);

// Copies the stored hash (33 bytes) and the group (64 bytes) of the user named name
// exactly (NULL: "anonymous"); either buffer may be NULL. False when no record has
// that name. Touches no session and takes no numbered lock.
bool LookUpUser(WorkingSet *ws, const char *name, char *hash, char *group);

// The stored hash of the user named name exactly (NULL: "anonymous") as a copy in the
// request's group; NULL without a session, users or record. Copies the record's group
// into the session. The caller holds CS_TOKENS.
const char *TnxKovaGetPasswordHash(HttpRequest *request, const char *name);

// Under the users file's lock: the hash of the first record named name exactly, or
// with anyCase of every record named so without case, becomes hash; the file is
// re-read, only those fields are written, and what was read is installed. Returns an
// AclChangeResult. Never called with CS_SERVER held.
int SetUsersPasswordHash(WorkingSet *ws, const char *name, const char *hash, bool anyCase);

// An administrator's change of the stored hash of user (NULL: "anonymous"): hash must
// be 32 hexadecimal digits (stored upper case). 1 when a record was changed, else 0;
// either way an event-log entry.
int TnxKovaSetPasswordHash(HttpRequest *request, const char *user, const char *hash);

// The answer to an extension's access question for property; nothing when an argument
// is NULL. Reads the request's group text and takes no lock.
void TnxKovaGetAccessRights(HttpRequest *request, const KOVAProperty *property, DWORD *answer);

// The session tests.
bool IsAnonymousUser(HttpRequest *request);
bool IsAdministrator(HttpRequest *request);
// An anonymous session becomes "login in progress..."; true when it did. Takes
// CS_TOKENS.
bool SetLoginInProgress(HttpRequest *request);
