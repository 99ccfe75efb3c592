// Fuzz target: any form text through the settings form on a scratch instance with two
// host addresses. Besides the sanitizers' findings, each of these is a finding: the
// text changed by the call; a setting changed by a request that is not an
// administrator's same-origin POST; the request's own form applied twice; a stored
// host name or "server=" value outside its bounds; a list past 256 entries.
//   byte 0: bit 0 administrator, bit 1 POST (else GET), bit 2 a foreign Origin,
//           bit 3 the request's own form data (else a text of its own)
//   the rest: the form text.
#include "pages/settings_form.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "pages/form_data.h"
#include "pages/management_servers.h"
#include "server/extension_registry.h"
#include "server/header_table.h"
#include "server/http_request.h"
#include "server/mapping_hooks.h"
#include "server/pool_strings.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "tests/support/request_harness.h"

namespace {

// These counters run on through the whole process; the target compares them before and after a
// call instead of resetting them.
int g_options = 0;
int g_saves = 0;
bool g_administrator = false;

// The host entry points into the arrays of this same object, so an Instance must not be copied or
// moved once it is filled in.
struct Instance {
  WorkingSet *ws = nullptr;
  StartupParameters parameters{};
  KOVAIsapiReference extension{};
  hostent host{};
  char addresses[2][4] = {};
  char *addressList[3] = {};
  char *aliases[1] = {nullptr};
};

Instance &TheInstance() {
  static Instance *instance = [] {
    auto *in = new Instance;
    char dir[] = "/tmp/kova-fuzz-settings-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    OSInitializeCriticalSections("fuzz", __LINE__);
    TnxKovaServerHooks = kDefaultServerHooks;
    // The hook reads the global at the time of the call, so each input chooses its own rights
    // although the hook is installed once.
    TnxKovaMappingHooks.IsAdministrator = [](HttpRequest *) { return g_administrator; };
    // Two option keys are known, compared without regard to case.
    TnxKovaServerHooks.IsKnownOptionKey = [](const char *key) {
      return strcasecmp(key, "RequestLogging") == 0 || strcasecmp(key, "DeviceId") == 0;
    };
    // Counts the call and returns the new count, so the result is always above 0 and a change of
    // g_options shows that an option was applied.
    TnxKovaServerHooks.ConfigureUserOptions = [](WorkingSet *, const char *, const char *) {
      return ++g_options;
    };
    TnxKovaServerHooks.SaveIniFiles = [](WorkingSet *) { ++g_saves; };
    TnxKovaServerHooks.StartScheduler = [](WorkingSet *) { return 0; };
    TnxKovaServerHooks.BroadcastAndNotifyServer = [](WorkingSet *, int, int) {};
    TnxKovaServerHooks.SetLoginInProgress = [](HttpRequest *) { return true; };
    in->ws = TnxKovaAllocateWorkingSet("fuzz", __LINE__);
    if (in->ws == nullptr) abort();
    WorkingSet *ws = in->ws;
    in->parameters.Size = sizeof(StartupParameters);
    snprintf(in->parameters.WBEMDirectory, sizeof in->parameters.WBEMDirectory, "%s", dir);
    snprintf(in->parameters.KOVAName, sizeof in->parameters.KOVAName, "fuzz");
    ws->Parameters = &in->parameters;
    ws->Port = 2301;
    snprintf(ws->SystemName, sizeof ws->SystemName, "fuzzhost");
    // inet_pton writes the four bytes in network order, the form a hostent holds. The third
    // pointer of addressList stays null and ends the list.
    inet_pton(AF_INET, "10.0.0.5", in->addresses[0]);
    inet_pton(AF_INET, "10.0.0.6", in->addresses[1]);
    in->addressList[0] = in->addresses[0];
    in->addressList[1] = in->addresses[1];
    in->host.h_name = const_cast<char *>("fuzzhost");
    in->host.h_aliases = in->aliases;
    in->host.h_addrtype = AF_INET;
    in->host.h_length = 4;
    in->host.h_addr_list = in->addressList;
    ws->HostEntity = &in->host;
    // The count must match the length of the two arrays allocated below, because CheckLists
    // indexes ManagementServers up to it.
    ws->AddressCount = 2;
    ws->ManagementServers =
        TnxKovaCallocArray<ManagementServerEntry *>(&ws->MemoryRoot, &ws->MemoryGroup, 2, "fuzz", __LINE__);
    ws->DiscoverySockets =
        TnxKovaCallocArray<int32_t>(&ws->MemoryRoot, &ws->MemoryGroup, 2, "fuzz", __LINE__);
    TnxKovaInitIsapiReference(&in->extension);
    in->extension.Name[0] = '/';
    snprintf(in->extension.UrlBase, sizeof in->extension.UrlBase, "%s/ext", dir);
    return in;
  }();
  return *instance;
}

void Finding(const char *what) {
  fprintf(stderr, "settings form: %s\n", what);
  abort();
}

// The registration values a server may carry: one a registration sets, or one that
// passed the value rule.
void CheckLists(WorkingSet *ws) {
  for (int a = 0; a < ws->AddressCount; ++a) {
    int count = 0;
    for (const ManagementServerEntry *e = ws->ManagementServers[a]; e != nullptr; e = e->Next, ++count) {
      // The length is bounded by the field, so a name that fills it without a NUL is reported
      // instead of being read past its end.
      const size_t length = strnlen(e->Name, sizeof e->Name);
      if (length >= sizeof e->Name) Finding("a host name without its NUL");
      for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(e->Name[i]) <= 0x20 || static_cast<unsigned char>(e->Name[i]) >= 0x7F)
          Finding("a host name with a blank or control byte");
      // "pending" is accepted by itself; other values must pass IsRegistrationValue.
      const std::string state = ServerEntryValue(e->Registration);
      if (state != "pending" && !IsRegistrationValue(state.c_str())) Finding("a bad server= value");
    }
    // The bound holds for each address separately, not for both lists together.
    if (count > kManagementServersPerAddress) Finding("a list past its bound");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Instance &in = TheInstance();
  WorkingSet *ws = in.ws;
  g_administrator = (data[0] & 0x1) != 0;
  const bool post = (data[0] & 0x2) != 0;
  const bool foreign = (data[0] & 0x4) != 0;
  const bool own = (data[0] & 0x8) != 0;
  std::string form(reinterpret_cast<const char *>(data) + 1, size - 1);
  // Cuts the form at its first NUL, so its size agrees with what the C string readers see: "a=1",
  // a NUL and "b" become the three characters "a=1".
  form.resize(strnlen(form.c_str(), form.size()));

  HttpRequest *request = kovatest::NewBareRequest(ws, -1, "10.0.0.9", "fuzz");
  request->Extension = &in.extension;
  request->Method = post ? METHOD_POST : METHOD_GET;
  AddHeaderEntry(&ws->MemoryRoot, &request->MemoryGroup, &request->Headers, "Host", "h:2381", HEADER_APPEND);
  // The Origin matches the Host header "h:2381" in the same-origin case; the foreign one differs
  // in the host name alone and keeps the port.
  AddHeaderEntry(&ws->MemoryRoot, &request->MemoryGroup, &request->Headers, "Origin",
                 foreign ? "https://evil:2381" : "https://h:2381", HEADER_APPEND);
  EXTENSION_CONTROL_BLOCK ecb{};
  ecb.cbSize = sizeof ecb;
  ecb.ConnID = request;
  // The control block points into this copy, which must outlive both calls below. The form itself
  // stays apart, so it can serve as a text that is not the request's own.
  std::string body = form;
  ecb.lpszMethod = const_cast<char *>(post ? "POST" : "GET");
  ecb.lpszQueryString = const_cast<char *>(post ? "" : body.c_str());
  ecb.lpbData = reinterpret_cast<unsigned char *>(body.data());
  // A POST carries the form as its body and a GET as its query string; the other place is left
  // empty.
  ecb.cbAvailable = static_cast<DWORD>(post ? body.size() : 0);
  request->ControlBlock = &ecb;

  // The three conditions must hold together. The check after the call goes one way only: without
  // the right nothing may change, but a permitted request need not change anything.
  const bool mayChange = g_administrator && post && !foreign;
  const uint32_t flags = ws->Flags.load();
  const int options = g_options;
  // Puts the device id back to the system name before each input, so that a value from an earlier
  // one does not affect this run.
  snprintf(ws->DeviceId, sizeof ws->DeviceId, "%s", ws->SystemName);

  // With bit 3 the text is the very pointer GetFormData returns for this request; otherwise it is
  // a separate string with the same content.
  const char *text = own ? GetFormData(&ecb) : form.c_str();
  // The text may be null, so the copy falls back to an empty string and the comparison after the
  // call is skipped.
  const std::string before = text != nullptr ? text : "";
  char page[260];
  const int result = SetObjectWorkingSet(&ecb, text, page);
  if (text != nullptr && before != text) Finding("the form text changed");
  if (result != 1 && result != HSE_STATUS_AUTHORIZATION) Finding("an answer other than 1 or 1015");
  if (!mayChange && (g_options != options || ws->Flags.load() != flags))
    Finding("a setting changed without the right");

  // Repeats the call with the request's own form. The second call must give the same result and
  // the same redirect query, and must leave both counters as they were. The query is copied first
  // because the second call may set the pointer anew.
  if (own) {
    const std::string query = request->RedirectQueryString != nullptr ? request->RedirectQueryString : "";
    const int saves = g_saves, applied = g_options;
    if (SetObjectWorkingSet(&ecb, text, page) != result) Finding("a second call answered otherwise");
    const std::string again = request->RedirectQueryString != nullptr ? request->RedirectQueryString : "";
    if (again != query || g_saves != saves || g_options != applied) Finding("applied twice");
  }
  // The server lists are not emptied between inputs, so entries can add up over the run and the
  // bound is tested on lists that many inputs have built.
  CheckLists(ws);
  // Clears the flags so that the next input does not start with those this form set.
  ws->Flags = 0;
  // Frees the request's group alone; the server and socket arrays belong to the working set's
  // group and must last for the next input.
  TnxKovaClearPool(ws->MemoryRoot, request->MemoryGroup, "fuzz", __LINE__);
  return 0;
}
