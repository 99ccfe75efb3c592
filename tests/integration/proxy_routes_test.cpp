// The built-in extension "/" of a started main-port instance, driven over loopback: the
// instance-to-instance operations reach their routes only from this machine (over TLS
// from another address they get no bytes), a reconnect from this machine answers or
// moves the instance off the main port, and the status reports and the root record's
// protected operations answer as the routes say.
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agents.h"
#include "agents/proxy_extension.h"
#include "foundation/foundation.h"
#include "pages/pages.h"
#include "server/extension_registry.h"
#include "server/mapping_hooks.h"
#include "server/server.h"
#include "server/working_set.h"
#include "services/services.h"
#include "tnxkova/extension.h"
#include "tnxkova/isapi.h"
#include "tnxkova/lifecycle.h"
#include "loopback.h"
#include "test_env.h"

namespace {

constexpr int kPlainPort = 2301;
constexpr int kTlsPort = 2381;

void NoWait(unsigned) {}

// The paths that reached the procedure of "/", and the reconfigurations asked for.
std::mutex g_mutex;
std::vector<std::string> g_paths;
std::atomic<int> g_reconfigurations{0};
void (*g_reconfigure)(WorkingSet *) = nullptr;

DWORD CountingProxy(EXTENSION_CONTROL_BLOCK *ecb) {
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_paths.emplace_back(ecb->lpszPathInfo ? ecb->lpszPathInfo : "");
  }
  return TnxKovaGenericProxyServer(ecb);
}
void CountingReconfigure(WorkingSet *ws) {
  ++g_reconfigurations;
  g_reconfigure(ws);
}

int Reached(const std::string &prefix) {
  std::lock_guard<std::mutex> hold(g_mutex);
  int n = 0;
  for (const std::string &path : g_paths) n += strncasecmp(path.c_str(), prefix.c_str(), prefix.size()) == 0;
  return n;
}

DWORD EchoProc(EXTENSION_CONTROL_BLOCK *ecb) {
  static const char kHeader[] = "Content-type: text/plain\r\n\r\n";
  DWORD size = sizeof kHeader - 1;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, &size, const_cast<char *>(kHeader));
  DWORD count = 4;
  ecb->WriteClient(ecb->ConnID, const_cast<char *>("echo"), &count, 0);
  return HSE_STATUS_SUCCESS;
}
BOOL EchoVersion(HSE_VERSION_INFO *version) {
  version->dwExtensionVersion = HSE_VERSION_1_0;
  std::strcpy(version->lpszExtensionDesc, "echo");
  return TRUE;
}

std::string PlainExchange(const char *from, const std::string &text) {
  const int s = kovatest::ConnectFrom(from, kPlainPort);
  if (s < 0) return "no connection";
  send(s, text.data(), text.size(), MSG_NOSIGNAL);
  shutdown(s, SHUT_WR);
  const std::string answer = kovatest::ReadUntilClosed(s, 15);
  close(s);
  return answer;
}

std::string TlsExchange(const char *from, const std::string &text) {
  const int s = kovatest::ConnectFrom(from, kTlsPort);
  if (s < 0) return "no connection";
  SSL_CTX *context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL *tls = SSL_new(context);
  SSL_set_fd(tls, s);
  std::string answer;
  if (SSL_connect(tls) == 1) {
    SSL_write(tls, text.data(), static_cast<int>(text.size()));
    char piece[16384];
    for (;;) {
      const int n = SSL_read(tls, piece, sizeof piece);
      if (n <= 0) break;
      answer.append(piece, static_cast<size_t>(n));
    }
  } else {
    answer = "no handshake";
  }
  SSL_free(tls);
  SSL_CTX_free(context);
  close(s);
  return answer;
}

std::string StatusLine(const std::string &answer) { return answer.substr(0, answer.find("\r\n")); }
std::string Body(const std::string &answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}
int StatusLines(const std::string &answer) {
  int n = 0;
  for (size_t at = answer.find("HTTP/1."); at != std::string::npos; at = answer.find("HTTP/1.", at + 1)) ++n;
  return n;
}

