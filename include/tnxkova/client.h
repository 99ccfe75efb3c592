/* The HTTP and HTTPS client for hosts and extensions: one synchronous call fetches or
   posts a URL on the calling thread, and a progress callback follows the request through
   its states, reading and steering it with the accessors below.

   TLS: TLS 1.2 or later only. A server whose certificate does not verify against the
   CA file "clientca.pem" of the configuration base (state 22), or whose name does not
   match the URL's host (state 23), is refused unless the callback accepts it there.
   KOVAClientSetSSLContext and KOVAClientSSLConn pass OpenSSL's own types: an extension
   that uses them must link the same libssl 3 as this library.

   Cookies that servers set are kept in "COOKIE.DAT" of the configuration base and sent
   back to the same host and path.

   A request from GetExtensionVersion or TerminateExtension to an instance of this very
   process cannot be answered while those run: it waits out its time limit. */
#ifndef TNXKOVA_CLIENT_H
#define TNXKOVA_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include <openssl/types.h>

#include "tnxkova/export.h"
#include "tnxkova/lifecycle.h"

KOVA_EXTERN_C_BEGIN

/* One request; valid only inside the progress callback. */
typedef struct HttpClient HttpClient;

/* The states a request reports, in the order they come. */
typedef enum ClientProgressState {
  CLIENT_CREATED = 0,           /* not connected: proxy and TLS context may be changed */
  CLIENT_CONNECTED = 19,        /* connection (and TLS handshake) made */
  CLIENT_CERT_UNVERIFIED = 22,  /* non-zero accepts the server anyway */
  CLIENT_CERT_NAME_MISMATCH = 23, /* non-zero accepts the server anyway */
  CLIENT_CERT_CHECKED = 24,     /* 0 refuses the server */
  CLIENT_REFUSED = 26,          /* request abandoned after a refused certificate */
  CLIENT_REQUEST_LINE_SENT = 1,
  CLIENT_SENDING_HEADER = 16,   /* KOVAClientWhichHeader, KOVAClientUpdateHeader */
  CLIENT_HEADERS_SENT = 2,      /* KOVAClientSendBytes may add raw header lines */
  CLIENT_SENDING_BODY = 17,
  CLIENT_BODY_SENT = 18,
  CLIENT_REQUEST_SENT = 3,
  CLIENT_STATUS_PARSED = 4,
  CLIENT_HEADER_PARSED = 5,     /* KOVAClientHeader */
  CLIENT_OPENING_CACHE = 6,     /* 0 skips the body */
  CLIENT_CACHE_FAILED = 7,      /* 0 skips the body */
  CLIENT_CACHE_OPENED = 8,      /* 0 skips the body */
  CLIENT_BODY_CHUNK = 10,       /* KOVAClientCacheBuffer; 0 stops reading */
  CLIENT_CACHE_WRITE_FAILED = 9, /* 0 stops reading */
  CLIENT_CONNECTION_CLOSED = 12, /* 0 stops reading */
  CLIENT_CACHE_CLOSED = 11,
  CLIENT_COMPLETE = 13,         /* KOVAClientStatus is final */
  CLIENT_FINAL = 14,            /* non-zero removes the cache file, 0 keeps it */
  CLIENT_LOGIN_REQUIRED = 25,
  CLIENT_URL_TOO_LONG = 27,     /* reported without a connection */
  CLIENT_URL_UNUSABLE = 15      /* reported without a connection */
} ClientProgressState;

typedef int (*ClientProgressCallback)(HttpClient *client);

/* Results: 0 the request ran (whatever its HTTP status) or did not start (state 15,
   only state 0, or state 26); 1 the URL is longer than 1000 characters; 450 the server
   asked for a login. */
KOVA_API int KOVAClientGetUrl(WorkingSet *ws, const char *url, ClientProgressCallback callback, void *object);
KOVA_API int KOVAClientPostUrl(WorkingSet *ws, const char *url, const char *contentType, const char *bodyFile,
                               ClientProgressCallback callback, void *object);
/* The body file when a path is given, else body[0..length) when length is not 0. */
KOVA_API int KOVAClientPostUrlEx(WorkingSet *ws, const char *url, const char *contentType, const char *bodyFile,
                                 const void *body, int length, ClientProgressCallback callback, void *object);

/* Accessors; each answers 0 or NULL for a NULL client. */
KOVA_API int KOVAClientState(HttpClient *client);
KOVA_API int KOVAClientStatus(HttpClient *client);
KOVA_API int KOVAClientError(HttpClient *client);
KOVA_API const char *KOVAClientHeader(HttpClient *client);
KOVA_API const char *KOVAClientCacheFileName(HttpClient *client);
KOVA_API int KOVAClientContentLength(HttpClient *client);
/* Body bytes received so far, at most INT_MAX. */
KOVA_API int KOVAClientCacheLength(HttpClient *client);
KOVA_API const char *KOVAClientCacheBuffer(HttpClient *client, int *length);
KOVA_API void *KOVAClientGetUserObject(HttpClient *client);
KOVA_API WorkingSet *KOVAClientGetHandle(HttpClient *client);
KOVA_API void KOVAClientWhichHeader(HttpClient *client, const char **name, const char **value);
/* 1 when replaced; 0 for NULL or a value holding CR or LF (nothing changes). */
KOVA_API int KOVAClientUpdateHeader(HttpClient *client, const char *value);
/* 0 sent, 1 the connection is already closed, else the error (the connection closes). */
KOVA_API int KOVAClientSendBytes(HttpClient *client, const void *bytes, int length, int *sent);
KOVA_API void KOVAClientDisableProxy(HttpClient *client);
KOVA_API void KOVAClientDisableCookie(HttpClient *client);
/* At state 0: the connection uses this context (which the client holds a reference
   to) instead of the instance's. NULL is ignored. */
KOVA_API void KOVAClientSetSSLContext(HttpClient *client, SSL_CTX *context);
KOVA_API SSL *KOVAClientSSLConn(HttpClient *client);
/* The verification result (0 verified); 1 without TLS or certificate. */
KOVA_API long KOVAClientCertificateVerify(HttpClient *client);
/* The server certificate's common name cut to size, always NUL-terminated; "" without
   TLS or certificate. Nothing is written for size 0. */
KOVA_API void KOVAClientCertificateCN(HttpClient *client, char *buffer, int size);

KOVA_EXTERN_C_END

#endif
