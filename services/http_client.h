// The HTTP client record and the internal entry points of its modules: creation and
// set-up, URL parsing, connect with the certificate check, sending, the response
// reader and the cookie store. A client is used by one thread only, from creation to
// free; nothing in it is locked.
#pragma once

#include <cstdint>

#include <openssl/types.h>

#include "foundation/pool_types.h"
#include "server/header_table.h"
#include "tnxkova/client.h"
#include "tnxkova/isapi.h"

struct WorkingSet;
struct HttpRequest;

typedef int (*ClientDoneCallback)(HttpClient *client);

constexpr int kClientBodyBufferSize = 4096;
constexpr int kMaxClientUrl = 1000;

// Cache file descriptor values before the open and after the close.
constexpr int kCacheNotOpened = -2;
constexpr int kCacheClosed = -3;

struct HttpClient {
  uint32_t Size;
  PoolGroup MemoryGroup;
  int32_t Socket;  // -1 when none
  int32_t LogId;
  char *FullUrl;
  uint32_t Address;  // network byte order
  uint16_t Port;
  char *ReceiveBuffer;
  uint32_t ReceiveCapacity;
  uint32_t ReceiveFill;
  uint32_t ReceivePosition;
  char *Method;
  char *RequestUri;
  char *Version;
  HeaderTable RequestHeaders;
  HeaderEntry *CurrentRequestHeader;
  char *StatusLine;
  char *CurrentResponseHeader;
  int32_t Status;
  int32_t State;
  HeaderTable ResponseHeaders;
  int32_t ContentLength;
  char *Location;
  char *CacheFileName;
  int32_t CacheFile;  // kCacheNotOpened, a descriptor, kCacheClosed
  int32_t CacheErrno;
  char *BodyBuffer;
  int32_t BodyBufferSize;
  int64_t Cached;  // 64 bits: a body may pass 2 GiB
  int32_t LastChunk;
  void *UserObject;
  char *ClientProxyUrl;
  ClientProgressCallback Progress;
  ClientDoneCallback Done;
  EXTENSION_CONTROL_BLOCK *ForwardedEcb;
  ::WorkingSet *WorkingSet;
  int32_t UseTls;
  SSL *Tls;
  SSL_CTX *TlsContext;  // a reference of its own, dropped at the free

  // Kept by this implementation behind the record's own fields.
  int32_t Error;
  int32_t NoCookie;
  int32_t ConnectTimeout;  // ms
  int32_t ReceiveWait;     // ms for each wait for data
  int32_t SendStall;       // ms
  uint32_t HeadLimit;      // bytes of status line and headers
  int32_t BodyFile;        // -1 when none is open
  bool BodyFileTried;      // opened once: a file that changes later is not opened again
  int64_t BodyFileLength;
  bool CacheReserved;  // the cache file is ours until state 14 removes or hands it on
  bool Counted;        // raised ClientCount
};

// ---- http_client.cpp ----
// A new client in a group of its own, or NULL. Socket -1, cache file -2, body file -1;
// the client-proxy URL and the time limits are copied from the instance; with TLS the
// client takes a reference to the instance's client context. Raises ClientCount.
HttpClient *TnxKovaClientCreate(WorkingSet *ws, int useTls);
HttpClient *TnxKovaClientSetCallback(HttpClient *client, ClientProgressCallback progress);
HttpClient *TnxKovaClientSetUserObject(HttpClient *client, void *object);
HttpClient *TnxKovaClientSetFullUrl(HttpClient *client, const char *url);
// Replaces the connect and per-wait receive limits (ms; 0 keeps the current one).
void TnxKovaClientSetTimeLimits(HttpClient *client, int connectMs, int waitMs);
HttpClient *TnxKovaClientSetupRequest(HttpClient *client, const char *method, const char *uri, const char *version,
                                      int flags, ClientDoneCallback done);
// Merge-adds a request header (name NULL: value is a whole "Name: value" line).
void TnxKovaClientAddHeader(HttpClient *client, const char *name, const char *value);
// Opens a body file once (only a regular file counts); its length goes into
// BodyFileLength. True when open.
bool TnxKovaClientOpenBodyFile(HttpClient *client, const char *path);
// Sends the request, then reads the response and closes the connection.
HttpClient *TnxKovaClientSendRequest(HttpClient *client, const void *body, int bodyLength, const char *bodyFile);
// Ends the client: TLS connection, socket, a reserved cache file no state 14 kept,
// the context reference, the group. Lowers ClientCount.
void TnxKovaClientFreeResources(HttpClient *client);
// Reports state to the progress callback; its answer (1 without a callback).
int TnxKovaClientReport(HttpClient *client, int state);
// A zeroed client for states 15 and 27: only state, error and user object are set.
void TnxKovaClientInitTemporary(HttpClient *client, int state, int error, void *object);
// Closes the connection (TLS close notice first) once.
void TnxKovaClientCloseConnection(HttpClient *client);

// ---- client_url.cpp ----
// 1 http, 2 https (scheme without case), 0 any other scheme, an empty host, a port
// outside 1-65535 or a control character or blank in the URL, -1 an unresolvable host.
// Address and port are 0 unless set; *path points at the first '/' (NULL without one).
int ParseClientUrl(const char *url, uint32_t *address, uint16_t *port, const char **path);
// The part behind the scheme: 1, or 0 (no host, bad port, unresolved host).
int ParseUrlForAddress(const char *text, uint32_t *address, uint16_t *port, const char **path, bool *unresolved);

// ---- client_connect.cpp ----
// Connects client (created when NULL) to address:port (0: the instance's own). A
// target that is this instance gives NULL unless allowSelf. NULL on failure (a given
// client is freed).
HttpClient *TnxKovaClientConnect(WorkingSet *ws, HttpClient *client, uint32_t address, uint16_t port, int useTls,
                                 int allowSelf);
// 1 to accept the server of a TLS connection, 0 to refuse.
int ClientVerifyCert(HttpClient *client);
// 1 when the request's extension lives on another instance (its address and port
// given back), else 0.
int TnxKovaClientCheckRedirect(HttpRequest *request, uint32_t *address, uint16_t *port);
// A plain client connected to the instance that owns the request's extension; NULL
// when that is this instance or on failure.
HttpClient *TnxKovaClientConnectExtension(HttpRequest *request);

// ---- client_response.cpp ----
// Reads one response into the client. 0, or 1 when caching stopped early.
int TnxKovaParseHttpClient(HttpClient *client);
// Copies the namespace headers of the client's response into the request's response.
void TnxKovaAddClientExtensionHeaders(HttpClient *client, HttpRequest *request);

// ---- cookie_store.cpp ----
// text NULL: adds the stored cookies that fit the request as its "Cookie" header;
// else stores text (the part after "Set-Cookie:"). Nothing without a FullUrl.
void TnxKovaClientManageCookie(HttpClient *client, const char *text);
