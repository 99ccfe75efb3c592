// The exported HTTP client: the request calls and their driver, the accessors that a
// progress callback reads and steers the request with, the server's own GET with its
// time limits, and the forwarding of a page engine's request line.
#include <climits>
#include <cstring>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/send_layer.h"
#include "server/url_text.h"
#include "server/working_set.h"
#include "services/client_deadlines.h"
#include "services/services.h"
#include "tnxkova/client.h"

// Carries an outgoing HTTP request from its URL to its result in one call. The get and post entry
// points differ just in the arguments they hand to ClientProcessUrl, which parses the URL, creates
// an HttpClient, connects, checks the certificate under TLS, sends and frees the client. Between
// those steps it reports a state to the progress callback, and the KOVAClient accessors work on
// the client passed there, so a setting counts only if it is made before the step that reads it.
// TnxKovaProxy creates and connects a client too, but hands it to the function in
// g_TnxKovaSetupProxy.
TnxKovaSetupProxyFunction g_TnxKovaSetupProxy = nullptr;

namespace {

constexpr const char kLabel[] = "client";

// The done callback that ClientProcessUrl has to supply; it does no work because the response is
// examined after TnxKovaClientSendRequest returns.
int ClientProcessUrlDone(HttpClient *) { return 0; }

// Reports a failure that happens before a real client exists. The HttpClient lives on this stack
// frame, so the callback must not keep the pointer after it returns.
int ReportTemporary(ClientProgressCallback progress, int state, int error, void *object) {
  if (progress == nullptr) return 0;
  HttpClient temporary;
  TnxKovaClientInitTemporary(&temporary, state, error, object);
  return progress(&temporary);
}

// Recognizes a redirect to the login page by prefix and without case: a 302 to "/TNXLOGIN.HTM?a=1"
// matches, while a Location that begins with a scheme and host does not.
bool LoginRequired(const HttpClient *client) {
  return client->Status == 302 && client->Location != nullptr && AsciiStartsWithNoCase(client->Location, "/tnxlogin.htm");
}

}  // namespace

