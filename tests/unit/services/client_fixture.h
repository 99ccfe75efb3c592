// A client-side test instance (a WorkingSet with its own root, cache directory and
// configuration base), a loopback peer that records what the client sent and answers
// with a script (plain or TLS), a state recorder for progress callbacks, and
// certificate helpers.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "foundation/foundation.h"
#include "server/pool_strings.h"
#include "server/working_set.h"
#include "services/services.h"
#include "test_env.h"

namespace kovatest {

// Supplies both ends of a client request inside one test process. A ClientInstance owns the
// WorkingSet a request runs on, while a Peer accepts loopback connections on its own thread and
// hands each usable one to a script as a PeerConnection. The test puts the peer's port in the URL
// and passes StateTrace::Callback with a StateTrace as user object, so the reported states collect
// there. TestCertificate adds the key, server context and PEM file for TLS. Requests and the
// server name cross threads under the Peer mutex; what a script captures itself is settled only
// after the Peer's destructor has joined the thread.
class ClientInstance {
 public:
  explicit ClientInstance(const std::string &base, int ownPort = 1) : base_(base) {
    ws_ = TnxKovaAllocateWorkingSet("test", __LINE__);
    parameters_.Size = sizeof(StartupParameters);
    snprintf(parameters_.WBEMDirectory, sizeof parameters_.WBEMDirectory, "%s", base.c_str());
    // The working set keeps a pointer into this object, so the ClientInstance must outlive its
    // use.
    ws_->Parameters = &parameters_;
    const std::string cache = base + "/cache";
    // Creates one level only, so base must exist already; a cache directory that is already there
    // is kept.
    mkdir(cache.c_str(), 0700);
    // Allocated from the working set's own root, so the destructor's pool release covers it.
    ws_->ClientCache = DuplicatePoolString(cache.c_str(), &ws_->MemoryRoot, &ws_->MemoryGroup, "test", __LINE__);
    ws_->HostNetIp = htonl(INADDR_LOOPBACK);
    ws_->Port = static_cast<uint32_t>(ownPort);
  }
  ~ClientInstance() {
    // The TLS context goes first, while the working set is still intact; the pools follow.
    FreeClientSslContext(ws_);
    TnxKovaFreePools(ws_->MemoryRoot, "test", __LINE__);
  }
  WorkingSet *get() { return ws_; }
  WorkingSet *operator->() { return ws_; }
  std::string cache() const { return base_ + "/cache"; }
  // Files left in the cache directory.
  std::vector<std::string> CacheFiles() const {
    std::vector<std::string> names;
    for (const std::string &name : ListDirectory(cache())) names.push_back(name);
    return names;
  }
  // A directory that cannot be opened gives the same empty list as an empty one. Names come in
  // readdir order, which is unspecified, so sort before comparing several.
  static std::vector<std::string> ListDirectory(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return names;
    while (dirent *e = readdir(dir)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(dir);
    return names;
  }

 private:
  std::string base_;
  WorkingSet *ws_ = nullptr;
  StartupParameters parameters_{};
};

// Records every state a request reports; answers come from `answer` (1 when unset).
struct StateTrace {
  std::vector<int> states;
  std::function<int(HttpClient *)> answer;
  std::string body;  // bytes seen at state 10
  // One length per report of state 10, zero included, so the pieces can be told apart after body
  // has joined them.
  std::vector<int> chunks;
  std::string cacheFile;
  int status = 0;

