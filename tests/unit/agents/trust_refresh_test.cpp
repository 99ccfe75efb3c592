// The refresh after a trust change: the main-port instance writes "clientca.pem" from the
// list, reloads its client context and tells each other instance's extension port once;
// an agent instance uses the file as it is and tells nobody.
#include <memory>

#include "../security/trust_fixture.h"
#include "../services/client_fixture.h"
#include "agents/trust_refresh.h"
#include "server/extension_registry.h"
#include "services/client_settings.h"

namespace {

using kovatest::Answer;
using kovatest::CertificatePemFor;
using kovatest::ClientInstance;
using kovatest::Peer;

// Each test adds a certificate to an instance's trust list, runs the refresh and checks the
// written file, the client context and what a listening peer received. The extension list is
// linked by hand: "/" and "/own" carry the instance's own port 2301, and "/agent" gets the peer's
// port in the test, so only that entry may cause a request.
class TrustRefresh : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    ws->WBEMPort = 2301;
    ws->AgentConfiguration = &record;
    snprintf(root.Name, sizeof root.Name, "/");
    snprintf(root.HostInetPort, sizeof root.HostInetPort, "2301");
    snprintf(own.Name, sizeof own.Name, "/own");
    snprintf(own.HostInetPort, sizeof own.HostInetPort, "2301");
    snprintf(other.Name, sizeof other.Name, "/agent");
    root.Next = &own;
    own.Next = &other;
    ws->Extensions = &root;
  }
  void TearDown() override {
    // The nodes and the record are declared after the instance and so are destroyed before it.
    // Both pointers are cleared here, or the instance would be torn down while pointing at dead
    // members.
    ws->Extensions = nullptr;
    FreeTrustList(record.TrustList);
    ws->AgentConfiguration = nullptr;
  }

  std::unique_ptr<ClientInstance> instance = std::make_unique<ClientInstance>(dir_.path(), 2301);
  WorkingSet *ws = instance->get();
  AgentRecord record{};
  KOVAIsapiReference root{}, own{}, other{};
};

TEST_F(TrustRefresh, TheMainPortWritesTheFileAndTellsEachOtherInstanceOnce) {
  // The answer is built before the peer exists, so self starts null and is set before the peer's
  // port enters the extension list, which is before any request can reach it.
  Peer *self = nullptr;
  Peer peer(Answer(self, "HTTP/1.0 200 OK\r\nContent-length: 0\r\n\r\n"), 1);
  self = &peer;
  snprintf(other.HostInetPort, sizeof other.HostInetPort, "%d", peer.port());
  const std::string pem = CertificatePemFor("zr1");
  ASSERT_EQ(AddTrustedCertificatePem(ws, pem.data(), pem.size(), false), TRUST_ADD_ADDED);
  InitializeClientSSLContext(ws);
  EXPECT_EQ(kovatest::ReadFile(dir_ / "clientca.pem"), pem);
  SSL_CTX *context = TnxKovaTakeClientSslContext(ws);
  ASSERT_NE(context, nullptr);
  X509_STORE *store = SSL_CTX_get_cert_store(context);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1) << "the listed certificate is trusted";
  SSL_CTX_free(context);
  // Three extensions are listed, but two of them are on port 2301, so one request is expected.
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.request().rfind("GET /proxy/resetclientcas HTTP/1.0\r\n", 0), 0u) << peer.request();
}

TEST_F(TrustRefresh, AnAgentInstanceUsesTheFileAndTellsNobody) {
  Peer *self = nullptr;
  Peer peer(Answer(self, "HTTP/1.0 200 OK\r\nContent-length: 0\r\n\r\n"), 1);
  self = &peer;
  snprintf(other.HostInetPort, sizeof other.HostInetPort, "%d", peer.port());
  // WBEMPort stays 2301, so a port of 2302 makes this an agent instance.
  ws->Port = 2302;
  const std::string pem = CertificatePemFor("zr1");
  ASSERT_EQ(AddTrustedCertificatePem(ws, pem.data(), pem.size(), false), TRUST_ADD_ADDED);
  InitializeClientSSLContext(ws);
  EXPECT_FALSE(kovatest::FileExists(dir_ / "clientca.pem"));
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(peer.accepted(), 0);
}

}  // namespace
