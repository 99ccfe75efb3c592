// The response reader of the HTTP client: status line, header lines (Content-length,
// Set-Cookie, Location), the body into the reserved cache file in 4096-byte chunks, and
// the namespace headers that a forwarded "OPTIONS *" answer passes on.
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/line_reader.h"
#include "server/pool_strings.h"
#include "server/send_layer.h"
#include "server/server_hooks.h"
#include "server/url_text.h"
#include "server/working_set.h"
#include "services/http_client.h"

namespace {

// Reads an HTTP response from the client's socket or TLS connection, and passes renumbered
// namespace headers on to a server request. TnxKovaParseHttpClient takes the head line by line:
// the first non-empty line goes to the status parser, later ones to the header parser, and the
// empty line after them starts the copy of the body into the cache file. The parsers leave their
// findings in the HttpClient record, so ContentLength is settled before the body loop uses it.
// Progress goes out through TnxKovaClientReport, whose answer 0 can stop the body copy.
// TnxKovaAddClientExtensionHeaders works on the ResponseHeaders table that parsing fills.
constexpr const char kLabel[] = "client";

// WorkingSet must not be NULL here; TnxKovaParseHttpClient checks it before any parser runs.
MemoryRoot *RootOf(HttpClient *client) { return &client->WorkingSet->MemoryRoot; }

bool StartsWithNoCase(const char *text, const char *prefix) { return AsciiStartsWithNoCase(text, prefix); }

// A decimal 0..INT_MAX with blanks around it; anything else counts as absent (0).
int32_t ParseContentLength(const char *text) {
  text = SkipBlanks(text);
  int64_t value = 0;
  const char *p = text;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    // Tested after each digit, so value cannot overflow: 2147483647 is kept, while 2147483648
    // returns 0.
    if (value > INT_MAX) return 0;
    ++p;
  }
  if (p == text) return 0;
  // Text behind the number voids it: "12 " gives 12, "12 34" gives 0.
  if (*SkipBlanks(p) != '\0') return 0;
  return static_cast<int32_t>(value);
}

void ParseHttpStatus(const char *line, size_t length, HttpClient *client) {
  if (length == 0) return;
  SetPoolString(&client->StatusLine, line, RootOf(client), &client->MemoryGroup, kLabel, __LINE__);
  client->Status = 500;
  if (StartsWithNoCase(line, "HTTP")) {
    const char *blank = strchr(line, ' ');
    // "HTTP" without a blank carries no number: a server fault, as for any other
    // unreadable status line.
    if (blank != nullptr) {
      int status = 0;
      // "HTTP/1.1 200 OK" gives 200. The bound keeps status at 999999 or below, so a long run of
      // digits cannot overflow the int.
      for (const char *p = blank + 1; *p >= '0' && *p <= '9' && status < 100000; ++p) status = status * 10 + (*p - '0');
      client->Status = status;
    }
  }
  TnxKovaClientReport(client, CLIENT_STATUS_PARSED);
}

void ParseHttpResponseHeader(const char *line, size_t length, HttpClient *client) {
  if (length == 0) return;
  MemoryRoot *root = RootOf(client);
  SetPoolString(&client->CurrentResponseHeader, line, root, &client->MemoryGroup, kLabel, __LINE__);
  TnxKovaAddHeaderToTable(client->LogId, root, &client->MemoryGroup, &client->ResponseHeaders, nullptr, line);
  if (StartsWithNoCase(line, "Content-length:")) {
    client->ContentLength = ParseContentLength(line + 15);
  } else if (StartsWithNoCase(line, "Set-Cookie:")) {
    TnxKovaClientManageCookie(client, line + 11);
  } else if (StartsWithNoCase(line, "Location:")) {
    SetPoolString(&client->Location, SkipBlanks(line + 9), root, &client->MemoryGroup, kLabel, __LINE__);
  }
  TnxKovaClientReport(client, CLIENT_HEADER_PARSED);
}

// Writes one chunk to the cache file; false (state 9 reported) when the write failed.
bool WriteChunk(HttpClient *client, const char *data, size_t length) {
  if (OSWriteFile(client->CacheFile, data, length)) return true;
  // errno is saved before the report, since code run by the report may change it.
  client->CacheErrno = errno;
  TnxKovaClientReport(client, CLIENT_CACHE_WRITE_FAILED);
  return false;
}

