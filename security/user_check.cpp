// The per-request user check, the login URLs, the local administrator, the cookie of a
// request, and the installer of the security folder's hooks.
#include "security/user_check.h"

#include <strings.h>

#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "security/sessions.h"
#include "security/token_codec.h"
#include "security/user_table.h"
#include "server/http_request.h"
#include "server/listener.h"
#include "server/mapping_hooks.h"
#include "server/pool_strings.h"
#include "server/request_reader.h"
#include "server/server_hooks.h"
#include "server/url_text.h"
#include "server/working_set.h"

namespace {

// Decides for a request which user its session acts as, and issues the cookie for the next one.
// The presented cookie is split into its numbers and token text, the session is opened, and the
// token is compared with the text computed from the stored hashes. Acceptance lets the session
// keep or take a user; rejection makes it anonymous. Then a sequence number is chosen and bound,
// the session is copied to the request, and the reply cookie is built from that copy. The session
// work runs under CS_TOKENS, and the last function hands the entry points to the server through
// hook tables.
constexpr char kLabel[] = "security/user_check";
constexpr uint32_t kIpSecurityDisabled = 0x20;
constexpr uint32_t kLocalAccessEnabled = 0x80000;
constexpr uint32_t kLocalAccessNotAdministrator = 0x2000;
// Passed to OpenHttpSession in place of a cookie's installation id when the client declares that
// it takes no cookies.
constexpr uint32_t kNoCookieInstallation = 0xFFFFFFFFu;

// The target must have kSessionNameBytes bytes. A longer name is cut to one byte less, so the
// result is terminated in either case.
void CopyName(char *to, const char *from) {
  size_t length = strnlen(from, kSessionNameBytes - 1);
  memcpy(to, from, length);
  to[length] = '\0';
}

// Reads exactly the given number of digits, at most 8 if nothing is to be shifted out: "0A1f" with
// 4 gives 2591. A terminator is not a digit, so a short text fails without being read past its
// end, and value is then left as it was.
bool ParseHex(const char *text, size_t digits, uint32_t *value) {
  uint32_t out = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return false;
    out = out << 4 | static_cast<uint32_t>(digit);
  }
  *value = out;
  return true;
}

// "anonymous" and "login in progress..." are one user for the binding of numbers.
bool SameBoundUser(const char *bound, const char *user) {
  auto anonymous = [](const char *name) {
    return strcmp(name, kAnonymousUser) == 0 || strcmp(name, kLoginInProgress) == 0;
  };
  if (anonymous(bound) && anonymous(user)) return true;
  return strcmp(bound, user) == 0;
}

// The stored hash of name, empty when it has none; false without a record.
bool HashOf(WorkingSet *ws, const char *name, char *hash) {
  hash[0] = '\0';
  return LookUpUser(ws, name, hash, nullptr);
}

bool HasNoCookieFlag(HttpRequest *request) {
  const char *all = GetServerVariableValue(request, "ALL_HTTP");
  return all != nullptr && strcasestr(all, "HTTP_TARNEX_WBEM_FLAGS: NoCookie") != nullptr;
}

// What the check reads of the presented cookie.
struct PresentedCookie {
  bool Found = false;
  // Set when the client sent no token cookie and did not declare NoCookie; SetCookieText then also
  // adds the new cookie to this request's own header.
  bool SendCookie = false;
  uint32_t Installation = 0;
  uint32_t UserNumber = 0;
  uint32_t SequenceNumber = 0;
  uint32_t Version = 0;
  bool HasText = false;
  std::string Text;   // the token text
  std::string Value;  // from the cookie name to its ';'
};

