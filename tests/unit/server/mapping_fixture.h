// A request record on one end of a socket pair, built by hand so that the mapping,
// the access decision, plain files and the support codes can be driven one call at a
// time; the bytes the server wrote are read back from the other end.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/foundation.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/mapping_hooks.h"
#include "server/pool_strings.h"
#include "server/request_reader.h"
#include "server/server_hooks.h"
#include "server/support_function.h"
#include "server/working_set.h"
#include "test_env.h"
#include "request_harness.h"

namespace kovatest {

class MappingTest : public HermeticTest {
 protected:
  void SetUp() override {
    OSInitializeCriticalSections("test", __LINE__);
    TnxKovaServerHooks = kDefaultServerHooks;
    TnxKovaMappingHooks = kDefaultMappingHooks;
    ws_ = TnxKovaAllocateWorkingSet("test", __LINE__);
    ASSERT_NE(ws_, nullptr);
    ws_->ClientCache = Pool((dir_ / "cache").c_str());
    ws_->RequestLog = Pool((dir_ / "log").c_str());
    ::mkdir(ws_->ClientCache, 0700);
    ::mkdir(ws_->RequestLog, 0700);
    snprintf(ws_->HostName, sizeof ws_->HostName, "server.example");
    parameters_ = StartupParameters{};
    parameters_.Size = sizeof(StartupParameters);
    snprintf(parameters_.WBEMDirectory, sizeof parameters_.WBEMDirectory, "%s", dir_.path().c_str());
    ws_->Parameters = &parameters_;
  }
  void TearDown() override {
    for (HttpRequest *request : requests_) Release(request);
    TnxKovaServerHooks = kDefaultServerHooks;
    TnxKovaMappingHooks = kDefaultMappingHooks;
  }

  char *Pool(const char *text) { return DuplicatePoolString(text, &ws_->MemoryRoot, &ws_->MemoryGroup, "test", __LINE__); }

  // A GET request for uri from address over a fresh socket pair.
  HttpRequest *NewRequest(const char *uri = "/", const char *address = "127.0.0.1", int method = METHOD_GET) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    HttpRequest *request = kovatest::NewBareRequest(ws_, pair[0], address, "test");
    request->Method = method;
    request->MajorVersion = 1;
    request->MinorVersion = 0;
    request->StatusCode = 200;
    request->FullUri = DuplicatePoolString(uri, &ws_->MemoryRoot, &request->MemoryGroup, "test", __LINE__);
    request->ServerVariables = NewServerVariableTable(request);
    auto *ecb = static_cast<EXTENSION_CONTROL_BLOCK *>(
        TnxKovaCallocMemory(&ws_->MemoryRoot, &request->MemoryGroup, 1, sizeof(EXTENSION_CONTROL_BLOCK), "test", __LINE__));
    ecb->cbSize = sizeof *ecb;
    ecb->ConnID = request;
    ecb->ServerSupportFunction = ServerSupportFunction;
    request->ControlBlock = ecb;
    peers_[request] = pair[1];
    requests_.push_back(request);
    return request;
  }

  // Sets a request field that holds a pool string of the request's group.
  void Set(HttpRequest *request, char **field, const char *text) {
    SetPoolString(field, text, &ws_->MemoryRoot, &request->MemoryGroup, "test", __LINE__);
  }

  void AddHeader(HttpRequest *request, const char *line) {
    TnxKovaAddHeaderToTable(0, &ws_->MemoryRoot, &request->MemoryGroup, &request->Headers, nullptr, line);
    TnxKovaPutServerVariable(request, "ALL_HTTP", "HTTP_", line, 0);
  }

  // Everything the server wrote so far; the server's end is shut for writing.
  std::string Sent(HttpRequest *request) {
    if (request->Socket >= 0) ::shutdown(request->Socket, SHUT_WR);
    std::string answer;
    char piece[65536];
    for (;;) {
      ssize_t n = ::recv(peers_[request], piece, sizeof piece, 0);
      if (n <= 0) break;
      answer.append(piece, static_cast<size_t>(n));
    }
    return answer;
  }

  int Peer(HttpRequest *request) { return peers_[request]; }

  KOVAIsapiReference *Extension(const char *name, const std::string &urlBase, DWORD flags = 0) {
    auto *record = static_cast<KOVAIsapiReference *>(
        TnxKovaCallocMemory(&ws_->MemoryRoot, &ws_->MemoryGroup, 1, sizeof(KOVAIsapiReference), "test", __LINE__));
    TnxKovaInitIsapiReference(record);
    snprintf(record->Name, sizeof record->Name, "%s", name);
    snprintf(record->UrlBase, sizeof record->UrlBase, "%s", urlBase.c_str());
    record->Flags = flags;
    return record;
  }

  // What the dispatcher's clean-up does for a request that sent a named form.
  void Release(HttpRequest *request) {
    if (request->HoldsNamedFormLock) {
      request->HoldsNamedFormLock = 0;
      OSEndCriticalSection(CS_NAMEDFORM, "test", __LINE__);
    }
    if (request->Socket >= 0) ::close(request->Socket);
    ::close(peers_[request]);
    TnxKovaClearPool(ws_->MemoryRoot, request->MemoryGroup, "test", __LINE__);
  }

  WorkingSet *ws_ = nullptr;
  StartupParameters parameters_;
  std::vector<HttpRequest *> requests_;
  std::map<HttpRequest *, int> peers_;
};

inline std::string StatusLineOf(const std::string &answer) { return answer.substr(0, answer.find("\r\n")); }

inline std::string BodyOf(const std::string &answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

}  // namespace kovatest
