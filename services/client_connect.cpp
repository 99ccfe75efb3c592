// The connect step of the HTTP client: the rule for targets that are this instance,
// the cache-name reservation, TCP and TLS connects within the client's limits, the
// server-certificate check, and the connect to the instance that owns an extension.
#include <cerrno>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "foundation/foundation.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/proxy_prefix.h"
#include "server/url_text.h"
#include "server/working_set.h"
#include "services/client_deadlines.h"
#include "services/http_client.h"

namespace {

// Turns a target address into a connected client, or into null with the client freed.
// TnxKovaClientConnect fills in defaults, applies the rule about connecting to itself, reserves a
// cache file, opens the socket and runs the TLS handshake. The handshake does not judge the
// certificate: the caller must run ClientVerifyCert afterwards and before it sends anything.
// TnxKovaClientConnectExtension reaches the same connect through TnxKovaClientCheckRedirect, which
// decides whether an extension belongs to another instance.
constexpr const char kLabel[] = "client";
// Bounds the search for a free name; after 100 clashes in a row ReserveCacheFile gives up without
// storing a name.
constexpr int kReserveTries = 100;

bool Traced(uint32_t category) { return DebugCategory(category) != 0; }

// The host of an http or https URL: after the scheme (without case) up to ':', '/' or
// the end.
std::string UrlHost(const char *url) {
  const char *host = nullptr;
  size_t length = 0;
  const char *path = nullptr;
  size_t pathLength = 0;
  if (!SplitUrlHostPath(url, &host, &length, &path, &pathLength)) return std::string();
  // The split leaves the port in the host part, so "srv:8443" becomes "srv". An unreadable URL
  // gives an empty string, which callers must test for.
  const char *colon = static_cast<const char *>(memchr(host, ':', length));
  if (colon != nullptr) length = static_cast<size_t>(colon - host);
  return std::string(host, length);
}

// Reserves "<cache>/<unique>.tmp" by an exclusive create, so that no other thread or
// process writes into the same file. A name that could not be created for another
// reason than a clash stays unreserved: the response step then reports state 7.
void ReserveCacheFile(HttpClient *client) {
  const WorkingSet *ws = client->WorkingSet;
  if (ws->ClientCache == nullptr) return;
  MemoryRoot *root = &client->WorkingSet->MemoryRoot;
  for (int i = 0; i < kReserveTries; ++i) {
    // MakeUniqueName gets no size, so its result has to fit 15 characters and the terminator.
    char name[16];
    MakeUniqueName(name);
    const std::string path = std::string(ws->ClientCache) + "/" + name + ".tmp";
    const int fd = OSCreateExclusiveFile(path.c_str());
    // Only a name clash is worth another try; for other errors a new name would not help. errno is
    // read right after the create, before another call can change it.
    if (fd < 0 && errno == EEXIST) continue;
    SetPoolString(&client->CacheFileName, path.c_str(), root, &client->MemoryGroup, kLabel, __LINE__);
    if (fd >= 0) {
      // The descriptor is not needed, since the empty file left on disk is what holds the name.
      // CacheReserved records that this client created it.
      OSCloseFile(fd);
      client->CacheReserved = true;
    }
    return;
  }
}

void LogAddress(const char *text, const HttpClient *client, int error) {
  // The address is in network byte order, so its bytes in memory are already the dotted parts from
  // left to right.
  const uint8_t *a = reinterpret_cast<const uint8_t *>(&client->Address);
  if (error == 0) {
    if (Traced(DEBUG_CLIENT))
      DebugOutput("TnxKovaClientConnect[%d]: connected %d.%d.%d.%d:%u %s", client->LogId, a[0], a[1], a[2], a[3],
                  client->Port, CurrentTimeText());
  } else {
    // Failures are logged without any debug category, successes only under DEBUG_CLIENT. The code
    // is printed in hexadecimal, so 999 appears as 000003E7.
    DebugOutput("TnxKovaClientConnect[%d]: %d.%d.%d.%d:%u not connected error %08X %s", client->LogId, a[0], a[1],
                a[2], a[3], client->Port, static_cast<unsigned>(error), CurrentTimeText());
  }
  (void)text;
}

// The TLS handshake on the connected socket; 0 or the error.
int ConnectTls(HttpClient *client) {
  if (client->TlsContext == nullptr) {
    DebugOutput("TnxKovaClientConnect[%d]: SSL_new failed\n", client->LogId);
    return 999;
  }
  SSL *ssl = SSL_new(client->TlsContext);
  if (ssl == nullptr) {
    DebugOutput("TnxKovaClientConnect[%d]: SSL_new failed\n", client->LogId);
    ERR_clear_error();
    return 999;
  }
  // Stored at once, so that after a failure below the SSL stays with the client, which
  // TnxKovaClientConnect passes to TnxKovaClientFreeResources.
  client->Tls = ssl;
  // Per connection, so that a context an extension hands in cannot lower them.
  SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
  // A peer that closes the socket without a TLS close_notify is treated as an ordinary end of
  // data; OpenSSL 3 would otherwise report an error.
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (OSSetSslSocket(ssl, client->Socket) != 1) return 999;
  OSAttachSslDeadline(ssl, client->Socket);
  const std::string host = UrlHost(client->FullUrl);
  // The server name extension carries host names and not literal addresses, so a dotted address is
  // left out.
  if (!host.empty() && !OSParseDottedAddress(host.data(), host.size(), nullptr))
    SSL_set_tlsext_host_name(ssl, host.c_str());
  // Cleared first, so that an error left by an earlier wait is not taken for this handshake's.
  OSClearTlsWaitError();
  const int rc = SSL_connect(ssl);
  if (rc < 1) {
    // A recorded wait error says more than the general SSL code, so it is preferred. SSL_get_error
    // inspects the OpenSSL error queue and therefore has to run before ERR_clear_error.
    int error = OSLastTlsWaitError() != 0 ? OSLastTlsWaitError() : SSL_get_error(ssl, rc);
    OSClearTlsWaitError();
    ERR_clear_error();
    // Must not be 0, which the caller reads as a completed handshake.
    return error != 0 ? error : 999;
  }
  if (Traced(DEBUG_SSL_CLIENT)) {
    const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
    int bits = 0;
    SSL_CIPHER_get_bits(cipher, &bits);
    DebugOutput("TnxKovaClientConnect[%d]: %s %s %s %d bits\n", client->LogId, SSL_get_version(ssl),
                SSL_CIPHER_get_name(cipher), SSL_CIPHER_get_version(cipher), bits);
  }
  return 0;
}

}  // namespace

