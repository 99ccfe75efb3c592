// HTTPS requests against a loopback TLS peer with generated certificates: the states of
// the certificate check, the CA file "clientca.pem", name matching, SNI, the TLS 1.2
// minimum, and a context loaded after start-up.
#include <arpa/inet.h>

#include <string>

#include <gtest/gtest.h>

#include "client_fixture.h"

namespace {

using kovatest::ClientInstance;
using kovatest::Peer;
using kovatest::PeerConnection;
using kovatest::StateTrace;
using kovatest::TestCertificate;

// Runs real HTTPS requests through the client and compares the state numbers it reports with an
// expected list. Get starts a one-connection TLS peer, sends one GET to it and returns the result,
// the trace and what the peer received once the peer thread has been joined. Trust decides the
// outcome of the certificate check: it writes the certificate as the CA file and loads the context
// again. Answers given at states 22 and 23 then decide whether the request goes on. This text is
// the peer's fixed answer with a two-byte body.
const char kOk[] = "HTTP/1.0 200 OK\r\nContent-length: 2\r\n\r\nok";

// Maps both test names to loopback, so certificates can be checked against a host name without
// DNS; other names fail.
bool PeerResolver(const char *name, uint32_t *address) {
  if (strcasecmp(name, "peer.test") == 0 || strcasecmp(name, "peer") == 0) {
    *address = htonl(INADDR_LOOPBACK);
    return true;
  }
  return false;
}

class ClientTls : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    OSSetHostResolver(PeerResolver);
    instance_ = std::make_unique<ClientInstance>(dir_.path());
  }
  void TearDown() override {
    // The resolver is process-wide, so it is reset for later tests.
    OSSetHostResolver(nullptr);
    // Checked while the working set still exists: a count above zero means a client object was not
    // released.
    EXPECT_EQ(instance_->get()->ClientCount.load(), 0);
    instance_.reset();
  }
  WorkingSet *ws() { return instance_->get(); }
  // Needs the instance from SetUp, whose base is this same directory. A second call overwrites the
  // file, so the latest certificate is the one in it.
  void Trust(const TestCertificate &certificate) {
    ASSERT_TRUE(certificate.WritePem(dir_ / "clientca.pem"));
    EXPECT_EQ(TnxKovaLoadClientSslContext(ws()), 1);
  }
  // Runs one GET of url against a TLS peer with certificate; the peer records what
  // it received after the handshake.
  struct Outcome {
    int result = -1;
    StateTrace trace;
    std::string received;
    std::string serverName;
  };
  Outcome Get(const TestCertificate &certificate, const std::string &scheme, const std::string &host,
              std::function<int(HttpClient *)> answer = nullptr, bool callback = true, int maxVersion = 0) {
    SSL_CTX *server = certificate.ServerContext(maxVersion);
    Outcome outcome;
    outcome.trace.answer = std::move(answer);
    {
      // The peer is joined at the end of this block, before its findings are read.
      Peer peer(
          [&outcome](PeerConnection &c) {
            const char *name = SSL_get_servername(c.ssl(), TLSEXT_NAMETYPE_host_name);
            outcome.serverName = name != nullptr ? name : "";
            outcome.received = c.ReadRequest();
            // An empty read means the client left after the handshake, so no answer is sent.
            if (!outcome.received.empty()) c.Send(kOk);
          },
          1, server);
      const std::string url = scheme + "://" + host + ":" + std::to_string(peer.port()) + "/s";
      // The trace is passed even without a callback; it then stays empty and only result and
      // received tell what happened.
      outcome.result = TnxKovaClientGetUrlWithin(ws(), url.c_str(), 2000, 2000,
                                                 callback ? StateTrace::Callback : nullptr, &outcome.trace);
    }
    // Must follow the block above, because the peer thread creates its SSL object from this
    // context.
    SSL_CTX_free(server);
    return outcome;
  }
  std::unique_ptr<ClientInstance> instance_;
};

int Accept(HttpClient *) { return 1; }

