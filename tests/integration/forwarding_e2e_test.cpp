// Two real instances in one process: the main instance on 2301/2381 forwards a
// browser's request for the agent instance's extension, whose procedure echoes the
// headers it received (ALL_HTTP); the agent sees the forwarder's identity headers only,
// and once the agent has stopped the main answers with the "not responding" page.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "agents/agents.h"
#include "agents/cert_pages.h"
#include "agents/discovery.h"
#include "agents/ini_files.h"
#include "foundation/foundation.h"
#include "loopback.h"
#include "pages/pages.h"
#include "security/acl_file.h"
#include "security/sso_ste.h"
#include "security/tag_values.h"
#include "security/user_check.h"
#include "security/user_options.h"
#include "server/http_request.h"
#include "server/server.h"
#include "services/checklist.h"
#include "services/services.h"
#include "test_certificates.h"
#include "test_env.h"
#include "tnxkova/extension.h"
#include "tnxkova/isapi.h"
#include "tnxkova/lifecycle.h"

namespace {

constexpr int kTlsPort = 2381;
constexpr int kAgentPort = 49400;

// Answers with every header line it received, one per line as ALL_HTTP holds them, and
// the user its own user check gave the request's session.
std::atomic<int> g_echoes{0};

DWORD EchoHeaders(EXTENSION_CONTROL_BLOCK *ecb) {
  ++g_echoes;
  static thread_local char all[32768];
  DWORD size = sizeof all;
  if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char *>("ALL_HTTP"), all, &size)) all[0] = '\0';
  static const char kHeader[] = "Content-type: text/plain\r\n\r\n";
  DWORD header_size = sizeof kHeader - 1;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, &header_size,
                             const_cast<char *>(kHeader));
  const auto *request = static_cast<const HttpRequest *>(ecb->ConnID);
  std::string text = std::string(all) + "\nsession=" + request->SessionUserName + "\n";
  DWORD count = static_cast<DWORD>(text.size());
  return ecb->WriteClient(ecb->ConnID, text.data(), &count, 0) ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
}

BOOL EchoVersion(HSE_VERSION_INFO *version) {
  version->dwExtensionVersion = HSE_VERSION_1_0;
  std::strcpy(version->lpszExtensionDesc, "echo");
  return TRUE;
}

void NoWait(unsigned) {}

