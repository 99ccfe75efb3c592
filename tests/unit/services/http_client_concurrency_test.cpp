// The client under threads: exported requests and forwarder connects to this instance
// side by side, and TLS requests while another thread swaps the client context.
#include <arpa/inet.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_fixture.h"

namespace {

using kovatest::ClientInstance;
using kovatest::Peer;
using kovatest::PeerConnection;

const char kOk[] = "HTTP/1.0 200 OK\r\nContent-length: 2\r\n\r\nok";

void Serve(PeerConnection &c) {
  c.ReadRequest();
  c.Send(kOk);
}

int CountCompletion(HttpClient *client) {
  // State 13 reports a completed response. The counter is atomic because callbacks of several
  // request threads share it.
  if (KOVAClientState(client) == 13) static_cast<std::atomic<int> *>(KOVAClientGetUserObject(client))->fetch_add(1);
  // Accept a certificate the empty CA file cannot verify.
  return 1;
}

class ClientConcurrency : public kovatest::HermeticTest {};

TEST_F(ClientConcurrency, ForwarderConnectsNeverReachThisInstance) {
  ClientInstance instance(dir_.path());
  constexpr int kThreads = 3;
  constexpr int kEach = 8;
  // The peer is set up for exactly the 3 * 8 = 24 exported requests, so a forwarder connection
  // would take the place of one of them.
  Peer peer(Serve, kThreads * kEach);
  // With the peer's port as its own, the instance regards the peer's address as itself, which is
  // what the forwarder calls must refuse.
  instance->Port = static_cast<uint32_t>(peer.port());
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
  std::atomic<int> completed{0};
  std::atomic<int> forwarded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) KOVAClientGetUrl(instance.get(), url.c_str(), CountCompletion, &completed);
    });
    threads.emplace_back([&] {
      // Four times as many attempts as requests keep the refusals running alongside permitted
      // connects to the same address.
      for (int i = 0; i < kEach * 4; ++i) {
        HttpClient *client = TnxKovaClientConnect(instance.get(), nullptr, htonl(INADDR_LOOPBACK),
                                                  static_cast<uint16_t>(peer.port()), 0, 0);
        if (client != nullptr) {
          forwarded.fetch_add(1);
          TnxKovaClientFreeResources(client);
        }
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(forwarded.load(), 0);
  EXPECT_EQ(completed.load(), kThreads * kEach);
  EXPECT_EQ(instance->ClientCount.load(), 0);
}

TEST_F(ClientConcurrency, TlsRequestsWhileTheContextIsSwapped) {
  ClientInstance instance(dir_.path());
  kovatest::TestCertificate certificate("127.0.0.1");
  SSL_CTX *server = certificate.ServerContext();
  constexpr int kThreads = 3;
  constexpr int kEach = 5;
  std::atomic<int> completed{0};
  {
    Peer peer(Serve, kThreads * kEach, server);
    const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";
    // Loaded once before the threads start, so the first request already finds a context.
    TnxKovaLoadClientSslContext(instance.get());
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      // The loop ends at 500 swaps or when the requests are done, whichever comes first.
      for (int i = 0; i < 500 && !done; ++i) TnxKovaLoadClientSslContext(instance.get());
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i)
          TnxKovaClientGetUrlWithin(instance.get(), url.c_str(), 5000, 5000, CountCompletion, &completed);
      });
    }
    // The request threads are joined before done is set, so the swapper is not told to stop while
    // requests are still running.
    for (std::thread &t : threads) t.join();
    done = true;
    swapper.join();
  }
  // The inner block has ended and destroyed the peer, so the test gives up its context only after
  // the peer's use of it.
  SSL_CTX_free(server);
  EXPECT_EQ(completed.load(), kThreads * kEach);
  EXPECT_EQ(instance->ClientCount.load(), 0);
}

}  // namespace
