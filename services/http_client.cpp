// The HTTP client record: creation in a group of its own, the setters, the request
// set-up with its headers, the sending of a request, and the free.
#include "services/http_client.h"

#include <cstring>
#include <string>

#include <openssl/ssl.h>

#include "foundation/foundation.h"
#include "server/client_proxy.h"
#include "server/connection_limits.h"
#include "server/pool_strings.h"
#include "server/send_layer.h"
#include "server/working_set.h"
#include "services/client_deadlines.h"
#include "services/client_settings.h"

namespace {

// Carries one outgoing request from a zeroed record to its release. The record and the strings the
// set-up stores sit in one memory group, so clearing that group ends them together. The send
// writes request line, headers, blank line and body, reports a state to the progress callback
// between them, then reads the response and closes the connection on the same thread. Socket
// doubles as the stop signal: once it is -1, the remaining send steps are skipped.
constexpr const char kLabel[] = "client";

struct DefaultHeader {
  const char *Name;
  const char *Value;
};
constexpr DefaultHeader DefaultClientHeaders[] = {{"Accept", "*/*"}};

// Needs a client with a WorkingSet; a record from TnxKovaClientInitTemporary has none and must not
// get here.
MemoryRoot *RootOf(HttpClient *client) { return &client->WorkingSet->MemoryRoot; }

bool Open(const HttpClient *client) { return client->Socket != -1; }

// Sends the body file from its descriptor in 4096-byte chunks, never more than the
// length announced when it was opened.
void SendBodyFile(HttpClient *client) {
  // The buffer is allocated at the first file body and stays in the client's group until the free.
  // If the allocation fails, no body bytes go out.
  if (client->BodyBuffer == nullptr) {
    client->BodyBuffer = static_cast<char *>(
        TnxKovaCallocMemory(RootOf(client), &client->MemoryGroup, 1, kClientBodyBufferSize, kLabel, __LINE__));
    if (client->BodyBuffer == nullptr) return;
    client->BodyBufferSize = kClientBodyBufferSize;
  }
  int64_t left = client->BodyFileLength;
  while (left > 0 && Open(client)) {
    // A body of 10000 bytes goes out as 4096, 4096 and 1808. The comparison is made in 64 bits
    // before the cast, so a length beyond 2 GiB is not cut.
    const size_t want = left < kClientBodyBufferSize ? static_cast<size_t>(left) : kClientBodyBufferSize;
    const long n = OSReadFile(client->BodyFile, client->BodyBuffer, want);
    // A file that has shrunk since it was opened reads 0 here; without this exit left would stay
    // above 0 and the loop would not end.
    if (n <= 0) break;
    if (TnxKovaSendHttpBytes(&client->Socket, client->Tls, client->BodyBuffer, static_cast<int>(n), nullptr) != 0) break;
    left -= n;
  }
}

}  // namespace

HttpClient *TnxKovaClientCreate(WorkingSet *ws, int useTls) {
  if (ws == nullptr) return nullptr;
  // The allocation replaces kNewGroup with the number of the new group, which the record then
  // keeps for its later allocations.
  PoolGroup group = kNewGroup;
  auto *client = static_cast<HttpClient *>(
      TnxKovaCallocMemory(&ws->MemoryRoot, &group, 1, sizeof(HttpClient), kLabel, __LINE__));
  if (client == nullptr) return nullptr;
  client->Size = sizeof(HttpClient);
  client->MemoryGroup = group;
  // Descriptor 0 is standard input: a record that is zeroed and never connected must
  // not close or write to it.
  client->Socket = -1;
  client->LogId = -1;
  // Zero would pass the >= 0 tests in TnxKovaClientFreeResources, which would then close a
  // descriptor this client had not opened. BodyFile starts at -1 for the same reason.
  client->CacheFile = kCacheNotOpened;
  client->BodyFile = -1;
  client->BodyBufferSize = kClientBodyBufferSize;
  client->WorkingSet = ws;
  // Exactly 1 turns TLS on; another nonzero value gives a plain client.
  client->UseTls = useTls == 1 ? 1 : 0;
  client->ClientProxyUrl = TnxKovaCopyClientProxy(ws, &ws->MemoryRoot, &client->MemoryGroup);
  const ConnectionLimits limits = TnxKovaConnectionLimits(ws);
  client->ConnectTimeout = limits.ClientConnectTimeout;
  client->ReceiveWait = limits.ClientReceiveTimeout;
  client->SendStall = limits.SendStallTimeout;
  client->HeadLimit = limits.MaxRequestHead;
  if (client->UseTls) client->TlsContext = TnxKovaTakeClientSslContext(ws);
  ws->ClientCount.fetch_add(1);
  // Tells the free to lower the count once. It is set after the early returns, so a failed
  // creation leaves ClientCount alone.
  client->Counted = true;
  return client;
}

