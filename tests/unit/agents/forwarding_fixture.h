// A forwarding instance for the forwarder's tests: a WorkingSet with a users table, a
// browser request with its headers, session and control block as the request road
// leaves them, a raw loopback peer that records the forwarded bytes and answers with
// a script, and what the relay wrote to the browser.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../services/client_fixture.h"
#include "agents/forwarding.h"
#include "foundation/foundation.h"
#include "loopback.h"
#include "request_harness.h"
#include "security/acl_file.h"
#include "security/sessions.h"
#include "security/token_codec.h"
#include "security/user_table.h"
#include "server/header_table.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/url_text.h"
#include "server/working_set.h"

namespace kovatest {

// The users of the tests, with their stored hashes.
inline std::string StoredHash(const char *user) {
  char hash[kAclHashBytes];
  AclPasswordHash(user, "secret", hash);
  return hash;
}

inline void InstallUsers(WorkingSet *ws, const std::vector<const char *> &names) {
  AclFileView view;
  view.Result = ACL_READ_OK;
  for (const char *name : names) {
    AclRecord record;
    snprintf(record.UserName, sizeof record.UserName, "%s", name);
    snprintf(record.GroupName, sizeof record.GroupName, "%s", "administrator");
    snprintf(record.PasswordHash, sizeof record.PasswordHash, "%s", StoredHash(name).c_str());
    AclRecordHash(record, record.RecordHash);
    view.Records.push_back(record);
  }
  InstallUserTable(ws, &view);
}

// A browser's "Tarnex-KOVD" value as the server issues it (0001).
inline std::string BrowserToken(uint32_t user, uint32_t sequence) {
  return TokenFields(0x12345678, user, sequence, 1) + std::string(32, 'D');
}

// A peer connection script: the request head and body, any bytes that follow within a
// short wait, then the scripted answer.
inline Peer::Script RecordAndAnswer(Peer *&self, std::string answer) {
  return [&self, answer](PeerConnection &c) {
    std::string request = c.ReadRequest();
    request += c.ReadAll(300);
    if (self != nullptr) self->Record(request);
    c.Send(answer);
  };
}

// One browser request of the forwarding instance.
class BrowserRequest {
 public:
  BrowserRequest(WorkingSet *ws, const char *requestLine) : ws_(ws) {
    request_ = NewBareRequest(ws, -1, "127.0.0.1", "test");
    request_->RequestLine = Copy(requestLine);
    request_->Method = AsciiStartsWithNoCase(requestLine, "POST ")      ? METHOD_POST
                       : AsciiStartsWithNoCase(requestLine, "OPTIONS ") ? METHOD_OPTIONS
                                                                         : METHOD_GET;
    ecb_.cbSize = sizeof ecb_;
    ecb_.ConnID = request_;
    ecb_.WriteClient = Record;
    request_->ControlBlock = &ecb_;
    std::lock_guard<std::mutex> lock(Mutex());
    Owners()[request_] = this;
  }
  ~BrowserRequest() {
    {
      std::lock_guard<std::mutex> lock(Mutex());
      Owners().erase(request_);
    }
    TnxKovaClearPool(ws_->MemoryRoot, request_->MemoryGroup, "test", __LINE__);
  }
  BrowserRequest(const BrowserRequest &) = delete;
  BrowserRequest &operator=(const BrowserRequest &) = delete;

  // A header line as the reader keeps it (split at its colon, the blank kept).
  void Header(const char *line) {
    TnxKovaAddHeaderToTable(0, &ws_->MemoryRoot, &request_->MemoryGroup, &request_->Headers, nullptr, line);
  }
  void Session(HttpSession *session) { request_->Session = session; }
  // The body in memory, as a harness builds it (or a GET's query with its NUL).
  void Body(const std::string &body, int length) {
    request_->Request = Copy(body.c_str());
    request_->RequestLength = length;
  }
  void SpoolPath(const std::string &path) { request_->SpoolPath = Copy(path.c_str()); }
  char *Copy(const char *text) {
    return DuplicatePoolString(text, &ws_->MemoryRoot, &request_->MemoryGroup, "test", __LINE__);
  }

  // Forwards the request line to 127.0.0.1:port with done; false when no connection.
  bool ForwardTo(int port, const char *line = nullptr, ClientDoneCallback done = RedirectProcess) {
    HttpClient *client = TnxKovaClientConnect(ws_, nullptr, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port), 0, 0);
    if (client == nullptr) return false;
    TnxKovaSetupProxy(client, request_, line != nullptr ? line : request_->RequestLine, done);
    return true;
  }

  HttpRequest *get() { return request_; }
  const std::string &written() const { return written_; }

 private:
  static std::mutex &Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::map<HttpRequest *, BrowserRequest *> &Owners() {
    static std::map<HttpRequest *, BrowserRequest *> owners;
    return owners;
  }
  static BOOL Record(HCONN connection, void *buffer, DWORD *count, DWORD) {
    BrowserRequest *self = nullptr;
    {
      std::lock_guard<std::mutex> lock(Mutex());
      self = Owners()[static_cast<HttpRequest *>(connection)];
    }
    self->written_.append(static_cast<const char *>(buffer), *count);
    return TRUE;
  }

  WorkingSet *ws_;
  HttpRequest *request_ = nullptr;
  EXTENSION_CONTROL_BLOCK ecb_{};
  std::string written_;
};

}  // namespace kovatest
