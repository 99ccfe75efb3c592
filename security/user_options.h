// The user options of an instance: one name and value pair applied and recorded in
// the UserOptions text, the defaults a reset restores, the process-wide values the
// trust code reads, and the installer of the options' hook entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct WorkingSet;

// Trust modes of signed requests; TrustModeText gives the spelling shown and saved.
enum TrustModeKind : int32_t {
  TRUST_BY_ALL = 0,
  TRUST_BY_NAME = 1,
  TRUST_BY_CERT = 2,
};
const char *TrustModeText(int32_t mode);

// Minutes of the time window of signed requests (1-1440).
inline std::atomic<int32_t> TnxKovaKeyExpirationMins{5};
inline std::atomic<int32_t> TnxKovaTrustMode{TRUST_BY_CERT};
// The management-server names of TrustByName, ',' between them; copied under CS_SERVER.
std::string TnxKovaCopyZRNameList();

// Applies one pair and, when it is accepted, records it in ws->UserOptions; 1 when
// recorded, else 0. Nothing happens when ws, key or value is null.
int TnxKovaConfigureUserOptions(WorkingSet *ws, const char *key, const char *value);
// Restores the defaults of every option and removes their entries from UserOptions.
void ResetUserOptions(WorkingSet *ws);
// Deletes the text from position up to and including the next ';' (to the end when
// there is none), moving the rest forward.
void RemoveOptionEntry(char *position);
// Some branch of TnxKovaConfigureUserOptions acts on key, or key is never saved, or it
// is LocalSecurityAccess.
bool TnxKovaIsKnownOptionKey(const char *key);
// The option name is on; only ForceBadPostFailure is known.
bool IsUserOptionEnabled(WorkingSet *ws, const char *name);
// The value of key's entry in ws->UserOptions (up to the next ';'), copied under
// CS_SERVER; false when there is no entry.
bool FindOptionEntry(WorkingSet *ws, const char *key, std::string *value);
// Removes key's entry from ws->UserOptions under CS_SERVER.
void RemoveOptionKey(WorkingSet *ws, const char *key);

// Puts the options' functions into the server's hooks.
void InstallOptionHooks();
