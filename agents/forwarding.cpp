// Forwarding to the instance that owns an extension: the request line and headers as
// the browser sent them, the rewritten cookie, the forwarder's own headers, the body
// of a POST, and the relay of the answer through the request's control block.
#include "agents/forwarding.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "security/sessions.h"
#include "security/token_codec.h"
#include "security/user_table.h"
#include "server/http_request.h"
#include "server/url_text.h"
#include "server/working_set.h"
#include "services/services.h"
#include "tnxkova/isapi.h"

namespace {

constexpr int kNoClientThread = 0x20000000;
constexpr uint32_t kOptionsAnswered = 0x4;
constexpr char kTokenName[] = "Tarnex-KOVD";

// Headers whose values the receiving instance believes because only a forwarder sets
// them; a browser's own would choose the user the agent sees, or claim HTTPS. The
// forwarder never frames a body by chunks.
constexpr const char *kForwarderOnlyHeaders[] = {
    "Tarnex-WBEM-UserName",     "Tarnex-WBEM-AccountName", "File-Redirect", "Tarnex-HTTPServerVersion",
    "Tarnex-Original-Protocol", "Transfer-Encoding",
};

bool ForwarderOnly(const char *name) {
  for (const char *own : kForwarderOnlyHeaders) {
    if (AsciiEqualNoCase(name, own)) return true;
  }
  return false;
}

bool IsCookieName(const char *name) { return strlen(name) == 6 && AsciiEqualNoCase(name, "Cookie"); }

// The header table keeps the blank behind the colon; the line goes out with one.
const char *ValueText(const char *value) {
  while (*value == ' ' || *value == '\t') ++value;
  return value;
}

// The cookie header with its token as a forwarded (0003) one: the session's sequence
// number and the stored hash of the session's user.
std::string ForwardedCookie(HttpRequest *request, const SessionFacts &session, const char *value) {
  char hash[kAclHashBytes] = {};
  const bool known = request->Session != nullptr &&
                     LookUpUser(request->WorkingSet, session.UserName, hash, nullptr) && hash[0] != '\0';
  return CreateProxySecurityToken(value, known ? hash : nullptr, session.SequenceNumber, 0);
}

HttpRequest *BrowserRequest(HttpClient *client) {
  if (client->ForwardedEcb == nullptr) return nullptr;
  return static_cast<HttpRequest *>(client->ForwardedEcb->ConnID);
}

void Write(EXTENSION_CONTROL_BLOCK *ecb, const char *data, size_t length) {
  if (length == 0) return;
  DWORD count = static_cast<DWORD>(length);
  // A failing write does not stop the relay: the send layer has closed the connection.
  ecb->WriteClient(ecb->ConnID, const_cast<char *>(data), &count, 0);
}
void Write(EXTENSION_CONTROL_BLOCK *ecb, const std::string &text) { Write(ecb, text.data(), text.size()); }

// A relayed Set-Cookie of the token: an "expires" before its "path" gives way to
// "secure;path=/". With IpSecurity on, the agent's token is bound to this instance's
// address, so the browser gets the forwarding request's own cookie instead.
std::string RelayedCookie(HttpClient *client, const char *value) {
  const char *token = strstr(value, kTokenName);
  if (token == nullptr) return value;
  const HttpRequest *request = BrowserRequest(client);
  const WorkingSet *ws = client->WorkingSet;
  if (request != nullptr && request->SetCookie != nullptr && ws != nullptr &&
      (ws->Flags.load() & OPTION_IP_SECURITY_OFF) == 0) {
    return request->SetCookie;
  }
  const char *expires = strstr(token, "expires");
  const char *path = strstr(token, "path");
  if (path == nullptr) path = value + strlen(value);
  if (expires == nullptr || expires >= path) return value;
  return std::string(value, static_cast<size_t>(expires - value)) + "secure;path=/";
}

void RelayBody(HttpClient *client, EXTENSION_CONTROL_BLOCK *ecb) {
  if (client->CacheFileName == nullptr || client->CacheFileName[0] == '\0' || client->Cached <= 0) return;
  int fd = client->CacheFile;
  const bool opened = fd < 0;
  if (opened) {
    int64_t length = 0;
    fd = OSOpenRegularFile(client->CacheFileName, &length);
    if (fd < 0) return;
  }
  char buffer[kClientBodyBufferSize];
  const size_t room = sizeof buffer;
  int64_t left = client->Cached;
  while (left > 0) {
    const size_t want = left < static_cast<int64_t>(room) ? static_cast<size_t>(left) : room;
    const long n = OSReadFile(fd, buffer, want);
    if (n <= 0) break;
    if (DebugCategory(DEBUG_CLIENT)) DebugHexDump("RedirectProcess", buffer, static_cast<int>(n));
    Write(ecb, buffer, static_cast<size_t>(n));
    left -= n;
  }
  if (opened) OSCloseFile(fd);
}

// The browser's body goes on only behind a POST or M-POST line; a GET's query, and
// the body of a POST page that fetches a remote tag, are no body of the line sent.
bool LineCarriesBody(const char *line) {
  return AsciiStartsWithNoCase(line, "POST ") || AsciiStartsWithNoCase(line, "M-POST ");
}

void RemoveHeader(HttpClient *client, const char *name) {
  for (HeaderEntry **link = &client->RequestHeaders; *link != nullptr;) {
    if ((*link)->Name != nullptr && AsciiEqualNoCase((*link)->Name, name)) {
      *link = (*link)->Next;
    } else {
      link = &(*link)->Next;
    }
  }
}

bool HasHeader(const HttpClient *client, const char *name) {
  for (const HeaderEntry *e = client->RequestHeaders; e != nullptr; e = e->Next) {
    if (e->Name != nullptr && AsciiEqualNoCase(e->Name, name)) return true;
  }
  return false;
}

// The session as one copy taken under its lock: parallel requests of the same browser
// change it meanwhile.
void CopyHeaders(HttpClient *client, HttpRequest *request, const SessionFacts &session) {
  // After a secure-task request the list holds the browser's cookie and the new one;
  // two merged tokens would fail the receiver's check, so the last one alone goes on.
  const HeaderEntry *lastCookie = nullptr;
  for (const HeaderEntry *e = request->Headers; e != nullptr; e = e->Next) {
    if (e->Name != nullptr && e->Value != nullptr && IsCookieName(e->Name)) lastCookie = e;
  }
  for (const HeaderEntry *e = request->Headers; e != nullptr; e = e->Next) {
    if (e->Name == nullptr || e->Value == nullptr || ForwarderOnly(e->Name)) continue;
    if (IsCookieName(e->Name)) {
      if (e != lastCookie) continue;
      const std::string cookie = ForwardedCookie(request, session, ValueText(e->Value));
      TnxKovaClientAddHeader(client, e->Name, cookie.c_str());
      continue;
    }
    TnxKovaClientAddHeader(client, e->Name, ValueText(e->Value));
  }
}

}  // namespace