// Malformed fields leave the numbers at 0 and HasText false, so such a cookie is handled as one
// without a token and the session ends up anonymous unless the local administrator rule applies.
PresentedCookie ReadCookie(HttpRequest *request) {
  PresentedCookie cookie;
  const char *all = GetServerVariableValue(request, "HTTP_COOKIE");
  const char *at = all != nullptr ? strcasestr(all, kTokenCookieName) : nullptr;
  if (request->Cookie != nullptr && at != nullptr) {
    cookie.Found = true;
    if (strlen(at) >= kTokenFieldsBytes) {
      uint32_t installation, user, sequence, version;
      // The fields follow the 12 characters of the name: 8 digits of installation, 4 of user, 8 of
      // sequence and 4 of version, 36 in all. "0000002A" "0007" "00000010" "0001" reads as
      // installation 42, user 7, sequence 16, version 1.
      if (ParseHex(at + 12, 8, &installation) && ParseHex(at + 20, 4, &user) && ParseHex(at + 24, 8, &sequence) &&
          ParseHex(at + 32, 4, &version)) {
        cookie.Installation = installation;
        cookie.UserNumber = user;
        cookie.SequenceNumber = sequence;
        cookie.Version = version;
        const char *end = strchr(at, ';');
        cookie.Value = end != nullptr ? std::string(at, end) : std::string(at);
        if (at[kTokenFieldsBytes] != '\0') {
          cookie.HasText = true;
          // The substr cannot go out of range: the parsed digits rule out a ';' within the first
          // 36 characters, so Value is at least that long. A ';' right after the fields gives an
          // empty text.
          cookie.Text = cookie.Value.substr(kTokenFieldsBytes);
        }
      }
    }
  } else if (HasNoCookieFlag(request)) {
    cookie.Installation = kNoCookieInstallation;
  } else {
    cookie.SendCookie = true;
  }
  return cookie;
}

// Whether the presented token is the one this installation issued for this
// client and session.
bool CheckToken(HttpRequest *request, const PresentedCookie &cookie, const char *headerUser) {
  // The caller must hold CS_TOKENS and have opened the session, whose user name is read below.
  WorkingSet *ws = request->WorkingSet;
  HttpSession *session = request->Session;
  char name[kSessionNameBytes];
  const bool valid = IsValidSequence(request, cookie.SequenceNumber, name);
  const int version = static_cast<int>(cookie.Version);
  // A number that is not valid ends the check for versions 0 and 1. Versions 2, 3 and 4 go on,
  // since each has conditions of its own below.
  if (!valid && version != 2 && version != 3 && version != 4) return false;

  TokenFacts facts;
  // Has to be formed just as in BuildSessionCookie; with a different address a token issued there
  // would not match here.
  facts.ClientAddress = TokenClientAddress(request->ClientAddress, (ws->Flags.load() & kIpSecurityDisabled) != 0);
  facts.InstallationId = ws->InstallationId;
  facts.UserNumber = cookie.UserNumber;
  facts.SequenceNumber = cookie.SequenceNumber;
  facts.PresentedText = cookie.Text.c_str();
  facts.PresentedValue = cookie.Value.c_str();
  // The facts keep pointers to these buffers, so they are declared outside the switch and live
  // until the comparison at the end.
  char storedHash[kAclHashBytes] = "";
  char userHash[kAclHashBytes] = "";
  switch (version) {
    case 3: {
      // Only another instance of this machine forwards.
      if (request->PeerFlags == 0 || !TnxKovaMappingHooks.IsLocalClient(request)) return false;
      // TnxKovaUpdateUserToken later reads 8 digits at offset 32 of an accepted 0003 text, so a
      // short one has to be turned away here.
      if (cookie.Text.size() < 80) return false;
      // A header user without a record is not refused at this point and is compared with an empty
      // hash; version 2 below does refuse one.
      if (HashOf(ws, headerUser, userHash) && IsKnownPasswordHash(userHash)) return false;
      facts.UserHash = userHash;
      break;
    }
    case 4:
      // Accepted just inside RunInnerUserCheck with the matching kind, so a password-change token
      // on an ordinary request is rejected. The same holds for a login token in version 2.
      if (request->InnerUserCheck != INNER_CHECK_PASSWORD_CHANGE) return false;
      HashOf(ws, session->UserName, storedHash);
      facts.StoredHash = storedHash;
      break;
    case 0:
    case 1:
    case 2:
      // A number issued to another user of this session proves nothing for this one.
      if (!SameBoundUser(name, session->UserName)) return false;
      if (version == 2) {
        if (request->InnerUserCheck != INNER_CHECK_LOGIN || request->WbemUserName == nullptr) return false;
        if (!HashOf(ws, headerUser, userHash) || IsKnownPasswordHash(userHash)) return false;
        facts.UserName = headerUser;
        facts.UserHash = userHash;
      }
      // D1 is computed over the hash of the user the number was issued to. Without a record the
      // hash stays empty, and the comparison still takes place.
      HashOf(ws, name, storedHash);
      facts.StoredHash = storedHash;
      break;
    default:
      return false;
  }
  return VerifySecurityToken(version, facts);
}

