// The requests between the instances of a computer and the callbacks that read their
// answers. Every request goes to the instance's own address (HostNetIp) through the
// client hook, with the connect and wait limits of this file, and none is sent while a
// numbered lock other than CS_LISTENER is held.
#include "server/instance_requests.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/foundation.h"
#include "server/extension_registry.h"
#include "server/listener.h"
#include "server/pool_strings.h"
#include "server/port_choice.h"
#include "server/server_hooks.h"
#include "server/working_set.h"

namespace {

constexpr const char kLabel[] = "server";
constexpr int kStateCreated = 0;
constexpr int kStateComplete = 13;

// The word is the object pointer that the caller handed to Get, so its type must match this cast.
// A request without a word must use a callback that never calls this.
std::atomic<int32_t> *Word(HttpClient *client) {
  return static_cast<std::atomic<int32_t> *>(TnxKovaServerHooks.ClientUserObject(client));
}

int IgnoreAnswer(HttpClient *) { return 1; }

// "http://a.b.c.d:port" of the instance's own address.
std::string Origin(const WorkingSet *ws, int port) {
  const auto *ip = reinterpret_cast<const uint8_t *>(&ws->HostNetIp);
  char text[64];
  snprintf(text, sizeof text, "http://%d.%d.%d.%d:%d", ip[0], ip[1], ip[2], ip[3], port);
  return text;
}

// Callers here drop the returned int. An outcome reaches them only through the word that the
// callback fills, and some read that word right after this returns.
int Get(WorkingSet *ws, const std::string &url, int (*callback)(HttpClient *), void *object) {
  if (DebugCategory(DEBUG_PORT)) DebugOutput("%s: %s\n", "InstanceRequest", url.c_str());
  return TnxKovaServerHooks.ClientGetUrl(ws, url.c_str(), kInstanceConnectMs, kInstanceWaitMs, callback, object);
}

}  // namespace

int VerifyCallback(HttpClient *client) {
  std::atomic<int32_t> *word = Word(client);
  // In any other state the word keeps its value, so a request that never completes leaves what the
  // caller put there.
  if (word != nullptr && TnxKovaServerHooks.ClientState(client) == kStateComplete)
    word->store(TnxKovaServerHooks.ClientStatus(client) == 200 ? 5 : 0);
  return 1;
}

int UrlResultCallback(HttpClient *client) {
  std::atomic<int32_t> *word = Word(client);
  if (word == nullptr) return 1;
  const int state = TnxKovaServerHooks.ClientState(client);
  // Clearing the word at the start means that a later failure, or a completed answer such as 404,
  // leaves 0 and not a 1 from before.
  if (state == kStateCreated) word->store(0);
  if (state == kStateComplete && TnxKovaServerHooks.ClientStatus(client) == 200) word->store(1);
  return 1;
}

int VerifyProxyExtension(WorkingSet *ws, int port, const char *name) {
  if (port == 0) port = WorkingSetPort(ws);
  if (name == nullptr) name = ws->Parameters->KOVAName;
  if (port == 0 || TnxKovaIsPortBound(port, ws) == 0) return 0;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  // Without this reset, a 5 left by an earlier verification would pass as the answer when the new
  // request never completes.
  ws->VerifyResult = 0;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  char *query = nullptr;
  AppendQueryValue(&query, name, &ws->MemoryRoot, &ws->MemoryGroup, kLabel, __LINE__);
  const std::string url = Origin(ws, port) + "/Proxy/Verify?Name=" + (query ? query : "");
  // The URL string holds its own copy, so the pool text can go before the request is sent.
  if (query) TnxKovaFreeMemory(query, kLabel, __LINE__);
  Get(ws, url, VerifyCallback, &ws->VerifyResult);
  return ws->VerifyResult.load() == 5 ? 5 : 0;
}

bool RequestMainPortReconnect(WorkingSet *ws) {
  char version[64];
  snprintf(version, sizeof version, "/Proxy/Reconnect?Version=%d.%d.%d.%d", ws->MajorVersion, ws->MinorVersion,
           ws->BuildVersion, ws->FinalRelease);
  std::atomic<int32_t> answered{1};
  Get(ws, Origin(ws, ws->WBEMPort) + version, UrlResultCallback, &answered);
  return answered.load() == 1;
}

void RegisterWithProxy(WorkingSet *ws) {
  if ((ws->Parameters->Flags & StartupStandalone) || !(ws->Flags.load() & WS_REGISTRATION_WANTED)) return;
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  // The bit is cleared before sending, so a failed registration is not repeated until the bit is
  // set again.
  ws->Flags &= ~static_cast<uint32_t>(WS_REGISTRATION_WANTED);
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  Get(ws, Origin(ws, ws->WBEMPort) + "/Proxy/Registration", UrlResultCallback, &ws->Registered);
}

void BringBackAnyOrphans(WorkingSet *ws) {
  const int low = ws->AgentPortLow, high = ws->AgentPortHigh;
  // An empty or reversed range ends here; a negative difference would otherwise turn into a huge
  // vector size.
  if (high <= low) return;
  // One flag per port of the half-open range: with low 5000 and high 5003, index 2 is port 5002,
  // and 5003 is not scanned.
  std::vector<bool> named(size_t(high - low), false);
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (const KOVAIsapiReference *r = ws->Extensions; r; r = r->Next) {
    const int port = TnxKovaHostInetPortNumber(r->HostInetPort);
    // The range test keeps the index inside the vector, as an extension may name a port outside
    // the agent range.
    if (port >= low && port < high) named[size_t(port - low)] = true;
  }
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  for (int port = low; port < high; ++port) {
    if (named[size_t(port - low)] || TnxKovaIsPortBound(port, ws) == 0) continue;
    const std::string url = Origin(ws, port) + "/Proxy/Reconnect";
    if (DebugCategory(DEBUG_SSL_SERVER))
      DebugOutput("BringBackAnyOrphans() doing a reconnect to orphan %s\n", url.c_str());
    Get(ws, url, IgnoreAnswer, nullptr);
  }
}