TEST_F(ClientTls, UntrustedCertificateIsStateTwentyTwo) {
  TestCertificate certificate("peer.test");
  // No CA file exists yet, and the load reports that with 0.
  EXPECT_EQ(TnxKovaLoadClientSslContext(ws()), 0);
  // Refused at 22: 26, and not one HTTP byte.
  Outcome refused = Get(certificate, "https", "peer.test", [](HttpClient *c) { return KOVAClientState(c) == 22 ? 0 : 1; });
  EXPECT_EQ(refused.result, 0);
  // The 0 answered at 22 leads straight to 26; state 24 never appears.
  EXPECT_EQ(refused.trace.Text(), "0 19 22 26 ");
  EXPECT_EQ(refused.received, "");
  // No callback: refused as well.
  Outcome silent = Get(certificate, "https", "peer.test", nullptr, false);
  EXPECT_EQ(silent.result, 0);
  EXPECT_EQ(silent.received, "");
  // Accepted at 22: 24 and the request.
  Outcome accepted = Get(certificate, "https", "peer.test", Accept);
  EXPECT_EQ(accepted.trace.Text(), "0 19 22 24 1 16 2 3 4 5 6 8 10 11 13 14 ");
  EXPECT_EQ(accepted.received, "GET /s HTTP/1.0\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(accepted.serverName, "peer.test");
  // The finished request leaves nothing behind in the cache directory.
  EXPECT_TRUE(instance_->CacheFiles().empty());
}

TEST_F(ClientTls, TrustedCertificateAndNameMatching) {
  struct Case {
    const char *cn;
    const char *san;
    const char *scheme;
    const char *host;
    bool mismatch;
  } cases[] = {
      {"peer.test", "", "https", "peer.test", false},
      {"PEER.Test", "", "https", "peer.test", false},
      {"peer.test", "", "HTTPS", "peer.test", false},
      {"peer", "", "https", "peer.test", true},
      {"", "peer.test", "https", "peer.test", false},
      {"127.0.0.1", "", "https", "127.0.0.1", false},
      {"other.test", "", "https", "peer.test", true},
  };
  // Each row trusts its own certificate, so state 22 cannot occur and only the name comparison
  // differs. "peer" against host "peer.test" is a mismatch: a shorter name is not enough.
  for (const Case &c : cases) {
    TestCertificate certificate(c.cn, c.san);
    Trust(certificate);
    // Start values that no expected result equals, so a run that misses state 24 fails below.
    long verify = -1;
    std::string cn = "unset";
    Outcome outcome = Get(certificate, c.scheme, c.host, [&](HttpClient *client) {
      if (KOVAClientState(client) == 24) {
        verify = KOVAClientCertificateVerify(client);
        char buffer[64];
        KOVAClientCertificateCN(client, buffer, sizeof buffer);
        cn = buffer;
      }
      // Also accepts state 23, which is why mismatched rows still reach 13.
      return 1;
    });
    const std::string label = std::string(c.cn) + "/" + c.san + " " + c.scheme + "://" + c.host;
    EXPECT_FALSE(outcome.trace.Has(22)) << label;
    EXPECT_EQ(outcome.trace.Has(23), c.mismatch) << label;
    EXPECT_TRUE(outcome.trace.Has(13)) << label;
    // A wrong name does not change the verify result: it stays 0 and the mismatch shows only as
    // state 23.
    EXPECT_EQ(verify, 0) << label;
    EXPECT_EQ(cn, c.cn) << label;
  }
}

// The chain is trusted here, so the name alone causes the refusal: without a callback nobody can
// accept state 23.
TEST_F(ClientTls, MismatchWithoutCallbackIsRefused) {
  TestCertificate certificate("peer");
  Trust(certificate);
  Outcome outcome = Get(certificate, "https", "peer.test", nullptr, false);
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.received, "");
}

TEST_F(ClientTls, OldProtocolPeerGivesNoConnection) {
  TestCertificate certificate("peer.test");
  Trust(certificate);
  Outcome plain = Get(certificate, "https", "peer.test", Accept, true, TLS1_1_VERSION);
  // The peer offers at most TLS 1.1, so the handshake fails before any certificate state is
  // reported.
  EXPECT_EQ(plain.trace.Text(), "0 ");
  // An extension's own context that allows TLS 1.0 does not lower the minimum.
  SSL_CTX *lax = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(lax, 0);
  SSL_CTX_set_min_proto_version(lax, TLS1_VERSION);
  Outcome own = Get(certificate, "https", "peer.test", [lax](HttpClient *c) {
    // State 0 is reported before the handshake, so a context set here can still take part in it.
    if (KOVAClientState(c) == 0) KOVAClientSetSSLContext(c, lax);
    return 1;
  }, true, TLS1_1_VERSION);
  EXPECT_EQ(own.trace.Text(), "0 ");
  SSL_CTX_free(lax);
}

TEST_F(ClientTls, ExtensionContextIsUsedAndReleased) {
  TestCertificate certificate("peer.test");
  SSL_CTX *own = SSL_CTX_new(TLS_client_method());
  // Trust comes only from this store, as no CA file is written. The missing 22 in the trace proves
  // the client used this context.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(own), certificate.certificate);
  Outcome outcome = Get(certificate, "https", "peer.test", [own](HttpClient *c) {
    if (KOVAClientState(c) == 0) KOVAClientSetSSLContext(c, own);
    return 1;
  });
  EXPECT_EQ(outcome.trace.Text(), "0 19 24 1 16 2 3 4 5 6 8 10 11 13 14 ");
  // The test still owns its reference after the request and has to drop it.
  SSL_CTX_free(own);
}

TEST_F(ClientTls, CaFileWrittenAfterStartIsReadByTheNextLoad) {
  TestCertificate certificate("peer.test");
  EXPECT_EQ(TnxKovaLoadClientSslContext(ws()), 0);
  // Accept lets the untrusted request run on, so this first half differs from the second only in
  // state 22.
  Outcome before = Get(certificate, "https", "peer.test", Accept);
  EXPECT_TRUE(before.trace.Has(22));
  Trust(certificate);
  Outcome after = Get(certificate, "https", "peer.test", Accept);
  EXPECT_FALSE(after.trace.Has(22));
  EXPECT_TRUE(after.trace.Has(13));
}

TEST_F(ClientTls, SilentTlsPeerEndsWithinTheLimit) {
  // Accepts TCP, never speaks TLS: the handshake waits at most the receive limit.
  Peer peer([](PeerConnection &c) { c.ReadAll(3000); });
  StateTrace trace;
  const std::string url = "https://peer.test:" + std::to_string(peer.port()) + "/";
  // Both limits are far below the peer's 3000 ms wait, so the client is the side that gives up,
  // with result 0 and no state after 0.
  EXPECT_EQ(TnxKovaClientGetUrlWithin(ws(), url.c_str(), 500, 300, StateTrace::Callback, &trace), 0);
  EXPECT_EQ(trace.Text(), "0 ");
}

}  // namespace