// Returns 1 for a URL over the length limit, 450 when the answer is a redirect to the login page,
// and 0 otherwise. Since 0 also covers an unusable URL, a failed connect and a refused
// certificate, a caller that must tell these from success has to follow the states its callback
// receives.
int ClientProcessUrl(WorkingSet *ws, const char *method, const char *url, const char *contentType,
                     const char *bodyFile, const void *body, int bodyLength, ClientProgressCallback progress,
                     void *object, int connectMs, int waitMs) {
  if (ws == nullptr) return 0;
  if (url != nullptr && strlen(url) > static_cast<size_t>(kMaxClientUrl)) {
    ReportTemporary(progress, CLIENT_URL_TOO_LONG, 1, object);
    return 1;
  }
  uint32_t address = 0;
  uint16_t port = 0;
  const char *path = nullptr;
  // Kind 1 continues without TLS and kind 2 with it; any other kind ends here. The callback then
  // sees error -1 for kind -1 and error 1 for the rest.
  const int kind = ParseClientUrl(url, &address, &port, &path);
  if (kind != 1 && kind != 2) {
    ReportTemporary(progress, CLIENT_URL_UNUSABLE, kind == -1 ? -1 : 1, object);
    return 0;
  }
  const int useTls = kind == 2 ? 1 : 0;
  HttpClient *client = TnxKovaClientCreate(ws, useTls);
  if (client == nullptr) return 0;
  // Needed before the connect: the TLS server name and the certificate's name check both take the
  // host from FullUrl, not from the address connected to.
  TnxKovaClientSetFullUrl(client, url);
  TnxKovaClientSetCallback(client, progress);
  TnxKovaClientSetUserObject(client, object);
  TnxKovaClientSetTimeLimits(client, connectMs, waitMs);
  ClientDeadlineScope deadlines(client);
  // This report comes before the proxy decision and the handshake, so it is the callback's chance
  // to call KOVAClientDisableProxy or KOVAClientSetSSLContext with effect.
  TnxKovaClientReport(client, CLIENT_CREATED);

  uint32_t target = address;
  uint16_t targetPort = port;
  std::string uri = path != nullptr ? path : "/";
  const uint32_t loopback = OSHtonl(0x7F000001u);
  // Loopback and the instance's own address are reached directly even when a proxy is set. Both
  // sides of the comparison are in network byte order, hence the OSHtonl.
  if (client->ClientProxyUrl != nullptr && address != loopback && address != ws->HostNetIp) {
    uint32_t proxyAddress = 0;
    uint16_t proxyPort = 0;
    const char *proxyPath = nullptr;
    const int proxyKind = ParseClientUrl(client->ClientProxyUrl, &proxyAddress, &proxyPort, &proxyPath);
    if (proxyKind == 1 || proxyKind == 2) {
      target = proxyAddress;
      targetPort = proxyPort;
      // A proxy needs the absolute URL in the request line to know the target, where a direct
      // request carries just the path. If the proxy's URL does not parse, target and uri keep
      // their direct values.
      uri = url;
    }
  }
  // On failure the client has already been freed by the callee, so a null result must return
  // without touching the old pointer. The final 1 permits a request to this same instance.
  client = TnxKovaClientConnect(ws, client, target, targetPort, useTls, 1);
  if (client == nullptr) return 0;
  TnxKovaClientReport(client, CLIENT_CONNECTED);

  if (client->Tls != nullptr) {
    int accept = ClientVerifyCert(client);
    client->State = CLIENT_CERT_CHECKED;
    // The callback has the last word on an accepted certificate, and returning 0 refuses it. It is
    // not asked here once ClientVerifyCert has refused, so it cannot reverse that. No request has
    // been sent yet at this point.
    if (accept && client->Progress != nullptr) accept = client->Progress(client) != 0 ? 1 : 0;
    if (!accept) {
      TnxKovaClientReport(client, CLIENT_REFUSED);
      TnxKovaClientFreeResources(client);
      return 0;
    }
  }

  TnxKovaClientSetupRequest(client, method, uri.c_str(), "HTTP/1.0", 0, ClientProcessUrlDone);
  // NoCookie is read here, after the created, connected and certificate reports, so
  // KOVAClientDisableCookie works from any of those callbacks.
  if (client->NoCookie) {
    TnxKovaClientAddHeader(client, "Tarnex-WBEM-Flags", "NoCookie");
  } else {
    TnxKovaClientManageCookie(client, nullptr);
  }
  if (contentType != nullptr) TnxKovaClientAddHeader(client, "Content-Type", contentType);
  // A body file wins over a memory body: with both given, the send below gets a null body and
  // length 0. The file is opened before the header is added because BodyFileLength is read from
  // the client after the open succeeds.
  if (bodyFile != nullptr) {
    if (TnxKovaClientOpenBodyFile(client, bodyFile))
      TnxKovaClientAddHeader(client, "Content-Length", std::to_string(client->BodyFileLength).c_str());
  } else if (body != nullptr && bodyLength > 0) {
    TnxKovaClientAddHeader(client, "Content-Length", std::to_string(bodyLength).c_str());
  }
  TnxKovaClientSendRequest(client, bodyFile != nullptr ? nullptr : body, bodyFile != nullptr ? 0 : bodyLength,
                           bodyFile);

  int result = 0;
  if (LoginRequired(client)) {
    result = 450;
    if (DebugCategory(DEBUG_CLIENT) || DebugCategory(DEBUG_SSL_CLIENT)) {
      // The text is cut at the first '?', which keeps query values out of the log.
      const std::string shown(url, strcspn(url, "?"));
      DebugOutput("ClientProcessUrl: url<%s> - nym login required\n", shown.c_str());
    }
    // Reported before the client is freed, so that the callback can still read the status and
    // headers.
    TnxKovaClientReport(client, CLIENT_LOGIN_REQUIRED);
  }
  TnxKovaClientFreeResources(client);
  return result;
}

