// A test extension for the request road: registered as "/" and as raw handler, it
// hands each request to a callback that the test installs. The callback's answer is
// the extension's result.
#pragma once

#include <atomic>

#include "foundation/foundation.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "tnxkova/extension.h"

namespace kovatest {

typedef int (*RequestCallback)(HttpRequest *request);

inline std::atomic<RequestCallback> &TestRequestCallback() {
  static std::atomic<RequestCallback> callback{nullptr};
  return callback;
}

inline DWORD CallbackExtensionProc(EXTENSION_CONTROL_BLOCK *ecb) {
  RequestCallback callback = TestRequestCallback().load();
  if (callback == nullptr) return HSE_STATUS_SUCCESS;
  return static_cast<DWORD>(callback(static_cast<HttpRequest *>(ecb->ConnID)));
}

// The access decision has tests of its own: the road's tests let every request go on.
inline void AllowEveryRequest() {
  TnxKovaServerHooks.RestrictAccess = [](HttpRequest *, int *) { return true; };
}

// Registers the callback extension with ws; true on success.
inline bool RegisterCallbackExtension(WorkingSet *ws, const char *urlBase) {
  KOVAIsapiReference record;
  TnxKovaInitIsapiReference(&record);
  snprintf(record.Name, sizeof record.Name, "%s", "/");
  snprintf(record.UrlBase, sizeof record.UrlBase, "%s", urlBase);
  record.Flags = KOVA_EXTENSION_RAW_HANDLER;
  record.HttpExtensionProc = CallbackExtensionProc;
  KOVAIsapiReference *registered = nullptr;
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  TnxKovaRegisterIsapiReference(ws, &record, &registered);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  return registered != nullptr;
}

}  // namespace kovatest
