// The HTTP client as a host sees it in the shared library: every client export is
// there and no internal name is, and an instance started from the library has its
// client context (the services' installer ran), so an HTTPS GET of its own TLS port
// gets through.
#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.h"
#include "agent_ini.h"
#include "test_env.h"
#include "tnxkova/client.h"
#include "tnxkova/lifecycle.h"

namespace {

struct Library {
  void *handle = dlopen(KOVA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ~Library() {
    if (handle != nullptr) dlclose(handle);
  }
  template <typename T>
  T Find(const char *name) {
    return reinterpret_cast<T>(dlsym(handle, name));
  }
};

class ClientLibrary : public kovatest::HermeticTest {};

TEST_F(ClientLibrary, ExportsEveryClientCallAndNoInternalName) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  const char *exported[] = {"KOVAClientGetUrl",        "KOVAClientPostUrl",          "KOVAClientPostUrlEx",
                            "KOVAClientState",         "KOVAClientStatus",           "KOVAClientError",
                            "KOVAClientHeader",        "KOVAClientCacheFileName",    "KOVAClientContentLength",
                            "KOVAClientCacheLength",   "KOVAClientCacheBuffer",      "KOVAClientGetUserObject",
                            "KOVAClientGetHandle",     "KOVAClientWhichHeader",      "KOVAClientUpdateHeader",
                            "KOVAClientSendBytes",     "KOVAClientDisableProxy",     "KOVAClientDisableCookie",
                            "KOVAClientSetSSLContext", "KOVAClientSSLConn",          "KOVAClientCertificateVerify",
                            "KOVAClientCertificateCN"};
  for (const char *name : exported) EXPECT_NE(dlsym(lib.handle, name), nullptr) << name;
  const char *internal[] = {"ClientProcessUrl",          "TnxKovaClientGetUrlWithin", "TnxKovaClientCreate",
                            "TnxKovaClientConnect",      "TnxKovaProxy",              "InstallClientHooks",
                            "TnxKovaClientManageCookie", "ParseClientUrl",            "OSResolveHostAddress",
                            "OSConnectTcpWithin",        "TnxKovaLoadClientSslContext"};
  for (const char *name : internal) EXPECT_EQ(dlsym(lib.handle, name), nullptr) << name;
}

struct Seen {
  std::vector<int> states;
};

TEST_F(ClientLibrary, StartedInstanceReachesItsOwnTlsPort) {
  Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  auto startup = lib.Find<StartupResult (*)(const StartupParameters *, WorkingSet **)>("KOVAStartupHTTPServer");
  auto shutdown = lib.Find<int (*)(WorkingSet *)>("KOVAShutdownHTTPServer");
  auto get = lib.Find<int (*)(WorkingSet *, const char *, ClientProgressCallback, void *)>("KOVAClientGetUrl");
  static int (*state)(HttpClient *) = nullptr;
  static void *(*object)(HttpClient *) = nullptr;
  state = lib.Find<int (*)(HttpClient *)>("KOVAClientState");
  object = lib.Find<void *(*)(HttpClient *)>("KOVAClientGetUserObject");
  ASSERT_TRUE(startup && shutdown && get && state && object);

  StartupParameters p;
  memset(&p, 0, sizeof p);
  p.Size = KOVA_STARTUP_PARAMETERS_SIZE;
  strcpy(p.KOVAName, "agent");
  strcpy(p.WBEMDirectory, (dir_ / "base").c_str());
  strcpy(p.ExtensionBase, (dir_ / "agent").c_str());
  p.PreferredPort = 2301;
  ASSERT_TRUE(kovatest::WriteAnonymousAgentIni(dir_ / "agent"));
  WorkingSet *ws = nullptr;
  ASSERT_EQ(startup(&p, &ws), 0);
  ASSERT_TRUE(kovatest::WaitUntilListening(2381));
  Seen seen;
  auto callback = [](HttpClient *client) {
    static_cast<Seen *>(object(client))->states.push_back(state(client));
    return 1;  // accepts the instance's self-signed certificate at 22 and 23
  };
  EXPECT_EQ(get(ws, "https://127.0.0.1:2381/", callback, &seen), 0);
  std::string text;
  for (int s : seen.states) text += std::to_string(s) + " ";
  EXPECT_NE(text.find("19 "), std::string::npos) << text;
  EXPECT_NE(text.find("24 "), std::string::npos) << text;
  EXPECT_NE(text.find("13 14 "), std::string::npos) << text;
  shutdown(ws);
}

}  // namespace
