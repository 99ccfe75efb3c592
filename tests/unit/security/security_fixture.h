// An instance for the security tests: a WorkingSet in its own memory root whose base
// is the test's directory, users files written byte for byte, and requests with a
// session of a given user and group.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/foundation.h"
#include "security/acl_file.h"
#include "security/sessions.h"
#include "security/user_table.h"
#include "server/http_request.h"
#include "server/working_set.h"
#include "test_env.h"

namespace kovatest {

struct SecurityInstance {
  std::unique_ptr<WorkingSet> ws = std::make_unique<WorkingSet>();
  std::unique_ptr<StartupParameters> parameters = std::make_unique<StartupParameters>();
  std::string cache;

  explicit SecurityInstance(const std::string &base) {
    WorkingSet &w = *ws;
    w.Size = sizeof(WorkingSet);
    w.Parameters = parameters.get();
    w.ConfigurationFile = -1;
    w.Socket = -1;
    w.OrphanCountdown = -1;
    w.Port = uint32_t(kWbemPort);
    w.WBEMPort = kWbemPort;
    w.InstallationId = 0x12345678;
    w.TokenVersion = kTokenVersion;
    parameters->Size = sizeof(StartupParameters);
    snprintf(parameters->KOVAName, sizeof parameters->KOVAName, "security");
    snprintf(parameters->WBEMDirectory, sizeof parameters->WBEMDirectory, "%s", base.c_str());
    cache = base + "/cache";
    w.ClientCache = cache.data();
    void *first = TnxKovaCallocMemory(&w.MemoryRoot, &w.MemoryGroup, 1, 16, "test", __LINE__);
    TnxKovaFreeMemory(first, "test", __LINE__);
  }
  ~SecurityInstance() {
    InstallUserTable(ws.get(), nullptr);
    TnxKovaFreePools(ws->MemoryRoot, "test", __LINE__);
  }
  WorkingSet *get() { return ws.get(); }
  WorkingSet *operator->() { return ws.get(); }
};

// A record as the system writes it, with a correct record hash unless told otherwise.
inline AclRecord MakeRecord(const char *name, const char *group, const char *hash = "") {
  AclRecord r;
  snprintf(r.UserName, sizeof r.UserName, "%s", name);
  snprintf(r.GroupName, sizeof r.GroupName, "%s", group);
  snprintf(r.PasswordHash, sizeof r.PasswordHash, "%s", hash);
  AclRecordHash(r, r.RecordHash);
  return r;
}

inline std::string HashOf(const char *name, const char *password) {
  char hash[kAclHashBytes];
  AclPasswordHash(name, password, hash);
  return hash;
}

inline std::string AclBytes(const std::vector<AclRecord> &records) {
  std::vector<uint8_t> out(kAclSignature, kAclSignature + kAclSignatureBytes);
  for (const AclRecord &r : records) EncodeAclRecord(r, out);
  return std::string(out.begin(), out.end());
}

// A bare request of the instance with a session of user and group (none with a NULL
// user), as the user check leaves it.
struct TestRequest {
  HttpRequest request{};
  HttpSession session{};

  TestRequest(WorkingSet *ws, const char *user, const char *group, const char *address = "127.0.0.1") {
    request.Size = sizeof(HttpRequest);
    request.WorkingSet = ws;
    request.MemoryGroup = kNewGroup;
    request.ClientAddress = inet_addr(address);
    request.SpoolFile = -1;
    if (user != nullptr) {
      snprintf(session.UserName, sizeof session.UserName, "%s", user);
      snprintf(session.Group, sizeof session.Group, "%s", group);
      snprintf(request.SessionUserName, sizeof request.SessionUserName, "%s", user);
      snprintf(request.SessionGroup, sizeof request.SessionGroup, "%s", group);
      snprintf(request.UserGroup, sizeof request.UserGroup, "%s", group);
      request.Session = &session;
    }
  }
  ~TestRequest() {
    if (request.MemoryGroup != kNewGroup)
      TnxKovaClearPool(request.WorkingSet->MemoryRoot, request.MemoryGroup, "test", __LINE__);
  }
  HttpRequest *get() { return &request; }
};

}  // namespace kovatest