std::string ForwardedVersionText(const WorkingSet *ws) {
  char text[48];
  snprintf(text, sizeof text, "%03d%03d%03d%01d", ws->MajorVersion, ws->MinorVersion, ws->BuildVersion,
           ws->FinalRelease);
  return text;
}

void CopyProxyHeaders(HttpClient *client, HttpRequest *request) {
  if (client == nullptr || request == nullptr) return;
  CopyHeaders(client, request, SessionSnapshot(request));
}

int TnxKovaSetupProxy(HttpClient *client, HttpRequest *request, const char *requestLine, ClientDoneCallback done) {
  if (client == nullptr) return 0;
  if (request == nullptr || request->WorkingSet == nullptr || requestLine == nullptr) {
    TnxKovaClientFreeResources(client);
    return 0;
  }
  const std::string version = ForwardedVersionText(request->WorkingSet);
  if (DebugCategory(DEBUG_ISAPI | DEBUG_BASIC)) {
    // The path alone: a query may carry a secret.
    const std::string shown(requestLine, strcspn(requestLine, "?"));
    DebugOutput("TnxKovaSetupProxy[%d->%d]: redirect '%s'\n", request->LogSocket, client->LogId, shown.c_str());
  }
  TnxKovaClientSetupRequest(client, nullptr, nullptr, requestLine, kNoClientThread, done);
  client->ForwardedEcb = request->ControlBlock;
  const SessionFacts session = SessionSnapshot(request);
  CopyHeaders(client, request, session);

  // The body: the spooled one, else the one in memory; framed by its length alone.
  const char *bodyFile = nullptr;
  const char *body = nullptr;
  int bodyLength = 0;
  int64_t length = 0;
  if (LineCarriesBody(requestLine)) {
    if (request->SpoolPath != nullptr && request->SpoolPath[0] != '\0') {
      if (TnxKovaClientOpenBodyFile(client, request->SpoolPath) && client->BodyFileLength > 0) {
        bodyFile = request->SpoolPath;
        length = client->BodyFileLength;
      }
    } else if (request->Request != nullptr && request->RequestLength > 0) {
      body = request->Request;
      bodyLength = request->RequestLength;
      length = bodyLength;
    }
  }
  if (length == 0) {
    RemoveHeader(client, "Content-Length");
  } else if (!HasHeader(client, "Content-Length")) {
    TnxKovaClientAddHeader(client, "Content-Length", std::to_string(length).c_str());
  }

  if (request->Session != nullptr) {
    TnxKovaClientAddHeader(client, "Tarnex-WBEM-UserName", session.UserName);
  }
  TnxKovaClientAddHeader(client, "File-Redirect", "Allowed");
  TnxKovaClientAddHeader(client, "Tarnex-HTTPServerVersion", version.c_str());
  TnxKovaClientAddHeader(client, "Tarnex-Original-Protocol", request->Tls != nullptr ? "HTTPS" : "HTTP");

  TnxKovaClientSendRequest(client, body, bodyLength, bodyFile);
  TnxKovaClientFreeResources(client);
  return 0;
}

