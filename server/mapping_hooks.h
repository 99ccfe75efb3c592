// The calls of URL mapping, the access decision and ServerSupportFunction into the
// layers above the server core (users, sessions, login URLs, access rights, the
// reconfiguration, the debug file, the page engine's form data and tags, the upload).
// Each is a function pointer with a small default; the module that provides the step
// replaces the default when it lands. Tests install their own facts the same way.
#pragma once

#include <cstddef>

#include "tnxkova/isapi.h"

struct WorkingSet;
struct HttpRequest;
struct KOVAProperty;

struct MappingHooks {
  // The client is this machine: 127.0.0.1 or an address of the instance's host entry.
  bool (*IsLocalClient)(HttpRequest *request);
  // The request has no session or an anonymous one.
  bool (*IsAnonymousUser)(HttpRequest *request);
  // The request's session belongs to the group "administrator".
  bool (*IsAdministrator)(HttpRequest *request);
  // The URL is one an anonymous user may use without a login.
  bool (*IsLoginUrl)(HttpRequest *request);
  // The access-rights word for a protected property: bit 31, bit 0 read, bit 1 write.
  void (*GetAccessRights)(HttpRequest *request, const KOVAProperty *property, DWORD *answer);
  // Reconfigures the instance (code 2002); takes CS_LISTENER.
  void (*ReconfigureInstance)(WorkingSet *ws);
  // Copies the debug file's path into buffer (empty when there is none).
  void (*GetDebugFileName)(HttpRequest *request, char *buffer, size_t capacity);
  // The request's form data decoded with plusSet, or NULL.
  char *(*GetFormDataEx)(EXTENSION_CONTROL_BLOCK *ecb, const char *plusSet);
  // Pushes a tag on the request's tag stack unless one of that name is there.
  int (*AddFormTag)(HttpRequest *request, const char *name, const char *value);
  // Parses a multipart upload with boundary; storedPath (260 bytes) receives the
  // stored file's path or stays empty; *error 0 or the failure.
  int (*ProcessMultiFormData)(EXTENSION_CONTROL_BLOCK *ecb, const char *boundary, DWORD flags,
                              const char *fieldName, const char *uploadDirectory, DWORD *error, char *storedPath);
};

// The hooks in force; tests may replace single entries and restore them.
extern MappingHooks TnxKovaMappingHooks;
// The defaults, for restoring.
extern const MappingHooks kDefaultMappingHooks;

// The default answers, also usable by the modules that replace them.
bool DefaultIsLocalClient(HttpRequest *request);
bool IsBuiltInLoginUrl(const char *url);