// The password change that an accepted 0004 token carries.
void ApplyPasswordChange(HttpRequest *request, const PresentedCookie &cookie) {
  WorkingSet *ws = request->WorkingSet;
  HttpSession *session = request->Session;
  // The flag is raised first and lowered after a successful change, so each early way out reports
  // the change as not applied.
  request->RequestFlags |= kPasswordChangeNotApplied;
  if (strcasecmp(session->Group, kAdministratorGroup) != 0) {
    if (DebugCategory(DEBUG_SECURITY))
      DebugOutput("TnxKovaUpdateUserToken[%d]: !administrator, '%s'\n", request->LogSocket, session->Group);
    return;
  }
  // The key is the hash of the session's user, so the session's name must be settled before this
  // function runs.
  char key[kAclHashBytes];
  const bool haveKey = HashOf(ws, session->UserName, key) && key[0] != '\0';
  // The first 32 characters of the text are D1. What follows must be exactly 40 long, 32 of M and
  // 8 of C, which the checksum test enforces before M is cut out.
  const std::string text = cookie.Text.size() > 32 ? cookie.Text.substr(32) : "";
  if (haveKey && request->WbemAccountName != nullptr && VerifyPwdChangeChecksum(key, text.c_str())) {
    std::string hash = text.substr(0, 32);
    // Mixing a second time with the same key undoes the first. A new digit 3 under key digit A was
    // sent as 9 (3 xor 10), and 9 xor 10 gives 3 again.
    MixHashDigits(hash.data(), key);
    // The unmixed text is tested for the form of a password hash before it reaches the user table.
    if (IsPasswordHashText(hash.c_str()) &&
        SetUsersPasswordHash(ws, request->WbemAccountName, hash.c_str(), true) == ACL_CHANGE_OK) {
      request->RequestFlags &= ~kPasswordChangeNotApplied;
      return;
    }
  }
  if (DebugCategory(DEBUG_SECURITY)) DebugOutput("TnxKovaUpdateUserToken[%d]: invalid password\n", request->LogSocket);
}

void SetCookieText(HttpRequest *request, const PresentedCookie &cookie) {
  char value[kTokenWorkBytes];
  size_t length = 0;
  // Reads the request's copies of the session values, so CopySessionToRequest has to come before
  // this function.
  BuildSessionCookie(request, value, &length);
  std::string text = std::string(value, length) + kTokenCookieSuffix;
  MemoryRoot *root = &request->WorkingSet->MemoryRoot;
  if (cookie.SendCookie) {
    const char *had = GetServerVariableValue(request, "HTTP_COOKIE");
    // Code that reads the header later in this request then finds a token as if the client had
    // sent it: "a=1" becomes "a=1; Tarnex-KOVD=..." with the suffix at the end.
    const std::string all = request->Cookie != nullptr && had != nullptr ? std::string(had) + "; " + text : text;
    TnxKovaPutServerVariable(request, "HTTP_COOKIE", nullptr, all.c_str(), 1);
  }
  SetPoolString(&request->SetCookie, text.c_str(), root, &request->MemoryGroup, kLabel, __LINE__);
}

void Anonymous(HttpSession *session) {
  CopyName(session->UserName, kAnonymousUser);
  CopyName(session->Group, kAnonymousUser);
}

}  // namespace