// Same as KOVAClientGetUrl except that the caller sets the connect and wait limits, where the
// exported calls pass 0 for both.
int TnxKovaClientGetUrlWithin(WorkingSet *ws, const char *url, int connectMs, int waitMs,
                              ClientProgressCallback progress, void *object) {
  return ClientProcessUrl(ws, "GET", url, nullptr, nullptr, nullptr, 0, progress, object, connectMs, waitMs);
}

// Connects without TLS and passes the connection on. The result is 0 on every path, so it says
// nothing about success. With allowSelf 0, a target that is this instance's own address and port
// is refused by TnxKovaClientConnect.
int TnxKovaProxy(HttpRequest *request, uint32_t address, uint16_t port, const char *requestLine,
                 ClientProgressCallback progress, void *object, ClientDoneCallback done, int allowSelf) {
  if (request == nullptr || request->WorkingSet == nullptr) return 0;
  WorkingSet *ws = request->WorkingSet;
  HttpClient *client = TnxKovaClientCreate(ws, 0);
  if (client == nullptr) return 0;
  TnxKovaClientSetCallback(client, progress);
  TnxKovaClientSetUserObject(client, object);
  TnxKovaClientReport(client, CLIENT_CREATED);
  client = TnxKovaClientConnect(ws, client, address, port, 0, allowSelf);
  if (client == nullptr) return 0;
  TnxKovaClientReport(client, CLIENT_CONNECTED);
  if (DebugCategory(DEBUG_FORM)) {
    const std::string line = requestLine != nullptr ? std::string(requestLine, strcspn(requestLine, "?")) : "";
    DebugOutput("TnxKovaProxy[%d->%d]: '%s'\n", request->LogSocket, client->LogId, line.c_str());
  }
  // With no setup function installed nobody would take over the connected client, so it is freed
  // here. Otherwise it goes to that function and must not be used or freed here afterwards.
  if (g_TnxKovaSetupProxy == nullptr) {
    TnxKovaClientFreeResources(client);
    return 0;
  }
  g_TnxKovaSetupProxy(client, request, requestLine, done);
  return 0;
}

// ---- Exports ----

int KOVAClientGetUrl(WorkingSet *ws, const char *url, ClientProgressCallback callback, void *object) {
  return ClientProcessUrl(ws, "GET", url, nullptr, nullptr, nullptr, 0, callback, object, 0, 0);
}

int KOVAClientPostUrl(WorkingSet *ws, const char *url, const char *contentType, const char *bodyFile,
                      ClientProgressCallback callback, void *object) {
  return ClientProcessUrl(ws, "POST", url, contentType, bodyFile, nullptr, 0, callback, object, 0, 0);
}

int KOVAClientPostUrlEx(WorkingSet *ws, const char *url, const char *contentType, const char *bodyFile,
                        const void *body, int length, ClientProgressCallback callback, void *object) {
  return ClientProcessUrl(ws, "POST", url, contentType, bodyFile, body, length, callback, object, 0, 0);
}

int KOVAClientState(HttpClient *client) { return client != nullptr ? client->State : 0; }
int KOVAClientStatus(HttpClient *client) { return client != nullptr ? client->Status : 0; }
int KOVAClientError(HttpClient *client) { return client != nullptr ? client->Error : 0; }
const char *KOVAClientHeader(HttpClient *client) { return client != nullptr ? client->CurrentResponseHeader : nullptr; }
// The name is assigned during the connect, so the CLIENT_CREATED report comes before that.
// ReserveCacheFile can also store a name whose file it failed to create, so a name does not prove
// that the file exists.
const char *KOVAClientCacheFileName(HttpClient *client) {
  return client != nullptr ? client->CacheFileName : nullptr;
}
int KOVAClientContentLength(HttpClient *client) { return client != nullptr ? client->ContentLength : 0; }

int KOVAClientCacheLength(HttpClient *client) {
  if (client == nullptr) return 0;
  // Clamps instead of wrapping: a Cached count of 3000000000 is returned as 2147483647.
  return client->Cached > INT_MAX ? INT_MAX : static_cast<int>(client->Cached);
}