// Opens the reserved file, writes the body bytes that were received with the head, then receives
// the rest. Returns 1 when it was stopped or could not store the body.
int CacheHttpClientContent(HttpClient *client) {
  if (client->ReceiveBuffer == nullptr) return 1;
  int stopped = 0;
  client->CacheFile = kCacheNotOpened;
  // With a Progress callback the loop runs up to twice: pass 0 reports CLIENT_OPENING_CACHE and
  // opens the file, pass 1 reports the outcome as opened or failed and leaves. Without a callback
  // it ends after the open.
  for (int pass = 0;; ++pass) {
    const int state =
        client->CacheFile >= 0 ? CLIENT_CACHE_OPENED : (pass == 0 ? CLIENT_OPENING_CACHE : CLIENT_CACHE_FAILED);
    if (client->Progress != nullptr && TnxKovaClientReport(client, state) == 0) {
      stopped = 1;
      break;
    }
    if (state != CLIENT_OPENING_CACHE) break;
    if (client->CacheFileName == nullptr || client->CacheFileName[0] == '\0' || client->CacheErrno != 0) {
      stopped = 1;
      break;
    }
    // Only the name reserved at the connect is ours to open.
    int fd = -1;
    if (client->CacheReserved) {
      fd = OSOpenFileForWrite(client->CacheFileName);
      client->CacheErrno = fd < 0 ? errno : 0;
    } else {
      client->CacheErrno = ENOENT;
    }
    if (fd < 0) {
      stopped = 1;
    } else {
      client->CacheFile = fd;
    }
    if (client->Progress == nullptr) break;
  }

  if (!stopped) {
    client->BodyBuffer = static_cast<char *>(
        TnxKovaCallocMemory(RootOf(client), &client->MemoryGroup, 1, kClientBodyBufferSize, kLabel, __LINE__));
    client->BodyBufferSize = kClientBodyBufferSize;
    if (client->BodyBuffer == nullptr) {
      client->CacheErrno = 12;
      stopped = 1;
      TnxKovaClientReport(client, CLIENT_CACHE_WRITE_FAILED);
    }
  }

  // Body bytes that came with the head go first.
  while (!stopped && client->ReceivePosition < client->ReceiveFill) {
    // With 4700 bytes left over and a 4096-byte buffer, the loop writes 4096 and then 604.
    uint32_t chunk = client->ReceiveFill - client->ReceivePosition;
    if (chunk > kClientBodyBufferSize) chunk = kClientBodyBufferSize;
    client->State = CLIENT_BODY_CHUNK;
    client->LastChunk = static_cast<int32_t>(chunk);
    client->Cached += chunk;
    memcpy(client->BodyBuffer, client->ReceiveBuffer + client->ReceivePosition, chunk);
    if (!WriteChunk(client, client->BodyBuffer, chunk)) {
      stopped = 1;
      break;
    }
    if (TnxKovaClientReport(client, CLIENT_BODY_CHUNK) == 0) stopped = 1;
    client->ReceivePosition += chunk;
  }

  // A ContentLength of 0 means that no usable length is known, so the loop then runs until it is
  // stopped or the connection ends.
  while (!stopped && (client->ContentLength == 0 || client->ContentLength > client->Cached)) {
    client->State = CLIENT_BODY_CHUNK;
    int count = 0;
    const int code = ReceiveConnectionData(&client->Socket, client->Tls, client->BodyBuffer, kClientBodyBufferSize,
                                           &count);
    // The end of the connection does not set stopped, because a body without a length ends this
    // way; CacheErrno keeps the receive code.
    if (code != 0 || count == 0) {
      client->CacheErrno = code;
      TnxKovaClientCloseConnection(client);
      TnxKovaClientReport(client, CLIENT_CONNECTION_CLOSED);
      break;
    }
    client->Cached += count;
    client->LastChunk = count;
    if (!WriteChunk(client, client->BodyBuffer, static_cast<size_t>(count))) {
      stopped = 1;
      break;
    }
    if (TnxKovaClientReport(client, CLIENT_BODY_CHUNK) == 0) stopped = 1;
  }

  // Reached after a stop as well, so an opened file does not stay open. CacheFile is changed
  // before the report goes out, so the record already shows the file as closed.
  if (client->CacheFile >= 0) {
    OSCloseFile(client->CacheFile);
    client->CacheFile = kCacheClosed;
    if (TnxKovaClientReport(client, CLIENT_CACHE_CLOSED) == 0) stopped = 1;
  }
  TnxKovaClientCloseConnection(client);
  return stopped;
}

}  // namespace

