// The certificate pages driven directly: a control block on a bare request record,
// the administrator check and the response page replaced by facts of the test.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "foundation/foundation.h"
#include "server/certificate_pages.h"
#include "server/http_request.h"
#include "server/mapping_hooks.h"
#include "server/server_certificate.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "test_env.h"

namespace kovatest {

struct PageAnswer {
  DWORD status = 0;
  std::string text;
};

inline std::atomic<bool> g_administrator{true};
inline std::mutex g_answers_mutex;
inline PageAnswer g_last_answer;

inline bool FakeAdministrator(HttpRequest *) { return g_administrator.load(); }

inline BOOL CaptureResponsePage(EXTENSION_CONTROL_BLOCK *ecb, void *, const char *message) {
  std::lock_guard<std::mutex> hold(g_answers_mutex);
  g_last_answer.status = ecb->dwHttpStatusCode ? ecb->dwHttpStatusCode : 200;
  g_last_answer.text = message ? message : "";
  return TRUE;
}

class CertificatePagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OSInitializeCriticalSections("test", __LINE__);
    base_ = ProcessRoot() + "/Tarnex/WBEM";
    ASSERT_EQ(TnxKovaUnsafeBuildDirectoryEx((base_ + "/").c_str(), 0), 0);
    TnxKovaMappingHooks.IsAdministrator = FakeAdministrator;
    TnxKovaServerHooks.SendResponsePage = CaptureResponsePage;
    g_administrator = true;
    snprintf(ws_.HostName, sizeof ws_.HostName, "tlshost");
    ASSERT_EQ(GenerateServerCertificate(&ws_), 1);
  }
  void TearDown() override {
    TnxKovaMappingHooks = kDefaultMappingHooks;
    TnxKovaServerHooks = kDefaultServerHooks;
  }
  // Runs a page with body as the posted data (all of it in memory unless total says
  // more), and returns what it answered.
  PageAnswer Run(DWORD (*page)(EXTENSION_CONTROL_BLOCK *), const std::string &body = "", DWORD total = 0) {
    HttpRequest request{};
    EXTENSION_CONTROL_BLOCK ecb{};
    ecb.ConnID = &request;
    std::string copy = body;
    ecb.lpbData = reinterpret_cast<unsigned char *>(copy.data());
    ecb.cbAvailable = static_cast<DWORD>(copy.size());
    ecb.cbTotalBytes = total ? total : static_cast<DWORD>(copy.size());
    EXPECT_EQ(page(&ecb), static_cast<DWORD>(HSE_STATUS_SUCCESS));
    std::lock_guard<std::mutex> hold(g_answers_mutex);
    return g_last_answer;
  }
  std::string Path(const char *name) const { return base_ + "/" + name; }

  std::string base_;
  WorkingSet ws_{};
};

}  // namespace kovatest
