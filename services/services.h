// What the folders above may use of the extension services: the HTTP client's entry
// points for the server's own requests, the client TLS context, and the installer of
// the services' hooks.
//
// Rule for callers of the client: make no client request while holding CS_FILES,
// CS_CONFIG, CS_POOL or CS_DEBUG; make no request to an instance of this process while
// holding any numbered lock but CS_LISTENER (CS_NAMEDFORM included). The locks are
// process-wide, and the answering instance takes CS_TOKENS, CS_FORM, CS_SERVER and
// CS_FILES. Progress and done callbacks run with no lock held.
#pragma once

#include "services/client_settings.h"
#include "services/http_client.h"

// Sets the server's hooks that the services provide: the client TLS context (only
// while start-up's build step holds its empty default, so a fuller one installed by
// another folder wins whatever the order) and the server's own GET.
void InstallClientHooks();

// The whole request of the exported calls: URL check, proxy, connect, certificate
// check, cookies, body headers, send, response, login detection. connectMs and waitMs
// of 0 take the instance's limits. 0, 1 (URL too long) or 450 (login required).
int ClientProcessUrl(WorkingSet *ws, const char *method, const char *url, const char *contentType,
                     const char *bodyFile, const void *body, int bodyLength, ClientProgressCallback progress,
                     void *object, int connectMs, int waitMs);
// KOVAClientGetUrl with its own time limits (ms; 0: the instance's).
int TnxKovaClientGetUrlWithin(WorkingSet *ws, const char *url, int connectMs, int waitMs,
                              ClientProgressCallback progress, void *object);

// The forwarder that takes a connected client, the request line and the done callback,
// sends and reads the exchange and frees the client. NULL until the forwarder exists.
typedef int (*TnxKovaSetupProxyFunction)(HttpClient *client, HttpRequest *request, const char *requestLine,
                                          ClientDoneCallback done);
extern TnxKovaSetupProxyFunction g_TnxKovaSetupProxy;
// Forwards requestLine for request to address:port (0, 0: this instance, reached only
// with allowSelf). Always 0.
int TnxKovaProxy(HttpRequest *request, uint32_t address, uint16_t port, const char *requestLine,
                 ClientProgressCallback progress, void *object, ClientDoneCallback done, int allowSelf);

// The page engine's remote tag fetch (its FetchTagFile hook) through TnxKovaProxy: the
// HTTP status, with the fetched file's path in path (260 bytes) and on the request's
// temporary-file stack when it is 200.
int TnxKovaFetchTagFile(EXTENSION_CONTROL_BLOCK *ecb, int port, const char *requestLine, char *path);
