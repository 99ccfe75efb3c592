// The per-request user check: the "Tarnex-KOVD" cookie checked, the session found and
// moved to a fresh sequence number, a password change applied, the local
// administrator granted and the new cookie prepared; the login-URL test, the local
// administrator rule, the cookie text of a request, and the installer that puts the
// security folder's entries into the server's hook tables.
#pragma once

#include <cstddef>

struct HttpRequest;

// Marks of an inner user check (HttpRequest.InnerUserCheck): the token version of that
// road is admitted only under its mark.
enum InnerUserCheckKind {
  INNER_CHECK_NONE = 0,
  INNER_CHECK_LOGIN = 1,            // 0002
  INNER_CHECK_PASSWORD_CHANGE = 2,  // 0004
};

// Bit of HttpRequest.RequestFlags: a password change was asked for and not applied.
constexpr unsigned kPasswordChangeNotApplied = 0x1;

// The check of one request; true when a token was accepted. Takes CS_TOKENS.
bool TnxKovaUpdateUserToken(HttpRequest *request);
// Runs the check with the mark of kind set; its result.
bool RunInnerUserCheck(HttpRequest *request, int kind);

// The request's cookie value (installation id, user number, sequence number, version
// and token text) into buffer and its length into *length (when given). Reads the
// request's copy of its session's user and takes no numbered lock.
char *BuildSessionCookie(HttpRequest *request, char *buffer, size_t *length);
// Password change: the head of the request's own cookie with version 0004, the new
// hash mixed with the acting user's stored hash, and its checksum, into output (128
// bytes); empty without a session, users or the acting user's record.
void TnxKovaManufacturePwdChangeToken(HttpRequest *request, const char *user, const char *password, char *output);

// The URL is a built-in login URL or begins with an entry of the configured list.
bool TnxKovaIsLoginUrl(HttpRequest *request);
// Local access as administrator is enabled, the instance is on the main port and the
// client is this machine.
bool IsLocalAdministrator(HttpRequest *request);

// Fills the server's hooks with the users file, the session tests and the user check.
// The library's start-up runs it through the installer list; programs on the static
// archive call it themselves.
void InstallUserHooks();