// The result says whether the presented token was accepted, not whether a user is logged in: an
// anonymous session with a good token gives true, and a local administrator without one gives
// false.
bool TnxKovaUpdateUserToken(HttpRequest *request) {
  if (request == nullptr || request->WorkingSet == nullptr) return false;
  assert(!request->HoldsNamedFormLock);
  WorkingSet *ws = request->WorkingSet;
  const PresentedCookie cookie = ReadCookie(request);
  // Set before anything can fail, so a request that gets no session or has its token rejected is
  // left with the anonymous group.
  CopyName(request->UserGroup, kAnonymousUser);
  const char *headerUser =
      request->WbemUserName != nullptr && request->WbemUserName[0] != '\0' ? request->WbemUserName : kAnonymousUser;

  // Held from opening the session to building the cookie, so that another request of the same
  // session cannot change its user, group or number halfway.
  OSCriticalSection(CS_TOKENS, kLabel, __LINE__);
  HttpSession *session = OpenHttpSession(request, cookie.Installation, cookie.UserNumber);
  if (session == nullptr) {
    CopySessionToRequest(request);
    OSEndCriticalSection(CS_TOKENS, kLabel, __LINE__);
    return false;
  }
  // Taken from the working set and not from the cookie, so the reply carries this installation's
  // id whatever the client presented.
  request->InstallationId = ws->InstallationId;
  request->UserId = session->UserNumber;
  // The names must be filled before CheckToken, which compares the session's user with the one the
  // number was issued to.
  if (session->UserName[0] == '\0') CopyName(session->UserName, kAnonymousUser);
  if (session->Group[0] == '\0') CopyName(session->Group, kAnonymousUser);

  const bool accepted = cookie.HasText && CheckToken(request, cookie, headerUser);
  if (DebugCategory(DEBUG_SECURITY) && cookie.HasText)
    DebugOutput(accepted ? "TnxKovaUpdateUserToken[%d]: token accepted\n" : "TnxKovaUpdateUserToken[%d]: token rejected\n",
                request->LogSocket);
  const int version = static_cast<int>(cookie.Version);
  if (accepted) {
    // Versions 2 and 3 bring in the header's user, whereas 0 and 1 keep the one the session
    // already has.
    bool takeUser = version == 2 || version == 3;
    if (version == 4) {
      char hash[kAclHashBytes];
      // For a password change the header's user is taken when C can be recomputed from that user's
      // stored hash and M. If not, the session keeps its user and ApplyPasswordChange tests C
      // again with that user's hash.
      takeUser = HashOf(ws, headerUser, hash) && VerifyPwdChangeChecksum(hash, cookie.Text.size() > 32 ? cookie.Text.c_str() + 32 : "");
      if (!takeUser && DebugCategory(DEBUG_SECURITY))
        DebugOutput("TnxKovaUserToken[%d]: bad admin password on password change\n", request->LogSocket);
    }
    if (takeUser && request->WbemUserName != nullptr) CopyName(session->UserName, request->WbemUserName);
    // A user without a record keeps no group of an earlier user.
    if (TnxKovaGetPasswordHash(request, session->UserName) == nullptr &&
        strcmp(session->UserName, kLoginInProgress) != 0)
      Anonymous(session);
    CopyName(request->UserGroup, session->Group);
  } else {
    // The session itself is reset, not just this request, so a rejected token also ends an earlier
    // login in that session.
    Anonymous(session);
  }

  // Follows the choice of user, since it needs the session's final group and takes that user's
  // hash as the key.
  if (accepted && version == 4) ApplyPasswordChange(request, cookie);

  uint32_t number;
  if (accepted && version == 3) {
    uint32_t carried = 0;
    // CheckToken has made sure of at least 80 characters. Should the digits not parse, the carried
    // number stays 0.
    ParseHex(cookie.Text.c_str() + 32, 8, &carried);
    number = SetSequenceNumber(request, cookie.SequenceNumber, carried);
  } else if (cookie.SequenceNumber != 0 && accepted && strncasecmp(request->UserGroup, kAnonymousUser, 9) == 0 &&
             TnxKovaIsLoginUrl(request)) {
    // An anonymous client with an accepted token that asks for a login page keeps its present
    // number instead of asking GetSequenceNumber for one.
    number = cookie.SequenceNumber;
  } else {
    number = GetSequenceNumber(request, cookie.SequenceNumber);
  }

  // Comes after the token's outcome and overrides it, even a rejection. A request with PeerFlags
  // set is excluded, so a forwarded one does not become administrator merely by arriving from this
  // machine.
  if (IsLocalAdministrator(request) && request->PeerFlags == 0) {
    CopyName(session->UserName, kAdministratorGroup);
    CopyName(session->Group, kAdministratorGroup);
    TnxKovaGetPasswordHash(request, session->UserName);
    CopyName(request->UserGroup, session->Group);
    if (DebugCategory(DEBUG_SECURITY))
      DebugOutput("TnxKovaUpdateUserToken[%d]: local administrator, '%s'\n", request->LogSocket, session->Group);
  }

  session->SequenceNumber = number;
  request->SequenceNumber = number;
  // Done once the user name is final, so that the number goes with the name CheckToken will
  // compare on a later request.
  BindSessionNumberLocked(request);
  if (DebugCategory(DEBUG_SECURITY | DEBUG_HTTPSUMMARY))
    DebugOutput("TnxKovaUpdateUserToken[%d]: user %d[%08X] name '%s' group '%s' ACL '%s'\n", request->LogSocket,
                static_cast<int>(session->UserNumber), number, session->UserName, session->Group, request->UserGroup);
  // Must precede SetCookieText, because BuildSessionCookie takes user, number and name from the
  // request and not from the session.
  CopySessionToRequest(request);
  SetCookieText(request, cookie);
  OSEndCriticalSection(CS_TOKENS, kLabel, __LINE__);
  RemoveSetAsideSessionCache();
  return accepted;
}