class ProxyRoutes : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    // The library installs every folder's entries; this program links only what it
    // uses, so the page engine's and the client's (which frees its TLS context at
    // shutdown) are named here.
    InstallAgentHooks();
    InstallClientHooks();
    InstallPageHooks();
    BeforeStart();
    TnxKovaSetStartupSleeper(NoWait);
    g_paths.clear();
    g_reconfigurations = 0;
    StartupParameters p;
    std::memset(&p, 0, sizeof p);
    p.Size = KOVA_STARTUP_PARAMETERS_SIZE;
    std::strcpy(p.KOVAName, "routes");
    std::strcpy(p.WBEMDirectory, (dir_ / "base").c_str());
    std::strcpy(p.ExtensionBase, (dir_ / "agent").c_str());
    ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws_), 0);
    ASSERT_TRUE(kovatest::WaitUntilListening(kTlsPort, 100));
    KOVAIsapiExtension extension;
    std::memset(&extension, 0, sizeof extension);
    extension.Size = sizeof extension;
    std::strcpy(extension.Name, "/echo");
    std::strcpy(extension.UrlBase, (dir_ / "www").c_str());
    extension.Flags = KOVA_EXTENSION_HTTP11;
    extension.GetExtensionVersion = EchoVersion;
    extension.HttpExtensionProc = EchoProc;
    ASSERT_EQ(KOVARegisterIsapiExtension(ws_, &extension), 0);
    // The root record's procedure, counted on its way.
    OSCriticalSection(CS_SERVER, "test", __LINE__);
    for (KOVAIsapiReference *r = ws_->Extensions; r; r = r->Next) {
      if (strcmp(r->Name, "/") == 0) {
        root_ = r;
        r->HttpExtensionProc = CountingProxy;
      }
    }
    OSEndCriticalSection(CS_SERVER, "test", __LINE__);
    ASSERT_NE(root_, nullptr);
    g_reconfigure = TnxKovaMappingHooks.ReconfigureInstance;
    TnxKovaMappingHooks.ReconfigureInstance = CountingReconfigure;
  }
  void TearDown() override {
    if (g_reconfigure) TnxKovaMappingHooks.ReconfigureInstance = g_reconfigure;
    if (ws_ != nullptr) {
      OSCriticalSection(CS_SERVER, "test", __LINE__);
      if (root_) root_->HttpExtensionProc = TnxKovaGenericProxyServer;
      OSEndCriticalSection(CS_SERVER, "test", __LINE__);
      KOVAShutdownHTTPServer(ws_);
    }
    TnxKovaSetStartupSleeper(nullptr);
  }

  virtual void BeforeStart() {}

  WorkingSet *ws_ = nullptr;
  KOVAIsapiReference *root_ = nullptr;
};

// Every request from this machine is the administrator's.
class ProxyRoutesAsAdministrator : public ProxyRoutes {
 protected:
  void BeforeStart() override {
    ASSERT_TRUE(kovatest::WriteFile(dir_ / "agent/tnxkovd.ini",
                                    "[KOVDConfiguration]\r\nLocalAccessEnabled=on\r\nLocalAccessType=Administrator\r\n",
                                    0600));
  }
};

TEST_F(ProxyRoutes, TheRootRecordIsTheBuiltInExtension) {
  ASSERT_NE(root_, nullptr);
  EXPECT_EQ(root_->PropertiesCount, 4u);
  ASSERT_NE(root_->Properties, nullptr);
  EXPECT_STREQ(root_->Properties[0].Name, "Shutdown");
  EXPECT_STREQ(root_->Properties[2].Name, "Purge");
  EXPECT_EQ(root_->VersionInfo.dwExtensionVersion, 0x855E0000u);
  EXPECT_STREQ(root_->VersionInfo.lpszExtensionDesc, "Tarnex HTTP Server 5.94.0");
}

// Over TLS from another address the instance-to-instance set gets no bytes and reaches
// no route; the main port and its port word stay as they were.
TEST_F(ProxyRoutes, InstanceRequestsFromAnotherAddressReachNoRoute) {
  const uint32_t port = ws_->Port.load();
  for (const char *target : {"/Proxy/Reconnect?Version=6.0.0.0", "/Proxy/Registration", "/Proxy/Verify?Name=routes",
                             "/Proxy/ReloadIniFile", "/Proxy/ResetClientCAs"}) {
    const std::string answer = TlsExchange("127.0.0.2", std::string("GET ") + target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer, "") << target;
  }
  EXPECT_EQ(Reached("/Proxy/"), 0);
  EXPECT_EQ(g_reconfigurations.load(), 0);
  EXPECT_EQ(ws_->Port.load(), port);
  EXPECT_TRUE(kovatest::Connects(kPlainPort));
  // The TLS port itself still answers this address (with the login page's redirect).
  EXPECT_EQ(StatusLines(TlsExchange("127.0.0.2", "GET /echo HTTP/1.0\r\n\r\n")), 1);
}