HttpClient *TnxKovaClientSetCallback(HttpClient *client, ClientProgressCallback progress) {
  if (client != nullptr) client->Progress = progress;
  return client;
}

// The pointer is stored as it is, so the object must live as long as callbacks may ask for it.
HttpClient *TnxKovaClientSetUserObject(HttpClient *client, void *object) {
  if (client != nullptr) client->UserObject = object;
  return client;
}

HttpClient *TnxKovaClientSetFullUrl(HttpClient *client, const char *url) {
  if (client != nullptr) SetPoolString(&client->FullUrl, url, RootOf(client), &client->MemoryGroup, kLabel, __LINE__);
  return client;
}

// Negative values keep the current limit too: (0, 5000) leaves the connect limit and sets each
// wait to 5 s.
void TnxKovaClientSetTimeLimits(HttpClient *client, int connectMs, int waitMs) {
  if (client == nullptr) return;
  if (connectMs > 0) client->ConnectTimeout = connectMs;
  if (waitMs > 0) client->ReceiveWait = waitMs;
}

// State is stored first so that the callback can read it from the client. TnxKovaClientSendRequest
// ignores the answer and looks at Socket instead.
int TnxKovaClientReport(HttpClient *client, int state) {
  client->State = state;
  if (client->Progress == nullptr) return 1;
  return client->Progress(client);
}

// The record is the caller's own storage with no group or WorkingSet, so it must not be given to
// TnxKovaClientFreeResources or to a setter that allocates.
void TnxKovaClientInitTemporary(HttpClient *client, int state, int error, void *object) {
  memset(static_cast<void *>(client), 0, sizeof *client);
  client->Size = sizeof *client;
  client->Socket = -1;
  client->LogId = -1;
  client->CacheFile = kCacheNotOpened;
  client->BodyFile = -1;
  client->State = state;
  client->Error = error;
  client->UserObject = object;
}

HttpClient *TnxKovaClientSetupRequest(HttpClient *client, const char *method, const char *uri, const char *version,
                                      int flags, ClientDoneCallback done) {
  (void)flags;  // no caller asks for a thread of its own; the request runs on the caller's
  if (client == nullptr) return nullptr;
  client->Done = done;
  // Without a method and URI the version text is sent as the whole first line, so no default
  // header is added and the group gets no name.
  if (method != nullptr && uri != nullptr) {
    for (const DefaultHeader &header : DefaultClientHeaders) TnxKovaClientAddHeader(client, header.Name, header.Value);
  }
  MemoryRoot *root = RootOf(client);
  SetPoolString(&client->Method, method, root, &client->MemoryGroup, kLabel, __LINE__);
  SetPoolString(&client->RequestUri, uri, root, &client->MemoryGroup, kLabel, __LINE__);
  SetPoolString(&client->Version, version != nullptr ? version : "HTTP/1.0", root, &client->MemoryGroup, kLabel,
                __LINE__);
  if (method != nullptr && uri != nullptr) {
    // The path alone: a query may carry a secret, and pool names show in dumps.
    // The pool keeps the name by pointer, so it lives in the client's own group.
    std::string name = std::string(method) + " " + std::string(uri, strcspn(uri, "?"));
    // "GET" with "/a?x=1" gives the name "GET /a". If the copy fails, the group stays unnamed and
    // the request goes ahead.
    if (char *kept = DuplicatePoolString(name.c_str(), root, &client->MemoryGroup, kLabel, __LINE__))
      TnxKovaNamePool(*root, client->MemoryGroup, kept, kLabel, __LINE__);
  }
  return client;
}

void TnxKovaClientAddHeader(HttpClient *client, const char *name, const char *value) {
  if (client == nullptr) return;
  AddHeaderEntry(RootOf(client), &client->MemoryGroup, &client->RequestHeaders, name, value, HEADER_MERGE);
}

bool TnxKovaClientOpenBodyFile(HttpClient *client, const char *path) {
  if (client == nullptr) return false;
  // A later call gets the first outcome, whatever path it passes. A caller can therefore open the
  // file early to learn its length, and the send then uses the same descriptor.
  if (client->BodyFileTried) return client->BodyFile >= 0;
  // Set before the open, so a failed open is remembered as well.
  client->BodyFileTried = true;
  int64_t length = 0;
  client->BodyFile = OSOpenRegularFile(path, &length);
  client->BodyFileLength = client->BodyFile >= 0 ? length : 0;
  return client->BodyFile >= 0;
}

