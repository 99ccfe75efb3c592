// KOVAClientGetUrl of a 64 KiB body from a loopback server against a libcurl easy
// handle on the same URL: a new connection each, both writing the body to a file.
// Printed as the ratio of the times per request (the inverse of requests per second).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "foundation/foundation.h"
#include "server/pool_strings.h"
#include "server/working_set.h"
#include "services/services.h"

#include "ratio_reporter.h"

namespace {

// Times one HTTP GET made two ways against a server thread in the same process. main stores an
// Instance and a BodyServer in globals before the benchmarks run, because KovaGet and CurlGet take
// the URL from the one and their working data from the other. KovaGet learns the body length
// through the CountBody callback, while CurlGet relies on libcurl's result code. The server
// handles connections one after another, so a client must close its connection before the next one
// is answered.
constexpr size_t kBody = 64 * 1024;

// Answers every connection with the same 64 KiB response, then closes it.
class BodyServer {
 public:
  BodyServer() {
    response_ = "HTTP/1.0 200 OK\r\nContent-length: " + std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, 'b');
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener_, SOMAXCONN);
    socklen_t length = sizeof address;
    // The address was bound with port 0, so the kernel picked a free port; it is read back here
    // for Url().
    getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Starts last because Run uses response_ and listener_. A client that connects before the
    // thread polls waits in the listen backlog.
    thread_ = std::thread([this] { Run(); });
  }
  ~BodyServer() {
    // An idle Run sees the flag within about 100 ms, the timeout of its poll. The join comes
    // before the close so that the thread does not poll a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/body"; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buffer[4096];
      // The blank line may arrive split over two reads, so the search covers everything received
      // so far. Two seconds of silence, an error or an end of stream also leave the loop, and the
      // response is sent all the same.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      ::send(fd, response_.data(), response_.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      // Reads until the client closes. Closing with unread input can make TCP send a reset, which
      // may cost the client response bytes it has not read yet.
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(fd);
    }
  }
  std::string response_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Instance {
  WorkingSet *ws = nullptr;
  // ws->Parameters points at this member, so the Instance must stay in place while ws is in use.
  StartupParameters parameters{};
  std::string base;
  Instance() {
    char directory[] = "/tmp/kova-bench-client-XXXXXX";
    base = mkdtemp(directory);
    const std::string cache = base + "/cache";
    mkdir(cache.c_str(), 0700);
    ws = TnxKovaAllocateWorkingSet("bench", __LINE__);
    parameters.Size = sizeof parameters;
    snprintf(parameters.WBEMDirectory, sizeof parameters.WBEMDirectory, "%s", base.c_str());
    ws->Parameters = &parameters;
    ws->ClientCache = DuplicatePoolString(cache.c_str(), &ws->MemoryRoot, &ws->MemoryGroup, "bench", __LINE__);
    ws->Port = 1;
  }
};

BodyServer *g_server = nullptr;
Instance *g_instance = nullptr;

int CountBody(HttpClient *client) {
  if (KOVAClientState(client) == 13) *static_cast<int *>(KOVAClientGetUserObject(client)) = KOVAClientCacheLength(client);
  return 1;
}

void KovaGet(benchmark::State &state) {
  const std::string url = g_server->Url();
  for (auto _ : state) {
    // Starts from 0 in each round, so a request that reports no length fails the check below
    // instead of passing on the previous result.
    int received = 0;
    KOVAClientGetUrl(g_instance->ws, url.c_str(), CountBody, &received);
    if (received != static_cast<int>(kBody)) state.SkipWithError("short body");
  }
}

size_t WriteToFile(char *data, size_t size, size_t count, void *file) {
  // libcurl takes a result other than size * count as a write error, so fwrite's item count is
  // turned back into bytes.
  return fwrite(data, size, count, static_cast<FILE *>(file)) * size;
}

void CurlGet(benchmark::State &state) {
  const std::string url = g_server->Url();
  const std::string path = g_instance->base + "/curl.tmp";
  for (auto _ : state) {
    FILE *file = fopen(path.c_str(), "wb");
    // A new handle has no cached connection to reuse. Creating it and handling the file are part
    // of the timed loop.
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
    curl_easy_cleanup(curl);
    fclose(file);
    unlink(path.c_str());
  }
}

}  // namespace

// UseRealTime counts the wait for the server thread, which CPU time would miss, and appends
// /real_time to the name. The names in main must match that, or the ratio line is left out.
BENCHMARK(KovaGet)->Name("kova/get_64k")->UseRealTime();
BENCHMARK(CurlGet)->Name("curl/get_64k")->UseRealTime();

int main(int argc, char **argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  g_instance = new Instance;
  g_server = new BodyServer;
  const int result = kovabench::RunWithRatios(
      argc, argv, {{"64 KiB GET KOVAClientGetUrl / libcurl easy handle (time per request)", "kova/get_64k/real_time", "curl/get_64k/real_time"}});
  delete g_server;
  curl_global_cleanup();
  return result;
}