int RedirectProcess(HttpClient *client) {
  if (client == nullptr || client->StatusLine == nullptr || client->ForwardedEcb == nullptr) return 0;
  EXTENSION_CONTROL_BLOCK *ecb = client->ForwardedEcb;
  Write(ecb, std::string(client->StatusLine) + "\r\n");
  for (const HeaderEntry *e = client->ResponseHeaders; e != nullptr; e = e->Next) {
    if (e->Name == nullptr || e->Value == nullptr) continue;
    const char *value = ValueText(e->Value);
    const std::string relayed = strcmp(e->Name, "Set-Cookie") == 0 ? RelayedCookie(client, value) : value;
    Write(ecb, std::string(e->Name) + ": " + relayed + "\r\n");
  }
  Write(ecb, "\r\n", 2);
  RelayBody(client, ecb);
  HttpRequest *request = BrowserRequest(client);
  if (request != nullptr && request->Method == METHOD_OPTIONS) request->RequestFlags |= kOptionsAnswered;
  return 0;
}

int RelayOptionsResponse(HttpClient *client) {
  if (client == nullptr) return 0;
  TnxKovaAddClientExtensionHeaders(client, BrowserRequest(client));
  return 0;
}

void ForwardToOwner(HttpRequest *request, HttpClient *client) {
  if (client == nullptr) return;
  if (request == nullptr || request->RequestLine == nullptr) {
    TnxKovaClientFreeResources(client);
    return;
  }
  const bool optionsStar =
      request->Method == METHOD_OPTIONS && request->FullUri != nullptr && strcmp(request->FullUri, "*") == 0;
  TnxKovaSetupProxy(client, request, request->RequestLine, optionsStar ? RelayOptionsResponse : RedirectProcess);
}