  // Static, to fit a plain function pointer; the trace comes back through the user object, which
  // must therefore be a StateTrace. The state is stored before the answer is asked for, so a
  // refused state is still in the list.
  static int Callback(HttpClient *client) {
    auto *trace = static_cast<StateTrace *>(KOVAClientGetUserObject(client));
    const int state = KOVAClientState(client);
    trace->states.push_back(state);
    if (state == 10) {
      int length = 0;
      const char *data = KOVAClientCacheBuffer(client, &length);
      trace->chunks.push_back(length);
      // Appending by length keeps zero bytes that a C string would cut off.
      if (data != nullptr && length > 0) trace->body.append(data, static_cast<size_t>(length));
    }
    if (state == 13) trace->status = KOVAClientStatus(client);
    if (state == 19 && KOVAClientCacheFileName(client) != nullptr) trace->cacheFile = KOVAClientCacheFileName(client);
    return trace->answer ? trace->answer(client) : 1;
  }
  bool Has(int state) const {
    for (int s : states) {
      if (s == state) return true;
    }
    return false;
  }
  // Each number is followed by a space, the last one too: states 0 and 19 give "0 19 ", which is
  // the form expected strings need.
  std::string Text() const {
    std::string text;
    for (int s : states) text += std::to_string(s) + " ";
    return text;
  }
};

// One accepted connection of a Peer.
class PeerConnection {
 public:
  // Borrows both handles. Peer::Run frees them when the script returns, so a script must neither
  // close nor keep them.
  PeerConnection(int fd, SSL *ssl) : fd_(fd), ssl_(ssl) {}
  bool Send(const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
      // A write may take only part of the data, hence the loop. On a plain socket MSG_NOSIGNAL
      // turns a write to a closed connection into an error; SIGPIPE would end the whole test
      // process.
      const int n = ssl_ != nullptr ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                                    : static_cast<int>(::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until the blank line and a Content-Length body, or the peer stops (5 s).
  std::string ReadRequest() {
    std::string data;
    size_t want = std::string::npos;
    for (int rounds = 0; rounds < 10000; ++rounds) {
      const size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        // Total length to wait for. With the blank line at offset 40 and "Content-Length: 5", want
        // is 40 + 4 + 5 = 49. The 17 skips the line break and the header name with its colon, and
        // a match beyond the blank line is body text and is ignored.
        want = end + 4;
        const char *cl = strcasestr(data.c_str(), "\r\nContent-Length:");
        if (cl != nullptr && cl < data.c_str() + end) want += strtoul(cl + 17, nullptr, 10);
      }
      if (want != std::string::npos && data.size() >= want) break;
      char buffer[8192];
      const int n = Receive(buffer, sizeof buffer, 5000);
      // Silence, close and error all end the read; the caller gets whatever arrived until then.
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }
  // Everything until the client closes (or 5 s of silence).
  std::string ReadAll(int waitMs = 5000) {
    std::string data;
    for (int rounds = 0; rounds < 10000; ++rounds) {
      char buffer[8192];
      const int n = Receive(buffer, sizeof buffer, waitMs);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }
  int Receive(char *buffer, int size, int waitMs) {
    // Bytes already decrypted inside the SSL object do not make the socket readable, so polling
    // for them would wait in vain. A timeout returns 0, just like an orderly close.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, waitMs) <= 0) return 0;
    }
    return ssl_ != nullptr ? SSL_read(ssl_, buffer, size) : static_cast<int>(::recv(fd_, buffer, size, 0));
  }
  int fd() const { return fd_; }
  SSL *ssl() const { return ssl_; }

 private:
  int fd_;
  SSL *ssl_;
};

// A loopback server on 127.0.0.1 that accepts up to `connections` connections, one at
// a time, and runs the script on each. Every wait is bounded.
class Peer {
 public:
  using Script = std::function<void(PeerConnection &)>;
  explicit Peer(Script script, int connections = 1, SSL_CTX *tls = nullptr, int backlog = 16)
      : script_(std::move(script)), tls_(tls) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener_, backlog);
    socklen_t length = sizeof address;
    // The address was bound with port 0, so the kernel picked a free port; this reads it back.
    getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the listener and the members declared after thread_ are ready. With 0
    // connections no thread runs: clients can connect through the backlog but are never answered.
    if (connections > 0) thread_ = std::thread([this, connections] { Run(connections); });
  }
  // Run sees the flag within about 100 ms when idle, otherwise after the current script returns.
  // The listener is closed after the join because Run still polls it.
  ~Peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  int listener() const { return listener_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // An index past the end gives "", the same as a recorded empty request.
  std::string request(size_t i = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < requests_.size() ? requests_[i] : std::string();
  }
  std::string serverName() {
    std::lock_guard<std::mutex> lock(mutex_);
    return serverName_;
  }
  void Record(const std::string &request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  int accepted() const { return accepted_; }

 private:
  void Run(int connections) {
    // Only an accepted connection advances i; poll timeouts and failed accepts do not use one up.
    for (int i = 0; i < connections && !stop_; ) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++i;
      ++accepted_;
      SSL *ssl = nullptr;
      if (tls_ != nullptr) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, fd);
        timeval limit{5, 0};
        // Bounds a handshake with a client that connects and stays silent, since SSL_accept has no
        // poll in front of it.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // A failed handshake still counts as accepted and uses up a connection, but the script
        // never runs.
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(fd);
          continue;
        }
        const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        // The lock ends with this block, before the script starts, so a script may call Record
        // without deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        serverName_ = name != nullptr ? name : "";
      }
      PeerConnection connection(fd, ssl);
      script_(connection);
      if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(fd);
    }
  }

  Script script_;
  SSL_CTX *tls_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::string serverName_;
};

// A peer script: records the request, sends the answer, closes.
inline Peer::Script Answer(Peer *&self, std::string response) {
  return [&self, response](PeerConnection &c) {
    const std::string request = c.ReadRequest();
    if (self != nullptr) self->Record(request);
    c.Send(response);
  };
}

// A key and a self-signed certificate with the given CN (empty: none) and DNS SAN
// (empty: none).
struct TestCertificate {
  EVP_PKEY *key = nullptr;
  X509 *certificate = nullptr;
  TestCertificate(const std::string &cn, const std::string &san = "") {
    key = EVP_RSA_gen(2048);
    certificate = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME *name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Test"), -1, -1, 0);
    if (!cn.empty())
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1,
                                 -1, 0);
    // Issuer equals subject, which makes it self-signed. The name is copied, so this must follow
    // the last entry added.
    X509_set_issuer_name(certificate, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
    if (X509_EXTENSION *bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE")) {
      X509_add_ext(certificate, bc, -1);
      X509_EXTENSION_free(bc);
    }
    if (!san.empty()) {
      const std::string value = "DNS:" + san;
      if (X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, value.c_str())) {
        X509_add_ext(certificate, ext, -1);
        X509_EXTENSION_free(ext);
      }
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    X509_sign(certificate, key, EVP_sha256());
  }
  ~TestCertificate() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  // A server context with this certificate; maxVersion 0 for none.
  SSL_CTX *ServerContext(int maxVersion = 0) const {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, certificate);
    SSL_CTX_use_PrivateKey(ctx, key);
    if (maxVersion != 0) {
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_min_proto_version(ctx, 0);
      SSL_CTX_set_max_proto_version(ctx, maxVersion);
    }
    return ctx;
  }
  // Replaces an existing file and writes the certificate only, never the key.
  bool WritePem(const std::string &path) const {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = PEM_write_X509(f, certificate) == 1;
    fclose(f);
    return ok;
  }
};

}  // namespace kovatest