// Takes ownership of the client passed in: on success it is returned, and on every null return it
// has been handed to TnxKovaClientFreeResources. A null client asks for a new one to be created.
HttpClient *TnxKovaClientConnect(WorkingSet *ws, HttpClient *client, uint32_t address, uint16_t port, int useTls,
                                 int allowSelf) {
  if (ws == nullptr) {
    TnxKovaClientFreeResources(client);
    return nullptr;
  }
  // The defaults are filled in before the test for self, so address 0 with port 0 means this
  // instance and is refused when allowSelf is 0.
  if (address == 0) address = ws->HostNetIp;
  if (port == 0) port = static_cast<uint16_t>(WorkingSetPort(ws));
  const uint32_t loopback = OSHtonl(0x7F000001u);
  // Address and port must both match, so another port on the same host is still allowed.
  if (!allowSelf && (address == ws->HostNetIp || address == loopback) && port == WorkingSetPort(ws)) {
    TnxKovaClientFreeResources(client);
    return nullptr;
  }
  if (client == nullptr) client = TnxKovaClientCreate(ws, useTls);
  if (client == nullptr) return nullptr;
  client->Address = address;
  client->Port = port;
  ReserveCacheFile(client);

  ClientDeadlineScope deadlines(client);
  int error = 0;
  client->Socket = OSConnectTcpWithin(address, port, client->ConnectTimeout, client->SendStall, &error);
  if (client->Socket >= 0) {
    // Log lines identify the client by its socket number from here on.
    client->LogId = client->Socket;
    if (useTls == 1) error = ConnectTls(client);
  }
  client->Error = error;
  LogAddress("connect", client, error);
  // The socket is tested as well as the error, so a connect that failed without setting a code is
  // not returned as connected. Callers see only null; the code itself is in the log line above.
  if (error != 0 || client->Socket < 0) {
    TnxKovaClientFreeResources(client);
    return nullptr;
  }
  return client;
}