// The length is that of the last chunk, not the total held in Cached. It is written even for a
// null client, as 0.
const char *KOVAClientCacheBuffer(HttpClient *client, int *length) {
  if (length != nullptr) *length = client != nullptr ? client->LastChunk : 0;
  return client != nullptr ? client->BodyBuffer : nullptr;
}

void *KOVAClientGetUserObject(HttpClient *client) { return client != nullptr ? client->UserObject : nullptr; }
WorkingSet *KOVAClientGetHandle(HttpClient *client) { return client != nullptr ? client->WorkingSet : nullptr; }

// Both outputs are written whenever their pointers are given, as null when no request header is
// current, so a caller never reads stale values.
void KOVAClientWhichHeader(HttpClient *client, const char **name, const char **value) {
  const HeaderEntry *entry = client != nullptr ? client->CurrentRequestHeader : nullptr;
  if (name != nullptr) *name = entry != nullptr ? entry->Name : nullptr;
  if (value != nullptr) *value = entry != nullptr ? entry->Value : nullptr;
}

int KOVAClientUpdateHeader(HttpClient *client, const char *value) {
  if (client == nullptr || value == nullptr || client->CurrentRequestHeader == nullptr) return 0;
  // A line break would add request lines of the caller's making.
  if (strpbrk(value, "\r\n") != nullptr) return 0;
  // The new value goes into the client's own memory group, so the caller's buffer is not tied to
  // the request's lifetime.
  SetPoolString(&client->CurrentRequestHeader->Value, value, &client->WorkingSet->MemoryRoot, &client->MemoryGroup,
                kLabel, __LINE__);
  return 1;
}

// The count is zeroed first, so it is defined even when the client is null.
int KOVAClientSendBytes(HttpClient *client, const void *bytes, int length, int *sent) {
  if (sent != nullptr) *sent = 0;
  if (client == nullptr) return 0;
  return TnxKovaSendHttpBytes(&client->Socket, client->Tls, static_cast<const char *>(bytes), length, sent);
}

void KOVAClientDisableProxy(HttpClient *client) {
  if (client != nullptr) client->ClientProxyUrl = nullptr;
}

void KOVAClientDisableCookie(HttpClient *client) {
  if (client != nullptr) client->NoCookie = 1;
}

// Accepted only in state CLIENT_CREATED and before an SSL exists, because SSL_new takes its
// settings from TlsContext during the connect. In any other state the call has no effect.
void KOVAClientSetSSLContext(HttpClient *client, SSL_CTX *context) {
  if (client == nullptr || context == nullptr || client->State != CLIENT_CREATED || client->Tls != nullptr ||
      client->WorkingSet == nullptr)
    return;
  // The reference is taken before the old one is dropped, so passing the context already in place
  // does not destroy it. The caller keeps its own reference and still has to free it.
  SSL_CTX_up_ref(context);
  SSL_CTX_free(client->TlsContext);
  client->TlsContext = context;
}

SSL *KOVAClientSSLConn(HttpClient *client) { return client != nullptr ? client->Tls : nullptr; }

long KOVAClientCertificateVerify(HttpClient *client) {
  // SSL_get_verify_result gives X509_V_OK when the peer sent no certificate, so its absence is
  // tested first and reported as an error.
  if (client == nullptr || client->Tls == nullptr || SSL_get0_peer_certificate(client->Tls) == nullptr)
    return X509_V_ERR_UNSPECIFIED;
  return SSL_get_verify_result(client->Tls);
}

// Leaves an empty string when there is no client, TLS, certificate or common name. Size counts the
// terminator, so a size of 8 holds at most 7 characters and a longer name is cut.
void KOVAClientCertificateCN(HttpClient *client, char *buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  buffer[0] = '\0';
  if (client == nullptr || client->Tls == nullptr) return;
  // A borrowed pointer that belongs to the connection, so it is not freed here.
  X509 *certificate = SSL_get0_peer_certificate(client->Tls);
  if (certificate == nullptr) return;
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, buffer, size) < 0)
    buffer[0] = '\0';
  buffer[size - 1] = '\0';
}