// The hooks of every folder, as the shared library installs them at its first start-up.
void InstallEveryFolder() {
  InstallPageHooks();
  InstallUserHooks();
  InstallOptionHooks();
  InstallTrustHooks();
  InstallTagValueHooks();
  InstallClientHooks();
  InstallCheckListHooks();
  InstallIniHooks();
  InstallCertPageHooks();
  InstallDiscoveryHooks();
  InstallAgentHooks();
  InstallProxyExtensionHooks();
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ForwardingEndToEnd : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    TnxKovaSetStartupSleeper(NoWait);
    InstallEveryFolder();
    for (const char *dir : {"main", "agent"}) {
      ASSERT_TRUE(kovatest::WriteFile(dir_ / std::string(dir) + "/tnxkovd.ini",
                                      "[KOVDConfiguration]\nAnonymousAccess=enabled\n", 0600));
    }
    // The management server's certificate, and the users' file with the user its task
    // requests of level 4 name.
    key_ = EVP_RSA_gen(2048);
    ASSERT_NE(key_, nullptr);
    ASSERT_TRUE(kovatest::WriteFile(dir_ / "base/certs/mgmt.pem",
                                    kovatest::SelfSignedCertificatePem(key_, "mgmt.example"), 0600));
    {
      AclFileHandle users;
      std::string reason;
      ASSERT_TRUE(users.Open(dir_ / "base/TNXKOVD.ACL", reason)) << reason;
      char hash[kAclHashBytes];
      AclPasswordHash("administrator", "s3cret", hash);
      ASSERT_EQ(AppendAclRecord(users, "administrator", "administrator", hash).Result, int(ACL_CHANGE_OK));
    }
    ASSERT_EQ(Start("main", &main_), 0);
    ASSERT_TRUE(kovatest::WaitUntilListening(kTlsPort, 100));
    ASSERT_EQ(Start("agent", &agent_), 0);
    ASSERT_TRUE(kovatest::WaitUntilListening(kAgentPort, 100));
    KOVAIsapiExtension extension;
    std::memset(&extension, 0, sizeof extension);
    extension.Size = sizeof extension;
    std::strcpy(extension.Name, "/agent");
    std::strcpy(extension.UrlBase, (dir_ / "agent").c_str());
    extension.GetExtensionVersion = EchoVersion;
    extension.HttpExtensionProc = EchoHeaders;
    ASSERT_EQ(KOVARegisterIsapiExtension(agent_, &extension), 0);
  }
  void TearDown() override {
    if (agent_ != nullptr) KOVAShutdownHTTPServer(agent_);
    if (main_ != nullptr) KOVAShutdownHTTPServer(main_);
    TnxKovaSetStartupSleeper(nullptr);
    EVP_PKEY_free(key_);
  }

  int Start(const char *name, WorkingSet **ws) {
    StartupParameters p;
    std::memset(&p, 0, sizeof p);
    p.Size = KOVA_STARTUP_PARAMETERS_SIZE;
    std::strcpy(p.KOVAName, name);
    std::strcpy(p.WBEMDirectory, (dir_ / "base").c_str());
    std::strcpy(p.ExtensionBase, (dir_ / name).c_str());
    // The host name that the task requests' URLs name.
    p.Flags |= StartupAddressOverride;
    std::strcpy(p.HostNameOverride, "kovatest");
    std::strcpy(p.HostAddressOverride, "127.0.0.1");
    return KOVAStartupHTTPServer(&p, ws);
  }

  // A browser's request to the main instance over TLS, with identity headers of its own.
  std::string Browse(const std::string &path, const std::string &more = "") {
    const std::string request = "GET " + path +
                                " HTTP/1.0\r\nHost: localhost:2381\r\nTarnex-WBEM-UserName: root\r\n"
                                "Tarnex-Original-Protocol: HTTP\r\nFile-Redirect: Allowed\r\n" +
                                more + "\r\n";
    return kovatest::RunProgram({"python3", KOVA_HTTP_EXCHANGE, std::to_string(kTlsPort), "tls"}, request, 60).out;
  }

  // The main instance learns the agent's extension when the agent registers with it.
  std::string BrowseOnceForwarded(const std::string &path) {
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (std::chrono::steady_clock::now() < deadline) {
      answer = Browse(path);
      if (answer.rfind("HTTP/1.0 200", 0) == 0 && answer.find("HTTP_FILE_REDIRECT") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return answer;
  }

  WorkingSet *main_ = nullptr;
  WorkingSet *agent_ = nullptr;
  EVP_PKEY *key_ = nullptr;
};

TEST_F(ForwardingEndToEnd, TheAgentSeesTheSessionUserAndNoIdentityTheBrowserClaimed) {
  const std::string answer = BrowseOnceForwarded("/agent/echo");
  ASSERT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer;
  EXPECT_EQ(Count(answer, "HTTP_TARNEX_WBEM_USERNAME:"), 1u) << answer;
  EXPECT_NE(answer.find("\nHTTP_TARNEX_WBEM_USERNAME: anonymous\n"), std::string::npos) << answer;
  EXPECT_EQ(Count(answer, "HTTP_FILE_REDIRECT:"), 1u) << answer;
  EXPECT_EQ(Count(answer, "HTTP_TARNEX_ORIGINAL_PROTOCOL:"), 1u) << answer;
  EXPECT_NE(answer.find("\nHTTP_TARNEX_ORIGINAL_PROTOCOL: HTTPS\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\nHTTP_TARNEX_HTTPSERVERVERSION: 0050940001\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\nHTTP_HOST: localhost:2381\n"), std::string::npos) << answer;
}

// A signed task request names the user for its URL, an extension of the agent: its
// request then carries the browser's cookie and the one the task made, and the agent
// takes the forwarded identity from the last.
TEST_F(ForwardingEndToEnd, AfterATaskRequestWithABrowserCookieTheAgentTakesTheForwardedUser) {
  const std::string first = BrowseOnceForwarded("/agent/echo");
  ASSERT_EQ(first.rfind("HTTP/1.0 200", 0), 0u) << first;
  EXPECT_NE(first.find("\nsession=anonymous\n"), std::string::npos) << first;
  // The browser's own cookie, from a page of the main instance.
  const std::string page = Browse("/none.htm");
  const size_t at = page.find("Set-Cookie: Tarnex-KOVD=");
  ASSERT_NE(at, std::string::npos) << page;
  const std::string cookie = page.substr(at + 12, page.find(';', at) - at - 12);

  const std::string keyText = std::to_string(time(nullptr) - 5);
  const std::string url = "http://kovatest/agent/echo";
  const std::string tkn = kovatest::SignHex(key_, keyText + ":mgmt.example:mgmtuser:4:" + url);
  const std::string query = "TKN=" + tkn + "&KEY=" + keyText + "&ZR=mgmt.example&UN=mgmtuser&UA=4&url=" + url;
  const std::string answer = Browse("/PROXY/STE?" + query, "Cookie: lang=en; " + cookie + "\r\n");
  ASSERT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\nHTTP_TARNEX_WBEM_USERNAME: administrator\n"), std::string::npos) << answer;
  EXPECT_EQ(Count(answer, "HTTP_COOKIE:"), 1u) << answer;
  EXPECT_NE(answer.find("\nsession=administrator\n"), std::string::npos) << answer;
}

TEST_F(ForwardingEndToEnd, AChunkedPostNeverReachesTheAgent) {
  ASSERT_EQ(BrowseOnceForwarded("/agent/echo").rfind("HTTP/1.0 200", 0), 0u);
  const int before = g_echoes.load();
  const std::string request =
      "POST /agent/echo HTTP/1.0\r\nHost: localhost:2381\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  const std::string answer =
      kovatest::RunProgram({"python3", KOVA_HTTP_EXCHANGE, std::to_string(kTlsPort), "tls"}, request, 60).out;
  EXPECT_EQ(answer, "");
  EXPECT_EQ(Browse("/agent/echo").rfind("HTTP/1.0 200", 0), 0u);
  EXPECT_EQ(g_echoes.load(), before + 1);
}

TEST_F(ForwardingEndToEnd, AnAgentThatHasStoppedGivesTheNotRespondingPage) {
  ASSERT_EQ(BrowseOnceForwarded("/agent/echo").rfind("HTTP/1.0 200", 0), 0u);
  KOVAShutdownHTTPServer(agent_);
  agent_ = nullptr;
  const std::string answer = Browse("/agent/echo");
  EXPECT_EQ(answer.rfind("HTTP/1.0 503", 0), 0u) << answer;
  EXPECT_NE(answer.find("/agent/echo</B> is not responding."), std::string::npos) << answer;
  EXPECT_NE(answer.find("Try again later."), std::string::npos) << answer;
}

}  // namespace
