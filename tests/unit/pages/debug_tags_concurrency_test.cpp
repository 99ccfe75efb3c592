// The active-request rows rendered over and over while request threads of the same
// instance run keep-alive requests: every row is a copy taken under the server lock,
// so the sanitizers see no race and no record is read after its release.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "debug_tags_fixture.h"
#include "pages/debug_tags.h"
#include "server/extension_registry.h"
#include "server/listener_internal.h"

namespace kovatest {
namespace {

sockaddr_in Loopback() {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = inet_addr("127.0.0.1");
  peer.sin_port = htons(40000);
  return peer;
}

// A connection of a client: requests on it until the server closes it.
int Connect(WorkingSet *ws) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  timeval limit{5, 0};
  setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (StartRequest(ws, pair[0], Loopback(), nullptr) != 0) {
    close(pair[1]);
    return -1;
  }
  return pair[1];
}

// The extension's answer to every request; a request of a method the server does not
// know keeps its connection for the next one.
DWORD AnswerAndKeep(EXTENSION_CONTROL_BLOCK *ecb) {
  static const char kAnswer[] = "HTTP/1.0 200 Ok\r\nContent-length: 2\r\n\r\nok";
  DWORD length = sizeof kAnswer - 1;
  ecb->WriteClient(ecb->ConnID, const_cast<char *>(kAnswer), &length, 0);
  return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
}

// Sends one request (a GET, whose connection closes after it, or a request the
// extension keeps the connection for) and reads its answer; false once the connection
// is gone.
bool OneRequest(int client, int n, bool kept) {
  const std::string text = (kept ? "PING /page" : "GET /page") + std::to_string(n % 7) + ".txt?x='" +
                           std::to_string(n) + " HTTP/1.0\r\nConnection: Keep-Alive\r\nHost: server\r\n\r\n";
  if (send(client, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
  std::string answer;
  char piece[4096];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = recv(client, piece, sizeof piece, 0);
    if (got <= 0) return false;
    answer.append(piece, static_cast<size_t>(got));
  }
  const size_t length = answer.find("Content-length: ");
  if (length != std::string::npos) {
    size_t body = static_cast<size_t>(atol(answer.c_str() + length + 16));
    size_t have = answer.size() - (answer.find("\r\n\r\n") + 4);
    while (have < body) {
      const ssize_t got = recv(client, piece, sizeof piece, 0);
      if (got <= 0) return false;
      have += static_cast<size_t>(got);
    }
  }
  return true;
}

int Rows(const std::string &text) {
  int rows = 0;
  for (size_t at = text.find("] = new ObjectActiveHTTPRequest("); at != std::string::npos;
       at = text.find("] = new ObjectActiveHTTPRequest(", at + 1)) {
    ++rows;
  }
  return rows;
}

class ActiveRequestRows : public DebugTagsTest {};

TEST_F(ActiveRequestRows, RenderWhileRequestsComeAndGo) {
  SetDebugMode(true);
  g_administrator = true;
  TnxKovaServerHooks.RestrictAccess = [](HttpRequest *, int *) { return true; };
  KOVAIsapiReference record;
  TnxKovaInitIsapiReference(&record);
  snprintf(record.Name, sizeof record.Name, "/");
  snprintf(record.UrlBase, sizeof record.UrlBase, "%s", extensionBase_.c_str());
  record.HttpExtensionProc = AnswerAndKeep;
  record.Flags = KOVA_EXTENSION_RAW_HANDLER;
  KOVAIsapiReference *registered = nullptr;
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  TnxKovaRegisterIsapiReference(ws_, &record, &registered);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  ASSERT_NE(registered, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> again{0};  // answers on a kept connection
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int n = t; !stop.load() && n < 100000; ++n) {
        const int client = Connect(ws_);
        if (client < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        for (int k = 0; k < 5 && !stop.load() && OneRequest(client, n * 5 + k, t % 2 == 0); ++k) {
          ++answered;
          if (k > 0) ++again;
        }
        close(client);
      }
    });
  }
  int seen = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 1000000 && std::chrono::steady_clock::now() < end; ++i) {
    const std::string output = Run(DebugActiveRequests);
    ASSERT_EQ(output.rfind(kActiveRequestConstructor, 0), 0u);
    const int rows = Rows(output);
    const std::string count = "ActiveRequestCount = " + std::to_string(rows) + ";\r\n";
    ASSERT_GE(output.size(), count.size());
    EXPECT_EQ(output.substr(output.size() - count.size()), count);
    seen += rows;
    if (i > 200 && again.load() > 200 && seen > 0) break;
  }
  stop = true;
  for (std::thread &t : clients) t.join();
  EXPECT_GT(again.load(), 0);
  EXPECT_GT(seen, 0);
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = ws_->ActiveRequestCount.load() == 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(ws_->ListWalkers.load(), 0);

}

}  // namespace
}  // namespace kovatest