HttpClient *TnxKovaClientSendRequest(HttpClient *client, const void *body, int bodyLength, const char *bodyFile) {
  if (client == nullptr) return nullptr;
  // Lives to the end of the function, so its scope also covers reading the response and closing
  // the connection.
  ClientDeadlineScope deadlines(client);
  if (client->Method == nullptr && client->RequestUri == nullptr && client->Version != nullptr) {
    TnxKovaSendHttpString(&client->Socket, client->Tls, "%s", client->Version);
  } else {
    TnxKovaSendHttpString(&client->Socket, client->Tls, "%s %s %s", client->Method, client->RequestUri,
                          client->Version);
  }
  if (Open(client)) TnxKovaClientReport(client, CLIENT_REQUEST_LINE_SENT);
  for (HeaderEntry *e = client->RequestHeaders; e != nullptr && Open(client); e = e->Next) {
    if (e->Name == nullptr || e->Value == nullptr) continue;
    // Set before the report so that the callback can find the header. The value is read after the
    // report, so a replacement made in the callback is what goes out.
    client->CurrentRequestHeader = e;
    TnxKovaClientReport(client, CLIENT_SENDING_HEADER);
    // The callback may have closed the connection.
    if (!Open(client)) break;
    TnxKovaSendHttpString(&client->Socket, client->Tls, "%s: %s", e->Name, e->Value);
  }
  client->CurrentRequestHeader = nullptr;
  if (Open(client)) {
    // Reported before the blank line, so a callback can still send header lines of its own here,
    // as RemoteLoginResponse does.
    TnxKovaClientReport(client, CLIENT_HEADERS_SENT);
    if (Open(client)) TnxKovaSendHttpString(&client->Socket, client->Tls, "");
  }
  // A file opened beforehand counts even when bodyFile is null, and a file takes precedence over a
  // body in memory.
  const bool fileBody = bodyFile != nullptr || client->BodyFile >= 0;
  if (Open(client) && (fileBody || (body != nullptr && bodyLength > 0))) {
    TnxKovaClientReport(client, CLIENT_SENDING_BODY);
    if (fileBody) {
      if (TnxKovaClientOpenBodyFile(client, bodyFile)) SendBodyFile(client);
    } else if (Open(client)) {
      TnxKovaSendHttpBytes(&client->Socket, client->Tls, static_cast<const char *>(body), bodyLength, nullptr);
    }
    if (Open(client)) TnxKovaClientReport(client, CLIENT_BODY_SENT);
  }
  if (Open(client)) TnxKovaClientReport(client, CLIENT_REQUEST_SENT);

  // The response step, on this same thread.
  TnxKovaParseHttpClient(client);
  TnxKovaClientCloseConnection(client);
  // Drops unread bytes so that they are not taken for part of a later response; the buffer itself
  // stays.
  client->ReceiveFill = 0;
  client->ReceivePosition = 0;
  return client;
}

void TnxKovaClientCloseConnection(HttpClient *client) {
  // Lets the send and the free both call this. The Tls object outlives the close and is released
  // in the free.
  if (client->Socket == -1) return;
  if (client->Tls != nullptr) SSL_shutdown(client->Tls);
  CloseHTTP(&client->Socket);
}

void TnxKovaClientFreeResources(HttpClient *client) {
  if (client == nullptr) return;
  TnxKovaClientCloseConnection(client);
  if (client->Tls != nullptr) {
    SSL_free(client->Tls);
    client->Tls = nullptr;
  }
  if (client->CacheFile >= 0) OSCloseFile(client->CacheFile);
  client->CacheFile = kCacheClosed;
  // A reserved name that no state 14 kept or removed: a lost response, a refused
  // certificate, a failed send.
  if (client->CacheReserved && client->CacheFileName != nullptr) OSRemoveFile(client->CacheFileName);
  client->CacheReserved = false;
  if (client->BodyFile >= 0) OSCloseFile(client->BodyFile);
  client->BodyFile = -1;
  // Gives back the reference taken at creation. A plain client has null here, which OpenSSL
  // accepts.
  SSL_CTX_free(client->TlsContext);
  client->TlsContext = nullptr;
  // The record lies in the group about to be cleared, so what is needed afterwards is copied out
  // first; client must not be touched after the clear.
  WorkingSet *ws = client->WorkingSet;
  const bool counted = client->Counted;
  const PoolGroup group = client->MemoryGroup;
  TnxKovaClearPool(ws->MemoryRoot, group, kLabel, __LINE__);
  if (counted) ws->ClientCount.fetch_sub(1);
}
