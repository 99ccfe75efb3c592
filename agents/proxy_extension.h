// The built-in extension "/": its three entry points, its registration record with the
// home-page description and the Shutdown, Debug and Purge properties, and the route
// table of its procedure.
#pragma once

#include "tnxkova/isapi.h"

struct WorkingSet;
struct HttpRequest;

BOOL TnxKovaProxyGetExtensionVersion(HSE_VERSION_INFO *version);
DWORD TnxKovaGenericProxyServer(EXTENSION_CONTROL_BLOCK *ecb);
BOOL TnxKovaProxyTerminateExtension(DWORD flags);

// Registers the whole "/" record (with CS_SERVER held); 0 on success.
int RegisterProxyRootExtension(WorkingSet *ws);

// One call of the procedure: the request and the 260-byte work buffer that the end of
// the call sends as a page when it is not empty.
struct ProxyCall {
  EXTENSION_CONTROL_BLOCK *ecb;
  HttpRequest *request;
  WorkingSet *ws;
  const char *path;  // PATH_INFO with '\' turned into '/'
  char work[260];
};

using ProxyRouteHandler = DWORD (*)(ProxyCall &call);
struct ProxyRoute {
  const char *path;
  bool prefix;  // the path begins with it; else the whole path equals it
  ProxyRouteHandler handler;
};

// An empty page as the call's answer.
void SendEmptyResponse(ProxyCall &call);

// The request's form data, or "" when it has none.
const char *FormOf(ProxyCall &call);

struct HttpClient;
// The forwarding step of routes that found another instance as the owner: with a
// client the request goes there and its answer is relayed; without one, an extension
// of another instance gets the "not responding" page (503). False when neither (the
// owner is this instance); the work buffer is then left as it is.
bool ForwardingStep(ProxyCall &call, HttpClient *client);

// The route that serves path (case ignored, first match), or null for the default.
const ProxyRoute *FindProxyRoute(const char *path);

// True when form begins with key (case ignored over the key's length).
bool FormBeginsWith(const char *form, const char *key);

// The tag routes (agents/proxy_tags.cpp).
DWORD TranslateTag(ProxyCall &call);
DWORD LookupTag(ProxyCall &call);

// The reconnect decision for form data: 1014, or 1 with the status 400.
DWORD ReconnectResult(WorkingSet *ws, const char *form, DWORD *status);

// The status texts.
void SendStatusSummary(EXTENSION_CONTROL_BLOCK *ecb);
void SendStatusDetail(EXTENSION_CONTROL_BLOCK *ecb);

struct KOVAIsapiReference;
// One extension's registration lines into buffer (512 bytes); CS_SERVER is held.
void FormatRegistrationText(const KOVAIsapiReference *extension, WorkingSet *ws, char *buffer);
