// The CIM-XML configuration provider behind "/proxy/cimom": a group-configuration peer
// reads this server's passwords, security options and trusted certificates as three
// Tnx_Proxy instances (EnumerateInstances), sets them (ModifyInstance) and is
// acknowledged for ApplyToAll. The answers keep the peer's own, non-standard dialect.
#pragma once

#include <cstddef>

#include "tnxkova/isapi.h"

struct DOM_Node;

// What the provider asks of the rest of the server, replaceable for tests. The
// defaults call the session check, the settings texts, the users file, the settings
// form and OS sleep.
struct CimProviderHooks {
  bool (*IsAdministrator)(EXTENSION_CONTROL_BLOCK *ecb);
  char *(*SettingValue)(EXTENSION_CONTROL_BLOCK *ecb, const char *name, char *destination);
  int (*SetPasswordHash)(EXTENSION_CONTROL_BLOCK *ecb, const char *user, const char *hash);
  int (*SetObjectWorkingSet)(EXTENSION_CONTROL_BLOCK *ecb, const char *text);
  void (*Sleep)(int milliseconds);
};
extern CimProviderHooks TnxKovaCimHooks;
// Puts the defaults back.
void ResetCimProviderHooks();

// Largest body read; a larger one counts as unreadable.
constexpr size_t CIM_MAX_BODY = 4u * 1024 * 1024;

// Handles one request: non-zero when it was dealt with (answered or left unanswered on
// purpose), 0 when it could not be read (no body, unreadable, no method name).
DWORD ProcessProxyCimomRequest(EXTENSION_CONTROL_BLOCK *ecb);
// The whole answer to EnumerateInstances.
void ProcessEnumerateInstances(EXTENSION_CONTROL_BLOCK *ecb, int messageId);
// Answers, then applies the instance's properties; 1, or 0 without a property list.
int ProcessModifyInstance(EXTENSION_CONTROL_BLOCK *ecb, DOM_Node *instance, int messageId);
// The short answer without return value (success), or with the error code and text.
void SendCimMethodResponse(EXTENSION_CONTROL_BLOCK *ecb, const char *method, bool success, int messageId,
                           int errorCode, const char *description);
// The number after "MESSAGE ID" and two more characters of the body; 0 without one or
// when it does not fit an int.
int GetCimMessageId(const char *body, size_t length);
