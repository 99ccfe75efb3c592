// An instance with two host addresses (10.0.0.5 and 10.0.0.6) and their
// management-server lists, and requests that carry a method, headers and form data,
// for the settings form's tests. The steps the form calls out to are recorded.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pages/form_data.h"
#include "pages/management_servers.h"
#include "pages/settings_form.h"
#include "pages_fixture.h"
#include "server/header_table.h"

namespace kovatest {

// What the form asked of the rest of the server.
struct SettingsCalls {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<int> notified;  // address indexes, wait on
  int saves = 0;
  int schedulerStarts = 0;
  int loginsInProgress = 0;
  bool serverFreeAtEveryCall = true;
  bool namedFormHeldAtACall = false;
};
inline SettingsCalls g_calls;
inline HttpRequest *g_current = nullptr;

inline void NoteCall() {
  if (!ServerLockFree()) g_calls.serverFreeAtEveryCall = false;
  if (g_current != nullptr && g_current->HoldsNamedFormLock) g_calls.namedFormHeldAtACall = true;
}

// The option names a test treats as known.
inline bool KnownOption(const char *key) {
  for (const char *known : {"RequestLogging", "DiscoveryInterval", "AnonymousAccess"})
    if (strcasecmp(key, known) == 0) return true;
  return false;
}

class SettingsTest : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    g_calls = SettingsCalls{};
    inet_pton(AF_INET, "10.0.0.5", addresses_[0]);
    inet_pton(AF_INET, "10.0.0.6", addresses_[1]);
    addressList_[0] = addresses_[0];
    addressList_[1] = addresses_[1];
    addressList_[2] = nullptr;
    host_.h_name = const_cast<char *>("testhost");
    host_.h_aliases = aliases_;
    host_.h_addrtype = AF_INET;
    host_.h_length = 4;
    host_.h_addr_list = addressList_;
    ws_->HostEntity = &host_;
    ws_->AddressCount = 2;
    ws_->ManagementServers =
        TnxKovaCallocArray<ManagementServerEntry *>(&ws_->MemoryRoot, &ws_->MemoryGroup, 2, "test", __LINE__);
    ws_->DiscoverySockets =
        TnxKovaCallocArray<int32_t>(&ws_->MemoryRoot, &ws_->MemoryGroup, 2, "test", __LINE__);
    ws_->DiscoverySockets[0] = ws_->DiscoverySockets[1] = -1;
    snprintf(ws_->DeviceId, sizeof ws_->DeviceId, "%s", ws_->SystemName);

    TnxKovaMappingHooks.IsAdministrator = [](HttpRequest *r) {
      return strcmp(r->SessionGroup, "administrator") == 0;
    };
    TnxKovaServerHooks.IsKnownOptionKey = KnownOption;
    TnxKovaServerHooks.ConfigureUserOptions = [](WorkingSet *, const char *key, const char *value) {
      NoteCall();
      g_calls.options.emplace_back(key, value);
      return 1;
    };
    TnxKovaServerHooks.SaveIniFiles = [](WorkingSet *) {
      NoteCall();
      ++g_calls.saves;
    };
    TnxKovaServerHooks.StartScheduler = [](WorkingSet *) {
      NoteCall();
      ++g_calls.schedulerStarts;
      return 0;
    };
    TnxKovaServerHooks.BroadcastAndNotifyServer = [](WorkingSet *, int address, int wait) {
      NoteCall();
      if (wait) g_calls.notified.push_back(address);
    };
    TnxKovaServerHooks.SetLoginInProgress = [](HttpRequest *) {
      NoteCall();
      ++g_calls.loginsInProgress;
      return true;
    };
    g_current = request_;
  }
  void TearDown() override {
    ws_->HostEntity = nullptr;
    g_current = nullptr;
    PagesTest::TearDown();
  }

  // The request of a client at address with the method (GET or POST), its form text
  // (query or body), headers, and a session group ("" for none).
  HttpRequest *Prepare(const char *method, const std::string &form,
                       const std::vector<std::pair<const char *, const char *>> &headers = {},
                       const char *group = "administrator", const char *client = "10.0.0.9") {
    if (request_ != nullptr) EndRequest(request_);
    request_ = NewRequest();
    g_current = request_;
    request_->ClientAddress = inet_addr(client);
    snprintf(request_->SessionGroup, sizeof request_->SessionGroup, "%s", group);
    EXTENSION_CONTROL_BLOCK *control = request_->ControlBlock;
    const bool post = strcmp(method, "POST") == 0;
    request_->Method = post ? METHOD_POST : METHOD_GET;
    control->lpszMethod = const_cast<char *>(post ? "POST" : "GET");
    form_ = form;
    if (post) {
      control->lpszQueryString = const_cast<char *>("");
      control->lpbData = reinterpret_cast<unsigned char *>(form_.data());
      control->cbAvailable = control->cbTotalBytes = static_cast<DWORD>(form_.size());
    } else {
      control->lpszQueryString = form_.data();
    }
    for (const auto &[name, value] : headers)
      AddHeaderEntry(&ws_->MemoryRoot, &request_->MemoryGroup, &request_->Headers, name, value,
                     HEADER_APPEND);
    return request_;
  }

  // The request's own form text, as the page engine hands it over.
  int ApplyOwnForm(char *loginPage = nullptr) {
    return SetObjectWorkingSet(ecb(), GetFormData(ecb()), loginPage);
  }

  // The "server=" value of the first entry of address index's list with address:port.
  std::string StateOf(int index, const char *address, int port) {
    const uint32_t a = inet_addr(address);
    for (ManagementServerEntry *e = ws_->ManagementServers[index]; e != nullptr; e = e->Next)
      if (e->Address == a && e->Port == port) return ServerEntryValue(e->Registration);
    return "(none)";
  }
  int EntriesOf(int index) {
    int n = 0;
    for (ManagementServerEntry *e = ws_->ManagementServers[index]; e != nullptr; e = e->Next) ++n;
    return n;
  }

  hostent host_{};
  char *aliases_[1] = {nullptr};
  char addresses_[2][4] = {};
  char *addressList_[3] = {};
  std::string form_;
};

}  // namespace kovatest