int TnxKovaParseHttpClient(HttpClient *client) {
  if (client == nullptr || client->WorkingSet == nullptr) return 1;
  MemoryRoot *root = RootOf(client);
  bool statusSeen = false;
  bool complete = false;
  int result = 0;
  for (;;) {
    char *line = nullptr;
    uint32_t lineLength = 0;
    // The unread bytes lie between ReceivePosition and ReceiveFill; whatever was received past the
    // empty line is the start of the body, which CacheHttpClientContent picks up there.
    const int code = GetHttpElement(client->HeadLimit, &client->Socket, client->Tls, root, &client->MemoryGroup,
                                    &client->ReceiveBuffer, &client->ReceiveCapacity, &client->ReceiveFill,
                                    &client->ReceivePosition, &line, &lineLength);
    if (code != 0) {
      client->Error = code;
      break;
    }
    const size_t length = strlen(line);
    if (length == 0) {
      // Empty lines ahead of the status line are skipped; the first one after it ends the head.
      if (!statusSeen) continue;
      result = CacheHttpClientContent(client);
      complete = true;
      break;
    }
    if (!statusSeen) {
      ParseHttpStatus(line, length, client);
      statusSeen = true;
    } else {
      ParseHttpResponseHeader(line, length, client);
    }
  }
  if (!complete) {
    if (DebugCategory(DEBUG_CLIENT))
      DebugOutput("TnxKovaParseHttpClient[%d]: connection lost before the end of the head (%d)\n", client->LogId,
                  client->Error);
    return 1;
  }
  TnxKovaClientReport(client, CLIENT_COMPLETE);
  if (client->Done != nullptr) client->Done(client);
  // A nonzero answer deletes the reserved file, 0 leaves it on disk for the caller. Done has run
  // before this, while the file has not yet been removed here.
  if (TnxKovaClientReport(client, CLIENT_FINAL) != 0) {
    if (client->CacheReserved && client->CacheFileName != nullptr && client->CacheFileName[0] != '\0')
      OSRemoveFile(client->CacheFileName);
  }
  // Removed, or handed to the caller.
  client->CacheReserved = false;
  return result;
}

// Gives each header whose value holds "ns=" a fresh number from the server and renames later
// headers that carry the old one. With fresh 42, a header Opt with value "abc; ns=16" goes out as
// "Opt:abc; ns=42", and a later "16-Ext" with value "a" as "42-Ext:a".
void TnxKovaAddClientExtensionHeaders(HttpClient *client, HttpRequest *request) {
  if (client == nullptr || request == nullptr) return;
  BOOL (*support)(HCONN, DWORD, void *, DWORD *, void *) = TnxKovaServerHooks.ServerSupportFunction;
  const bool traced = DebugCategory(DEBUG_HTTP) && DebugCategory(DEBUG_HTTPSUMMARY);
  for (HeaderEntry *e = client->ResponseHeaders; e != nullptr; e = e->Next) {
    if (e->Name == nullptr || e->Value == nullptr) continue;
    const char *ns = strstr(e->Value, "ns=");
    if (ns == nullptr) continue;
    const std::string old(ns + 3);
    DWORD fresh = 0;
    support(request, HSE_REQ_GET_NAMESPACE, nullptr, nullptr, &fresh);
    // Built to full length: a long name and value are passed on whole.
    std::string line = std::string(e->Name) + ":" + std::string(e->Value, static_cast<size_t>(ns - e->Value)) +
                       "ns=" + std::to_string(fresh);
    support(request, HSE_REQ_ADD_HTTP_HEADER, const_cast<char *>(line.c_str()), nullptr, nullptr);
    if (traced) {
      DebugOutput("TnxKovaAddClientExtensionHeaders:New NameSpace-%u\n", static_cast<unsigned>(fresh));
      DebugOutput("TnxKovaAddClientExtensionHeaders:Header - %s\n", line.c_str());
    }
    // strstr finds an empty text in every name, so without this check each later header with a
    // value and a dash in its name would be renamed.
    if (old.empty()) continue;
    for (HeaderEntry *f = e->Next; f != nullptr; f = f->Next) {
      if (f->Name == nullptr || f->Value == nullptr || strstr(f->Name, old.c_str()) == nullptr) continue;
      const char *dash = strchr(f->Name, '-');
      if (dash == nullptr) continue;
      std::string follower = std::to_string(fresh) + dash + ":" + f->Value;
      support(request, HSE_REQ_ADD_HTTP_HEADER, const_cast<char *>(follower.c_str()), nullptr, nullptr);
      if (traced) DebugOutput("TnxKovaAddClientExtensionHeaders:Header- %s\n", follower.c_str());
    }
  }
}
