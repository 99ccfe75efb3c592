// The login and password-change operations of the /Proxy extension: the form values of
// a posted request, the login with its limits and redirect, and the administrator's
// change of a password.
#pragma once

#include <string>

#include "tnxkova/isapi.h"

// The value of name in the posted form body ('&'-separated, the name without case and
// followed by '='; the value up to '&', NUL or CR, still encoded) as a copy in the
// request's group; NULL for another method than POST, no body or no such name.
char *GetRequestFieldValue(EXTENSION_CONTROL_BLOCK *ecb, const char *name);

// The login's redirect: "/" and the twice-decoded, filtered redirecturl (empty for the
// login and logout pages), never beginning with "//" or "/\", then '?' and the query.
std::string BuildLoginRedirect(const char *redirectUrl, const char *redirectQuery);

// "/Proxy/SSLLogin": the redirect's result, or 0 when a response page was sent.
DWORD ProcessSSLLogin(EXTENSION_CONTROL_BLOCK *ecb);
// "/Proxy/SSLPwdChange": always 0.
DWORD ProcessSSLPwdChange(EXTENSION_CONTROL_BLOCK *ecb);
