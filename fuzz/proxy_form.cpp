// Form data of any shape against the built-in extension's routes that read it (the
// reconnect, verify, status report, tag and purge routes), through a control block whose
// callbacks answer as a server would: the procedure returns one of its results, the
// purge echo and the tag page hold no '<' or '>' from the form, and the instance's port
// word changes only by the reselect bit.
//   byte 0: bits 0-2 the route, bit 3 the rights of the root record granted;
//   the rest: the query (cut at a NUL).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "agents/proxy_extension.h"
#include "foundation/foundation.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "tests/support/request_harness.h"

namespace {

constexpr char kPurgeUnknown[] = "<P><B><!=PurgeUnknown>Unknown option<!/PurgeUnknown> '";

struct Instance {
  WorkingSet *ws = nullptr;
  StartupParameters parameters{};
  KOVAIsapiReference agent{};
};

DWORD g_rights = 0;

BOOL Support(HCONN, DWORD code, void *, DWORD *, void *dataType) {
  if (code == HSE_REQ_CHECK_SECURITY && dataType != nullptr) *static_cast<DWORD *>(dataType) = g_rights;
  return TRUE;
}
BOOL Write(HCONN, void *, DWORD *, DWORD) { return TRUE; }

BOOL ResponsePage(EXTENSION_CONTROL_BLOCK *, void *, const char *message) {
  if (message == nullptr) abort();
  const std::string text = message;
  if (text.rfind(kPurgeUnknown, 0) == 0) {
    const std::string echo = text.substr(sizeof kPurgeUnknown - 1);
    const size_t end = echo.rfind("'</B>");
    if (end == std::string::npos || echo.substr(0, end).find_first_of("<>") != std::string::npos) abort();
  }
  return TRUE;
}
BOOL FormPage(EXTENSION_CONTROL_BLOCK *, void *, const char *text) {
  // A translation page is one opening and one closing tag: no key adds a third.
  if (text == nullptr) abort();
  int opens = 0;
  for (const char *p = text; *p; ++p) opens += *p == '<';
  if (text[0] == '<' && opens != 2) abort();
  return TRUE;
}

Instance &TheInstance() {
  static Instance *instance = [] {
    auto *in = new Instance;
    char dir[] = "/tmp/kova-fuzz-proxyform-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    OSInitializeCriticalSections("fuzz", __LINE__);
    in->ws = TnxKovaAllocateWorkingSet("fuzz", __LINE__);
    if (in->ws == nullptr) abort();
    in->parameters.Size = sizeof(StartupParameters);
    snprintf(in->parameters.KOVAName, sizeof in->parameters.KOVAName, "fuzz");
    snprintf(in->parameters.WBEMDirectory, sizeof in->parameters.WBEMDirectory, "%s", dir);
    snprintf(in->parameters.ExtensionBase, sizeof in->parameters.ExtensionBase, "%s/ext", dir);
    in->ws->Parameters = &in->parameters;
    in->ws->Port = 2301;
    // One local extension, so that a translation is rendered.
    TnxKovaInitIsapiReference(&in->agent);
    snprintf(in->agent.Name, sizeof in->agent.Name, "/Agent");
    snprintf(in->agent.HostInetPort, sizeof in->agent.HostInetPort, "2301");
    in->ws->Extensions = &in->agent;
    TnxKovaServerHooks.SendResponsePage = ResponsePage;
    TnxKovaServerHooks.SendFormPage = FormPage;
    return in;
  }();
  return *instance;
}

const char *const kRoutes[] = {"/Proxy/Reconnect",      "/Proxy/Verify",        "/Proxy/StatusReport",
                               "/Proxy/TranslateTag/Agent", "/Proxy/LookupTag/Agent", "/Proxy/Purge",
                               "/Proxy/TranslateTag/",  "/Proxy/LookupTag/none"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Instance &in = TheInstance();
  WorkingSet *ws = in.ws;
  std::string query(reinterpret_cast<const char *>(data + 1), size - 1);
  query = query.c_str();
  g_rights = (data[0] & 8) != 0 ? 0x80000003u : 0;
  HttpRequest *request = kovatest::NewBareRequest(ws, -1, "127.0.0.1", "fuzz");
  char method[] = "GET";
  char path[64];
  snprintf(path, sizeof path, "%s", kRoutes[data[0] & 7]);
  char translated[] = "";
  EXTENSION_CONTROL_BLOCK ecb{};
  ecb.cbSize = sizeof ecb;
  ecb.ConnID = request;
  ecb.lpszMethod = method;
  ecb.lpszQueryString = query.data();
  ecb.lpszPathInfo = path;
  ecb.lpszPathTranslated = translated;
  ecb.WriteClient = Write;
  ecb.ServerSupportFunction = Support;
  const DWORD result = TnxKovaGenericProxyServer(&ecb);
  switch (result) {
    case HSE_STATUS_SUCCESS:
    case HSE_STATUS_RECONNECT:
    case HSE_STATUS_AUTHORIZATION:
      break;
    default:
      abort();
  }
  if ((ws->Port.load() & ~uint32_t(PORT_RESELECT)) != 2301u) abort();
  ws->Port = 2301;
  OSCriticalSection(CS_SERVER, "fuzz", __LINE__);
  ReleaseRequest(request);
  OSEndCriticalSection(CS_SERVER, "fuzz", __LINE__);
  return 0;
}
