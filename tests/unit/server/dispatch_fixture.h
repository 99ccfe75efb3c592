// A server instance without listeners for the request road's tests: requests are
// written into one end of a socket pair, read and dispatched on the other by the real
// reader, and the bytes of the answer are read back.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/foundation.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/request_reader.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "request_harness.h"
#include "test_env.h"

namespace kovatest {

class DispatchTest : public HermeticTest {
 protected:
  void SetUp() override {
    OSInitializeCriticalSections("test", __LINE__);
    ResetHooks();
    ws_ = TnxKovaAllocateWorkingSet("test", __LINE__);
    ASSERT_NE(ws_, nullptr);
    ws_->ClientCache = DuplicatePoolString((dir_ / "cache").c_str(), &ws_->MemoryRoot, &ws_->MemoryGroup, "test", __LINE__);
    ws_->RequestLog = DuplicatePoolString((dir_ / "log").c_str(), &ws_->MemoryRoot, &ws_->MemoryGroup, "test", __LINE__);
    ::mkdir(ws_->ClientCache, 0700);
    ::mkdir(ws_->RequestLog, 0700);
    parameters_ = StartupParameters{};
    parameters_.Size = sizeof(StartupParameters);
    snprintf(parameters_.KOVAName, sizeof parameters_.KOVAName, "dispatch");
    snprintf(parameters_.WBEMDirectory, sizeof parameters_.WBEMDirectory, "%s", dir_.path().c_str());
    ws_->Parameters = &parameters_;
    ws_->Flags = 0x80;  // UrlSynchronization off, as after a reset of the options
  }
  // The defaults, except that every request may go on: the access decision has tests
  // of its own.
  static void ResetHooks() {
    TnxKovaServerHooks = kDefaultServerHooks;
    TnxKovaServerHooks.RestrictAccess = [](HttpRequest *, int *) { return true; };
  }
  void TearDown() override { TnxKovaServerHooks = kDefaultServerHooks; }

  // Registers an extension; returns its record.
  KOVAIsapiReference *Register(const char *name, DWORD flags, PFN_HTTPEXTENSIONPROC proc, const char *urlBase = nullptr) {
    KOVAIsapiReference record;
    TnxKovaInitIsapiReference(&record);
    snprintf(record.Name, sizeof record.Name, "%s", name);
    snprintf(record.UrlBase, sizeof record.UrlBase, "%s", urlBase ? urlBase : dir_.path().c_str());
    record.Flags = flags;
    record.HttpExtensionProc = proc;
    KOVAIsapiReference *registered = nullptr;
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    TnxKovaRegisterIsapiReference(ws_, &record, &registered);
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    return registered;
  }

  // A request record on socket fd, as the listener makes one.
  HttpRequest *NewRequest(int fd) { return kovatest::NewSocketRequest(ws_, fd, "test"); }

  void Release(HttpRequest *request) { kovatest::ReleaseSocketRequest(request, "test"); }

  // Sends text, runs the reader and dispatcher on the other end, returns every byte
  // the server wrote until it closed (or, for a kept connection, what it wrote).
  std::string Exchange(const std::string &text, int *result = nullptr, bool *kept = nullptr) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    HttpRequest *request = NewRequest(pair[0]);
    std::string answer;
    std::thread peer([&] {
      size_t done = 0;
      while (done < text.size()) {
        ssize_t n = ::send(pair[1], text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::shutdown(pair[1], SHUT_WR);
      char piece[65536];
      for (;;) {
        ssize_t n = ::recv(pair[1], piece, sizeof piece, 0);
        if (n <= 0) break;
        answer.append(piece, static_cast<size_t>(n));
      }
    });
    int r = TnxKovaParseHttp(request, &request->DataInBuffer, &request->DataInSize, &request->BytesReceived,
                             &request->BytesConsumed);
    if (result) *result = r;
    if (kept) *kept = request->Socket >= 0 && request->KeepAlive;
    if (request->Socket >= 0) {
      ::shutdown(request->Socket, SHUT_RDWR);
    }
    peer.join();
    ::close(pair[1]);
    Release(request);
    return answer;
  }

  // The holds that running requests have on the instance's records; 0 once every
  // request has ended.
  int TotalHolds() {
    int holds = 0;
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    for (KOVAIsapiReference *r = ws_->Extensions; r != nullptr; r = r->Next) holds += r->Holds;
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    return holds;
  }

  // Whether another thread can take the named-form lock. A lock that a request kept is
  // reported and then freed (any thread may leave it), so the test goes on.
  static bool NamedFormLockIsFree() {
    std::atomic<bool> taken{false};
    std::thread taker([&] {
      OSCriticalSection(CS_NAMEDFORM, "test", __LINE__);
      taken = true;
      OSEndCriticalSection(CS_NAMEDFORM, "test", __LINE__);
    });
    for (int i = 0; i < 500 && !taken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool free = taken.load();
    if (!free) OSEndCriticalSection(CS_NAMEDFORM, "test", __LINE__);
    taker.join();
    return free;
  }

  WorkingSet *ws_ = nullptr;
  StartupParameters parameters_;
};

inline int CountOf(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

inline std::string StatusLineOf(const std::string &answer) { return answer.substr(0, answer.find("\r\n")); }

inline std::string BodyOf(const std::string &answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

}  // namespace kovatest
