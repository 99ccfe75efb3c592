// A server instance without listeners and one request record of it, for the page
// engine's module tests: the configuration base, the cache and an extension record
// live in the test's own directory.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/foundation.h"
#include "pages/pages.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/server_hooks.h"
#include "server/mapping_hooks.h"
#include "server/working_set.h"
#include "request_harness.h"
#include "test_env.h"

namespace kovatest {

// What the tag handlers printed through CapturePrint, since the test last cleared it.
inline std::string g_printed;
// A print function for tag handlers: the formatted text, whatever its length, is
// appended to g_printed.
inline int CapturePrint(EXTENSION_CONTROL_BLOCK *, const char *format, ...) {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  const int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    std::string text(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, again);
    text.resize(static_cast<size_t>(n));
    g_printed += text;
  }
  va_end(again);
  return n;
}

// True when another thread can take CS_SERVER within two seconds.
inline bool ServerLockFree() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> taken = done->get_future();
  std::thread([done] {
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    done->set_value();
  }).detach();
  return taken.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
}

// A test's request ended as the dispatcher ends one: its temporary and managed files,
// its socket and the test's end of it (peer, unless -1), then the record released.
inline void EndTestRequest(HttpRequest *request, int peer) {
  TnxKovaServerHooks.DeleteTempFiles(request);
  OSCriticalSection(CS_FORM, "test", __LINE__);
  TnxKovaServerHooks.CloseManagedFiles(request);
  OSEndCriticalSection(CS_FORM, "test", __LINE__);
  if (request->Socket >= 0) ::close(request->Socket);
  request->Socket = -1;
  if (peer >= 0) ::close(peer);
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  ReleaseRequest(request);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
}

class PagesTest : public HermeticTest {
 protected:
  void SetUp() override {
    OSInitializeCriticalSections("test", __LINE__);
    TnxKovaServerHooks = kDefaultServerHooks;
    TnxKovaMappingHooks = kDefaultMappingHooks;
    InstallPageHooks();
    ws_ = TnxKovaAllocateWorkingSet("test", __LINE__);
    ASSERT_NE(ws_, nullptr);
    base_ = dir_.path();
    ws_->ClientCache = DuplicatePoolString((base_ + "/cache").c_str(), &ws_->MemoryRoot, &ws_->MemoryGroup, "test", __LINE__);
    ::mkdir(ws_->ClientCache, 0700);
    ::mkdir((base_ + "/homepage").c_str(), 0700);
    parameters_ = StartupParameters{};
    parameters_.Size = sizeof(StartupParameters);
    snprintf(parameters_.WBEMDirectory, sizeof parameters_.WBEMDirectory, "%s", base_.c_str());
    ws_->Parameters = &parameters_;
    ws_->Port = 2301;
    snprintf(ws_->SystemName, sizeof ws_->SystemName, "testhost");
    TnxKovaInitIsapiReference(&extension_);
    snprintf(extension_.Name, sizeof extension_.Name, "/");
    extensionBase_ = base_ + "/ext";
    ::mkdir(extensionBase_.c_str(), 0700);
    snprintf(extension_.UrlBase, sizeof extension_.UrlBase, "%s", extensionBase_.c_str());
    snprintf(extension_.HostInetPort, sizeof extension_.HostInetPort, "2301");
    request_ = NewRequest();
  }
  void TearDown() override {
    if (request_ != nullptr) EndRequest(request_);
    TnxKovaServerHooks = kDefaultServerHooks;
    TnxKovaMappingHooks = kDefaultMappingHooks;
  }

  // A request on one end of a socket pair (the other end is kept to read what is sent).
  HttpRequest *NewRequest() {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    HttpRequest *request = NewBareRequest(ws_, pair[0], "127.0.0.1", "test");
    peer_ = pair[1];
    request->MajorVersion = 1;
    request->StatusCode = 200;
    request->Extension = &extension_;
    request->Thread = 7;
    EXTENSION_CONTROL_BLOCK *ecb = static_cast<EXTENSION_CONTROL_BLOCK *>(
        TnxKovaCallocMemory(&ws_->MemoryRoot, &request->MemoryGroup, 1, sizeof(EXTENSION_CONTROL_BLOCK), "test", __LINE__));
    ecb->cbSize = sizeof *ecb;
    ecb->ConnID = request;
    ecb->ServerSupportFunction = TnxKovaServerHooks.ServerSupportFunction;
    ecb->lpszMethod = const_cast<char *>("GET");
    ecb->lpszQueryString = const_cast<char *>("");
    request->ControlBlock = ecb;
    return request;
  }

  // The request's clean-up as the dispatcher does it, then the record released.
  void EndRequest(HttpRequest *request) {
    EndTestRequest(request, peer_);
    peer_ = -1;
    if (request == request_) request_ = nullptr;
  }

  EXTENSION_CONTROL_BLOCK *ecb() { return request_->ControlBlock; }

  WorkingSet *ws_ = nullptr;
  HttpRequest *request_ = nullptr;
  StartupParameters parameters_{};
  KOVAIsapiReference extension_{};
  std::string base_;
  std::string extensionBase_;
  int peer_ = -1;
};

}  // namespace kovatest