// The kind is in force for this one check, then set to none and not to its earlier value, so these
// calls are not meant to be nested.
bool RunInnerUserCheck(HttpRequest *request, int kind) {
  if (request == nullptr) return false;
  request->InnerUserCheck = kind;
  const bool accepted = TnxKovaUpdateUserToken(request);
  request->InnerUserCheck = INNER_CHECK_NONE;
  return accepted;
}

// The buffer must hold kTokenWorkBytes, the size assumed when it is written. It is set to an empty
// string before the request is looked at, so a null request still yields a valid text.
char *BuildSessionCookie(HttpRequest *request, char *buffer, size_t *length) {
  if (buffer == nullptr) return nullptr;
  buffer[0] = '\0';
  if (length != nullptr) *length = 0;
  if (request == nullptr || request->WorkingSet == nullptr) return buffer;
  WorkingSet *ws = request->WorkingSet;
  const int version = ws->TokenVersion;
  std::string value = TokenFields(request->InstallationId, request->UserId, request->SequenceNumber, version);
  char hash[kAclHashBytes] = "";
  HashOf(ws, request->SessionUserName[0] != '\0' ? request->SessionUserName : kAnonymousUser, hash);
  TokenFacts facts;
  facts.ClientAddress = TokenClientAddress(request->ClientAddress, (ws->Flags.load() & kIpSecurityDisabled) != 0);
  facts.InstallationId = request->InstallationId;
  facts.UserNumber = request->UserId;
  facts.SequenceNumber = request->SequenceNumber;
  facts.StoredHash = hash;
  char text[kTokenTextBytes];
  size_t textLength = 0;
  // When there is no token text, as with version 0, the value stays at its 36 characters of
  // fields.
  if (CreateSecurityToken(version, facts, text, &textLength)) value.append(text, textLength);
  snprintf(buffer, kTokenWorkBytes, "%s", value.c_str());
  if (length != nullptr) *length = strlen(buffer);
  return buffer;
}

void TnxKovaManufacturePwdChangeToken(HttpRequest *request, const char *user, const char *password, char *output) {
  if (output == nullptr) return;
  output[0] = '\0';
  if (request == nullptr || request->Session == nullptr || request->WorkingSet == nullptr) return;
  // Starts from the cookie set for this reply, not from the one the client presented, so the new
  // token carries the current number.
  const std::string value = FindTokenValue(request->SetCookie);
  UserTableRef users(request->WorkingSet);
  for (uint32_t i = 0; i < users.Count(); ++i) {
    const AclRecord &record = users[i];
    if (record.Reserved != 0 || strcmp(record.UserName, request->SessionUserName) != 0) continue;
    // M is mixed with the hash of the session's user, the same key ApplyPasswordChange looks up.
    // The token is 108 characters, 68 of head, 32 of M and 8 of C, and fits the 128 bytes of
    // output. Without a matching record output stays empty.
    const std::string token = ManufacturePwdChangeToken(value, record.PasswordHash, user, password);
    snprintf(output, kTokenTextBytes, "%s", token.c_str());
    return;
  }
}