// From this machine: Registration and Verify reach their routes; a reconnect of the
// same version is refused with 400, and a newer one moves the main off its port.
TEST_F(ProxyRoutes, InstanceRequestsFromThisMachine) {
  const std::string registration = PlainExchange("127.0.0.1", "GET /Proxy/Registration HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Reached("/Proxy/Registration"), 1);
  EXPECT_EQ(g_reconfigurations.load(), 1) << registration;
  const std::string own = PlainExchange("127.0.0.1", "GET /proxy/verify?Name=routes HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(own), "HTTP/1.0 200 Ok") << own;
  const std::string other = PlainExchange("127.0.0.1", "GET /Proxy/Verify?Name=ROUTES HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(other), "HTTP/1.0 404 Not Found") << other;

  const std::string same = PlainExchange("127.0.0.1", "GET /Proxy/Reconnect?Version=5.94.0." +
                                                          std::to_string(ws_->FinalRelease) + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(same), "HTTP/1.0 400 Bad Request") << same;
  EXPECT_EQ(Reached("/Proxy/Reconnect"), 1);
  EXPECT_EQ(ws_->Port.load() & PORT_NUMBER_MASK, uint32_t(kPlainPort));

  PlainExchange("127.0.0.1", "GET /Proxy/Reconnect?Version=6.0.0.0 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Reached("/Proxy/Reconnect"), 2);
  bool moved = false;
  for (int i = 0; i < 300 && !moved; ++i) {
    moved = (ws_->Port.load() & PORT_NUMBER_MASK) != uint32_t(kPlainPort);
    if (!moved) usleep(100 * 1000);
  }
  EXPECT_TRUE(moved) << "port word " << std::hex << ws_->Port.load();
}

TEST_F(ProxyRoutes, StatusReportsAnswerThisMachine) {
  const std::string summary = PlainExchange("127.0.0.1", "GET /Proxy/StatusReport?Type=summary HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(summary), "HTTP/1.0 200 Ok") << summary;
  const std::string body = "ISAPIExtension=/echo\r\nExtensionCount=2\r\n";
  EXPECT_EQ(Body(summary), body);
  EXPECT_NE(summary.find("Content-length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << summary;

  const std::string detail = PlainExchange("127.0.0.1", "GET /Proxy/ZRStatusReport HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Body(detail).rfind("SSO=1\r\nSTE=1\r\nCommonHomePage=1\r\nISAPIExtension=/Proxy\r\n", 0), 0u) << detail;
  // The extension registers with this instance, whose record the kept image holds.
  EXPECT_NE(detail.find("ISAPIExtension=/echo\r\nProxy=Yes\r\nState=Running\r\nKOVAName=routes\r\n"),
            std::string::npos)
      << detail;
}

// The protected operations of the root record need its rights: an anonymous caller is
// sent to the login page and the instance keeps running.
TEST_F(ProxyRoutes, ShutdownWithoutRightsGoesToTheLogin) {
  for (const char *target : {"/Proxy/ShutdownHttp", "/Proxy/ShutdownProxy", "/Proxy/Purge?User=All"}) {
    const std::string answer = TlsExchange("127.0.0.1", std::string("GET ") + target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(answer), "HTTP/1.0 302 Moved Temporarily") << target << "\n" << answer;
    EXPECT_NE(answer.find("Location: /tnxlogin.htm?RedirectUrl="), std::string::npos) << answer;
    EXPECT_EQ(StatusLines(answer), 1) << answer;
  }
  EXPECT_TRUE(kovatest::Connects(kPlainPort));
  EXPECT_EQ(StatusLines(TlsExchange("127.0.0.1", "GET /echo HTTP/1.0\r\n\r\n")), 1);
}

// The administrator holds both rights of the root record's properties: a purge of every
// cache runs and says so, and a cross-site one is refused.
TEST_F(ProxyRoutesAsAdministrator, PurgeRunsWithTheRootRecordsRights) {
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "base/cache/USER0001/agent/page.htm", "cached"));
  const std::string refused = TlsExchange(
      "127.0.0.1", "GET /Proxy/Purge?User=All HTTP/1.0\r\nHost: 127.0.0.1:2381\r\nOrigin: https://other:2381\r\n\r\n");
  EXPECT_EQ(StatusLine(refused), "HTTP/1.0 403 Forbidden") << refused;
  EXPECT_TRUE(kovatest::FileExists(dir_ / "base/cache/USER0001/agent/page.htm"));
  const std::string answer = TlsExchange("127.0.0.1", "GET /Proxy/Purge?User=All HTTP/1.0\r\nHost: 127.0.0.1:2381\r\n\r\n");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 Ok") << answer;
  EXPECT_NE(answer.find("Purge all complete"), std::string::npos) << answer;
  EXPECT_FALSE(kovatest::FileExists(dir_ / "base/cache/USER0001/agent/page.htm"));
  // An unknown option is echoed as text, never run as a tag.
  const std::string echo =
      TlsExchange("127.0.0.1", "GET /Proxy/Purge?%3Cb%3E%3C!.StringSystemName%3E HTTP/1.0\r\nHost: x\r\n\r\n");
  EXPECT_NE(echo.find("Unknown option '&lt;b&gt;&lt;!.StringSystemName&gt;'"), std::string::npos) << echo;
}

// An OPTIONS request that the login rule sends to the login page gets that one answer.
TEST_F(ProxyRoutes, AnOptionsRequestGetsOneAnswer) {
  const std::string answer = TlsExchange("127.0.0.2", "OPTIONS /echo HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 302 Moved Temporarily") << answer;
  EXPECT_EQ(StatusLines(answer), 1) << answer;
}

}  // namespace
