// Forwarding a browser's request to the instance of this server that owns its
// extension: the forwarder that passes the request on over a connected client with the
// headers naming the user, and the done callbacks that relay the answer to the browser.
#pragma once

#include <string>

#include "services/http_client.h"

struct HttpRequest;
struct WorkingSet;

// Forwards request with requestLine (sent as it stands) over the connected client,
// reads the answer on this thread, lets done relay it, and frees the client. 0.
int TnxKovaSetupProxy(HttpClient *client, HttpRequest *request, const char *requestLine, ClientDoneCallback done);

// Copies the browser's headers onto the client's request: the last Cookie header with
// its token rewritten for the receiving instance, the others unchanged, except the
// headers that only the forwarder may set and Transfer-Encoding.
void CopyProxyHeaders(HttpClient *client, HttpRequest *request);

// Done callbacks. RedirectProcess writes the answer's status line, headers and body to
// the browser; RelayOptionsResponse passes the namespace headers of an "OPTIONS *"
// answer into the request's own answer. Their results are not used.
int RedirectProcess(HttpClient *client);
int RelayOptionsResponse(HttpClient *client);

// The instance's version as forwarded: "%03d%03d%03d%01d" (0050940001 for 5.94.0 final).
std::string ForwardedVersionText(const WorkingSet *ws);

// The built-in procedure's forwarding of request over client: "OPTIONS *" with
// RelayOptionsResponse, every other request with RedirectProcess.
void ForwardToOwner(HttpRequest *request, HttpClient *client);
