// The page engine's remote tag fetch through TnxKovaProxy: with a forwarder that sends
// the request line and reads the answer, a 200 with a body leaves the file on the
// request's temporary-file stack; other answers, and no forwarder, leave nothing.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "server/http_request.h"
#include "server/server_hooks.h"

namespace {

using kovatest::ClientInstance;
using kovatest::Peer;

std::vector<std::string> g_pushed;

int RecordPush(HttpRequest *, const char *path) {
  g_pushed.emplace_back(path);
  return 1;
}

// What the forwarder will do: the line as given, then the answer read and the client freed.
int SendLineAndRead(HttpClient *client, HttpRequest *, const char *requestLine, ClientDoneCallback done) {
  TnxKovaClientSetupRequest(client, nullptr, nullptr, requestLine, 0, done);
  TnxKovaClientSendRequest(client, nullptr, 0, nullptr);
  TnxKovaClientFreeResources(client);
  return 0;
}

class TagFetch : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    instance_ = std::make_unique<ClientInstance>(dir_.path());
    g_pushed.clear();
    TnxKovaServerHooks.PushTempFile = RecordPush;
    request_.WorkingSet = instance_->get();
    ecb_.ConnID = &request_;
  }
  void TearDown() override {
    g_TnxKovaSetupProxy = nullptr;
    TnxKovaServerHooks = kDefaultServerHooks;
    for (const std::string &path : g_pushed) unlink(path.c_str());
    EXPECT_EQ(instance_->get()->ClientCount.load(), 0);
    instance_.reset();
  }
  std::unique_ptr<ClientInstance> instance_;
  HttpRequest request_{};
  EXTENSION_CONTROL_BLOCK ecb_{};
};

TEST_F(TagFetch, AnswersBecomeFilesOrStatuses) {
  g_TnxKovaSetupProxy = SendLineAndRead;
  struct Case {
    std::string response;
    int status;
    std::string file;
  } cases[] = {{"HTTP/1.0 200 OK\r\nContent-length: 4\r\n\r\ntext", 200, "text"},
               {"HTTP/1.0 200 OK\r\nContent-length: 0\r\n\r\n", 204, ""},
               {"HTTP/1.0 404 Not Found\r\nContent-length: 2\r\n\r\nno", 404, ""}};
  for (const Case &c : cases) {
    g_pushed.clear();
    ASSERT_TRUE(instance_->CacheFiles().empty());
    Peer *self = nullptr;
    Peer peer(kovatest::Answer(self, c.response));
    self = &peer;
    // The peer stands for this very instance: the fetch may reach itself.
    instance_->get()->Port = static_cast<uint32_t>(peer.port());
    char path[260] = "unchanged";
    EXPECT_EQ(TnxKovaFetchTagFile(&ecb_, peer.port(), "GET /Proxy/LookupTag/ext?Tag HTTP/1.0", path), c.status);
    EXPECT_EQ(peer.request(), "GET /Proxy/LookupTag/ext?Tag HTTP/1.0\r\n\r\n");
    if (c.file.empty()) {
      EXPECT_STREQ(path, "");
      EXPECT_TRUE(g_pushed.empty());
      EXPECT_TRUE(instance_->CacheFiles().empty());
    } else {
      ASSERT_EQ(g_pushed.size(), 1u);
      EXPECT_EQ(g_pushed[0], path);
      EXPECT_EQ(kovatest::ReadFile(path), c.file);
      unlink(path);  // as the request's end would
    }
  }
}

TEST_F(TagFetch, WithoutForwarderNothingIsFetched) {
  Peer *self = nullptr;
  Peer peer(kovatest::Answer(self, "HTTP/1.0 200 OK\r\nContent-length: 4\r\n\r\ntext"));
  self = &peer;
  char path[260] = "unchanged";
  EXPECT_EQ(TnxKovaFetchTagFile(&ecb_, peer.port(), "GET /Proxy/LookupTag/ext?Tag HTTP/1.0", path), 0);
  EXPECT_STREQ(path, "");
  EXPECT_TRUE(g_pushed.empty());
  EXPECT_TRUE(instance_->CacheFiles().empty());
}

}  // namespace
