// A small instance and request for the request-road tests: a WorkingSet in its own
// root, a request in a fresh group, a socket pair for the connection, and a receive
// seam that feeds the reader from memory in chosen pieces.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/line_reader.h"
#include "server/pool_strings.h"
#include "server/working_set.h"
#include "tests/support/test_env.h"
#include "tests/unit/server/request_callback.h"

namespace kovatest {

// The pieces the reader receives, in order; after the last one the peer closes.
inline std::vector<std::string> &FeedPieces() {
  static std::vector<std::string> pieces;
  return pieces;
}
inline size_t &FeedNext() {
  static size_t next = 0;
  return next;
}
inline int FeedReceive(int, SSL *, char *buffer, int size, int *error) {
  *error = 0;
  auto &pieces = FeedPieces();
  size_t &next = FeedNext();
  if (next >= pieces.size()) return 0;
  std::string &piece = pieces[next];
  const size_t n = piece.size() < static_cast<size_t>(size) ? piece.size() : static_cast<size_t>(size);
  memcpy(buffer, piece.data(), n);
  piece.erase(0, n);
  if (piece.empty()) ++next;
  return static_cast<int>(n);
}

class ReaderTest : public HermeticTest {
 protected:
  void SetUp() override {
    OSInitializeCriticalSections("test", __LINE__);
    ws_ = TnxKovaAllocateWorkingSet("test", __LINE__);
    ASSERT_NE(ws_, nullptr);
    ws_->Port = 49400;
    parameters_ = StartupParameters{};
    parameters_.Size = sizeof(StartupParameters);
    snprintf(parameters_.KOVAName, sizeof parameters_.KOVAName, "reader");
    snprintf(parameters_.WBEMDirectory, sizeof parameters_.WBEMDirectory, "%s", dir_.path().c_str());
    ws_->Parameters = &parameters_;
    ws_->Flags = 0x80;
    AllowEveryRequest();
    ASSERT_TRUE(RegisterCallbackExtension(ws_, dir_.path().c_str()));
    ws_->ClientCache = DuplicatePoolString(dir_.path().c_str(), &ws_->MemoryRoot, &ws_->MemoryGroup, "test", __LINE__);
    request_ = NewRequest();
    FeedPieces().clear();
    FeedNext() = 0;
    TnxKovaSetReceiveFunction(FeedReceive);
  }
  void TearDown() override {
    TnxKovaSetReceiveFunction(nullptr);
    TnxKovaServerHooks = kDefaultServerHooks;
    if (peer_ != -1) close(peer_);
    if (request_ != nullptr && request_->Socket != -1) close(request_->Socket);
    TnxKovaFreePools(ws_->MemoryRoot, "test", __LINE__);
  }
  HttpRequest *NewRequest() {
    PoolGroup group = kNewGroup;
    auto *r = static_cast<HttpRequest *>(
        TnxKovaCallocMemory(&ws_->MemoryRoot, &group, 1, sizeof(HttpRequest), "test", __LINE__));
    r->Size = sizeof(HttpRequest);
    r->MemoryGroup = group;
    r->WorkingSet = ws_;
    r->SpoolFile = -1;
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    r->Socket = pair[0];
    r->LogSocket = pair[0];
    // The data comes through the seam; a closed peer keeps the graceful close short.
    close(pair[1]);
    return r;
  }
  void Feed(std::vector<std::string> pieces) {
    FeedPieces() = std::move(pieces);
    FeedNext() = 0;
  }
  MemoryRoot *root() { return &ws_->MemoryRoot; }
  PoolGroup *group() { return &request_->MemoryGroup; }

  StartupParameters parameters_{};
  WorkingSet *ws_ = nullptr;
  HttpRequest *request_ = nullptr;
  int peer_ = -1;
};

}  // namespace kovatest
