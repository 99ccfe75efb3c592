/* Remote login: an extension logs in to the web server of the same kind on another
   machine and out again, through the HTTP client on the calling thread. The remote
   session cookie is kept in "COOKIE.DAT" and sent with every later request to that host.

   The HTTPS login is pinned on first use: the first certificate that the remote host
   shows on port 2381 is recorded in "REMOTEPIN.DAT" beside "COOKIE.DAT" (0600, one
   "host:port fingerprint" line each); later logins and logouts accept only that
   certificate, or one that verifies against "clientca.pem" and matches the host name
   (which then replaces the pin). Deleting the host's line accepts a new certificate. A
   pinned host is never logged in to over plain HTTP. */
#ifndef TNXKOVA_REMOTE_LOGIN_H
#define TNXKOVA_REMOTE_LOGIN_H

#include "tnxkova/export.h"
#include "tnxkova/lifecycle.h"

KOVA_EXTERN_C_BEGIN

/* Results of KOVARemoteNymLogin. */
#define REMOTE_LOGIN_OK 0
#define REMOTE_LOGIN_NO_ANSWER 1       /* no complete answer, a refused certificate, a bad host */
#define REMOTE_LOGIN_TOO_LONG 2        /* user and escaped password above 254 characters */
#define REMOTE_LOGIN_REFUSED 3
#define REMOTE_LOGIN_PROBE_STATUS 4    /* the probe's status was not 200 */
#define REMOTE_LOGIN_BUFFER_SMALL 5    /* *length receives the size needed */
#define REMOTE_LOGIN_NO_COOKIE 6
#define REMOTE_LOGIN_MISSING 7         /* user or password missing (or a user with a control character) */

/* Logs in to remoteHost (a host name or dotted address, without port) as user; the
   session cookie ("Tarnex-KOVD=...") goes into buffer, whose size *length holds. */
KOVA_API int KOVARemoteNymLogin(WorkingSet *ws, const char *remoteHost, const char *user, const char *password,
                                char *buffer, int *length);
/* Ends the session held with remoteHost: 0 when ended (or none was held), else 1 (no
   complete answer) or 4 (status not 200 or 302). */
KOVA_API int KOVARemoteNymLogout(WorkingSet *ws, const char *remoteHost);

KOVA_EXTERN_C_END

#endif
