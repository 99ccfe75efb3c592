// The calls of the request road that reach modules built above the server core (the
// page engine, sessions and tokens, single login, the built-in /Proxy extension) or
// beside the dispatcher (URL mapping, access decision, plain files and
// ServerSupportFunction). Each is one function pointer of ServerHooks; the table starts
// with small defaults, and a module that provides the real function installs it at
// start-up (or the table's initialiser names it once the module is in the tree).
// Tests install their own facts through the same pointers.
#pragma once

#include "tnxkova/isapi.h"

struct HttpRequest;
struct WorkingSet;
struct KOVAIsapiReference;

struct ServerHooks {
  // ---- Beside the dispatcher: URL mapping, access, plain files, support codes ----
  // Sets the request's Language.
  void (*SelectRequestLanguage)(HttpRequest *request, KOVAIsapiReference *extension);
  // Maps FullUri under the extension's UrlBase into PATH_TRANSLATED and MappedUrl;
  // answers whether an extension was given. Sets Error 1016 for an over-long path.
  bool (*MapUrlToPath)(HttpRequest *request, KOVAIsapiReference *extension);
  // True when the request may go on; may set *result to 4 or 1015.
  bool (*RestrictAccess)(HttpRequest *request, int *result);
  // Prepares the response for ResponsePath (content type and length, 404, 304); 0.
  int (*ProcessHttpFile)(HttpRequest *request);
  // The fourth callback of the control block.
  BOOL (*ServerSupportFunction)(HCONN connection, DWORD code, void *buffer, DWORD *size, void *dataType);

  // ---- Above the server core ----
  // Establishes the request's user (session, token, user id and group).
  void (*UpdateUserToken)(HttpRequest *request);
  // The secure-task request "/PROXY/STE": recognise, validate, rewrite, give its user.
  bool (*IsSteRequest)(HttpRequest *request);
  bool (*ValidateSsoSteRequest)(HttpRequest *request);
  void (*RewriteSteRequest)(HttpRequest *request);
  void (*GenerateSSOSTEUserToken)(HttpRequest *request);
  // A parameter of the validated task request (ZR, UN, UA); never NULL.
  const char *(*SteParameter)(HttpRequest *request, const char *name);
  // The page engine: interprets the form at path and leaves its output as the file
  // to send (path is updated in place, at least 260 bytes). 0 on success.
  int (*ProcessHtmlForm)(EXTENSION_CONTROL_BLOCK *ecb, DWORD mode, int search, char *path, void *arguments);
  // Closes every managed file that belongs to the request; called under CS_FORM.
  void (*CloseManagedFiles)(HttpRequest *request);
  // The user's cache directory for the request's extension, with its trailing '/',
  // created; out holds at least 260 bytes. 0 on success.
  int (*MakeExtensionCachePath)(EXTENSION_CONTROL_BLOCK *ecb, char *out);
  // Remembers a file to delete when the request ends; DeleteTempFiles deletes them.
  int (*PushTempFile)(HttpRequest *request, const char *path);
  void (*DeleteTempFiles)(HttpRequest *request);
  // The session's user name and group for the access log; "" when there is none.
  void (*SessionUserAndGroup)(HttpRequest *request, const char **user, const char **group);
  // A value option of the instance (ForceBadPostFailure) is on.
  bool (*IsOptionEnabled)(WorkingSet *workingSet, const char *name);
  // The built-in /Proxy procedure bound to an "OPTIONS *" extension without its own.
  DWORD (*GenericProxyServer)(EXTENSION_CONTROL_BLOCK *ecb);
};

extern ServerHooks g_ServerHooks;

// Puts every pointer back to its default (tests call this in their fixtures).
void ResetServerHooks();