// Checks the certificate's chain and then its name, and returns 1 to accept. Each failed check is
// put to the progress callback, whose nonzero answer overrides it; without a callback the failure
// stands. Accepting an unverified chain does not skip the name check, so the callback may be asked
// twice. A missing certificate is refused without asking.
int ClientVerifyCert(HttpClient *client) {
  if (client == nullptr || client->Tls == nullptr) return 0;
  // This call returns a reference of its own, so from here on the function must reach X509_free
  // instead of returning early.
  X509 *certificate = SSL_get1_peer_certificate(client->Tls);
  if (certificate == nullptr) return 0;
  int accept = 1;
  const long verify = SSL_get_verify_result(client->Tls);
  if (verify != X509_V_OK) {
    client->State = CLIENT_CERT_UNVERIFIED;
    accept = client->Progress != nullptr ? (TnxKovaClientReport(client, CLIENT_CERT_UNVERIFIED) != 0 ? 1 : 0) : 0;
    DebugOutput("ClientVerifyCert[%d]: SSL client (%lx) internal cert verification failed %ld, user OK %d\n",
                client->LogId, reinterpret_cast<unsigned long>(client->Tls), verify, accept);
  }
  if (accept) {
    char cn[257] = {};
    const int length = X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, cn, sizeof cn);
    const std::string host = UrlHost(client->FullUrl);
    // A CN that holds a NUL (its length past the text) never matches.
    bool match = length > 0 && static_cast<size_t>(length) == strlen(cn) && host.size() == strlen(cn) &&
                 AsciiEqualNoCase(cn, host.c_str());
    if (!match && !host.empty()) {
      // When the common name differs, the certificate's alternative names can still match, as a
      // host name or an IP address. Wildcards are off, so a certificate for "*.srv.test" does not
      // cover "a.srv.test".
      match = X509_check_host(certificate, host.data(), host.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) == 1 ||
              X509_check_ip_asc(certificate, host.c_str(), 0) == 1;
    }
    if (!match) {
      client->State = CLIENT_CERT_NAME_MISMATCH;
      accept = client->Progress != nullptr ? (TnxKovaClientReport(client, CLIENT_CERT_NAME_MISMATCH) != 0 ? 1 : 0) : 0;
      DebugOutput("ClientVerifyCert[%d]: SSL client (%lx) cert name/host mismatch %s / %s, user OK %d\n",
                  client->LogId, reinterpret_cast<unsigned long>(client->Tls), cn, host.c_str(), accept);
    }
  }
  // Errors left in the queue by these checks could make a later SSL_get_error on this thread
  // misreport its own call.
  ERR_clear_error();
  X509_free(certificate);
  return accept;
}

// Returns 1 when the extension belongs to another instance, and 0 when it belongs to this one or
// the request has no extension. The outputs stay 0 if the extension's address does not parse.
int TnxKovaClientCheckRedirect(HttpRequest *request, uint32_t *address, uint16_t *port) {
  *address = 0;
  *port = 0;
  if (request == nullptr || request->WorkingSet == nullptr || request->Extension == nullptr) return 0;
  WorkingSet *ws = request->WorkingSet;
  const KOVAIsapiReference *extension = request->Extension;
  // Both fields are copied under one lock, so address and port belong together, and the parsing
  // runs after its release. strnlen bounds the copies in case an array is filled without a
  // terminator.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  const std::string hostAddress(extension->HostInetAddress,
                                strnlen(extension->HostInetAddress, sizeof extension->HostInetAddress));
  const std::string hostPort(extension->HostInetPort, strnlen(extension->HostInetPort, sizeof extension->HostInetPort));
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  // Rebuilds the URL prefix form so that ParseProxyRedirect can do the parsing. Address "a.b.c.d"
  // and port "8080" become "/Proxy/a_b_c_d/8080/".
  std::string prefix = "/Proxy/" + hostAddress + "/" + hostPort + "/";
  for (char &c : prefix) {
    if (c == '.') c = '_';
  }
  uint32_t a = 0;
  uint16_t p = 0;
  // A prefix that does not read (port "-1", a bad address) counts as another instance.
  if (ParseProxyRedirect(prefix.c_str(), &a, &p) == 0) return 1;
  *address = a;
  *port = p;
  return (a == ws->HostNetIp && p == WorkingSetPort(ws)) ? 0 : 1;
}

// Null means either that the extension is not on another instance or that the connect failed; the
// caller cannot tell these apart from the result.
HttpClient *TnxKovaClientConnectExtension(HttpRequest *request) {
  uint32_t address = 0;
  uint16_t port = 0;
  if (TnxKovaClientCheckRedirect(request, &address, &port) == 0) return nullptr;
  // An unreadable extension address arrives here as address 0 and port 0. The connect turns these
  // into this instance's own, and allowSelf 0 then refuses them, so the result is null and not a
  // connection to itself.
  return TnxKovaClientConnect(request->WorkingSet, nullptr, address, port, 0, 0);
}
