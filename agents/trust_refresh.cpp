// The refresh of the client TLS context: "clientca.pem" from the trust list, the
// context from that file, and on the main port one "/proxy/resetclientcas" to each other
// instance's extension port.
#include "agents/trust_refresh.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/foundation.h"
#include "security/trust_list.h"
#include "server/extension_registry.h"
#include "server/listener.h"
#include "server/working_set.h"
#include "services/client_settings.h"
#include "tnxkova/client.h"

namespace {

constexpr const char *kLabel = "trust";
// A leaf: nothing is entered while it is held but the file and context steps.
std::mutex g_refreshMutex;

// Under CS_SERVER the ports are copied; the notices go out after it is left, since no
// client request may run under a numbered lock but CS_LISTENER.
std::vector<std::string> OtherInstancePorts(WorkingSet *ws) {
  std::vector<std::string> ports;
  char own[16];
  snprintf(own, sizeof own, "%d", ws->WBEMPort);
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (const KOVAIsapiReference *e = ws->Extensions; e != nullptr; e = e->Next) {
    const std::string name(e->Name, strnlen(e->Name, sizeof e->Name));
    const std::string port(e->HostInetPort, strnlen(e->HostInetPort, sizeof e->HostInetPort));
    if (name == "/" || port.empty() || port == own) continue;
    bool digits = true;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (digits) ports.push_back(port);
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  return ports;
}

}  // namespace

void InitializeClientSSLContext(WorkingSet *ws) {
  if (ws == nullptr) return;
  const bool main = IsMainPort(ws);
  int written = 0;
  {
    std::lock_guard<std::mutex> lock(g_refreshMutex);
    char path[512];
    written = BuildCAFile(ws, path, sizeof path);
    TnxKovaLoadClientSslContext(ws);
  }
  if (!main || !written) return;
  for (const std::string &port : OtherInstancePorts(ws)) {
    const std::string url = "http://127.0.0.1:" + port.substr(0, 8) + "/proxy/resetclientcas";
    if (DebugCategory(DEBUG_SSL_CLIENT))
      DebugOutput("InitializeClientSSLContext: notifying relocated KOVA %s using url %s\n", port.c_str(), url.c_str());
    KOVAClientGetUrl(ws, url.c_str(), nullptr, nullptr);
  }
}