bool TnxKovaIsLoginUrl(HttpRequest *request) {
  if (request == nullptr) return false;
  const char *url = request->FullUri != nullptr ? request->FullUri : "";
  bool valid = IsBuiltInLoginUrl(url);
  WorkingSet *ws = request->WorkingSet;
  if (!valid && ws != nullptr) {
    // The user check calls this function while holding CS_TOKENS, so CS_SERVER is taken inside it.
    // Code that took the two in the reverse order could deadlock.
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    for (const char *entry = ws->LoginUrls; entry != nullptr && *entry != '\0' && !valid;) {
      const char *end = strchr(entry, ';');
      const size_t length = end != nullptr ? static_cast<size_t>(end - entry) : strlen(entry);
      // Entries are prefixes compared without case: "/a;;/b" accepts "/A/x". The empty entry in
      // the middle is skipped, since a prefix of length 0 would match any URL.
      valid = length != 0 && strncasecmp(url, entry, length) == 0;
      entry = end != nullptr ? end + 1 : entry + length;
    }
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  }
  if (DebugCategory(DEBUG_SECURITY))
    DebugOutput("TnxKovaIsLoginUrl[%d]: %s %s\n", request->LogSocket, url, valid ? "valid" : "invalid");
  return valid;
}

bool IsLocalAdministrator(HttpRequest *request) {
  if (request == nullptr || request->WorkingSet == nullptr) return false;
  const uint32_t flags = request->WorkingSet->Flags.load();
  // The first flag must be set and the second clear: 0x80000 passes, 0x82000 does not. The cheap
  // flag tests come before the calls.
  return (flags & kLocalAccessEnabled) != 0 && (flags & kLocalAccessNotAdministrator) == 0 &&
         IsMainPort(request->WorkingSet) && TnxKovaMappingHooks.IsLocalClient(request);
}

namespace {

void ReadAclFile(WorkingSet *ws) { TnxKovaReadACL(ws); }

void UpdateUserToken(HttpRequest *request) { TnxKovaUpdateUserToken(request); }

// The pointers lead into the request and are valid only as long as it is. They give the request's
// copies, not the live session, so no lock is taken.
void SessionUserAndGroup(HttpRequest *request, const char **user, const char **group) {
  const bool session = request != nullptr && request->Session != nullptr;
  *user = session ? request->SessionUserName : "";
  *group = session ? request->SessionGroup : "";
}

void SessionCookie(HttpRequest *request, char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  // BuildSessionCookie assumes a buffer of kTokenWorkBytes whatever size the caller has, so the
  // value is built here and then cut to fit.
  char value[kTokenWorkBytes];
  BuildSessionCookie(request, value, nullptr);
  snprintf(buffer, size, "%s", value);
}

bool StoredPasswordHash(WorkingSet *ws, const char *name, char *hash) {
  if (hash != nullptr) hash[0] = '\0';
  if (ws == nullptr || name == nullptr) return false;
  return LookUpUser(ws, name, hash, nullptr);
}

bool AdministratorHashSet(WorkingSet *ws) {
  if (ws == nullptr) return false;
  UserTableRef users(ws);
  for (uint32_t i = 0; i < users.Count(); ++i) {
    const AclRecord &record = users[i];
    // A record of size 0 marks the end of the entries in use.
    if (record.Size == 0) break;
    if (record.Reserved != 0 || strcmp(record.GroupName, "administrator") != 0) continue;
    // The first usable record of the group decides; a later administrator with a hash is not
    // looked at when this one has none.
    return record.PasswordHash[0] != '\0';
  }
  return false;
}

// Adds the installer when the library is loaded.
const bool g_registered = TnxKovaAddHookInstaller(InstallUserHooks);

}  // namespace

// The small functions above adapt the entry points to the tables' signatures, for instance by
// dropping the result of the user check.
void InstallUserHooks() {
  (void)g_registered;
  TnxKovaServerHooks.ReadAclFile = ReadAclFile;
  TnxKovaServerHooks.UpdateUserToken = UpdateUserToken;
  TnxKovaServerHooks.SessionUserAndGroup = SessionUserAndGroup;
  TnxKovaMappingHooks.IsAnonymousUser = IsAnonymousUser;
  TnxKovaMappingHooks.IsAdministrator = IsAdministrator;
  TnxKovaMappingHooks.IsLoginUrl = TnxKovaIsLoginUrl;
  TnxKovaMappingHooks.GetAccessRights = TnxKovaGetAccessRights;
  TnxKovaServerHooks.SessionCookie = SessionCookie;
  TnxKovaServerHooks.IsLocalAdministrator = IsLocalAdministrator;
  TnxKovaServerHooks.StoredPasswordHash = StoredPasswordHash;
  TnxKovaServerHooks.AdministratorHashSet = AdministratorHashSet;
  TnxKovaServerHooks.SetLoginInProgress = SetLoginInProgress;
}
