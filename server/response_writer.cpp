// The response writer. Every byte goes through the send layer; page texts that are
// text and every status page pass through the page engine as form files in the
// user's cache before they are sent.
#include "server/response_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "server/access_log.h"
#include "server/extension_registry.h"
#include "server/http_date.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/response_text.h"
#include "server/send_layer.h"
#include "server/server_hooks.h"
#include "server/settings_steps.h"
#include "server/working_set.h"

namespace {

constexpr const char kLabel[] = "http";
constexpr size_t kPathSize = 260;
constexpr int kFilePiece = 4096;
// A file body up to this size goes out in the head's write.
constexpr off_t kSmallBody = 16384;

// Holds the sends of one response on the request's socket for the scope, so that what
// was sent in it goes to the connection in one write.
class HeldSendsScope {
 public:
  explicit HeldSendsScope(HttpRequest *request) : request_(request) { TnxKovaHoldSends(&request->Socket); }
  ~HeldSendsScope() { Release(); }
  int Release() {
    if (released_) return 0;
    released_ = true;
    return TnxKovaReleaseSends(&request_->Socket, request_->Tls);
  }
  HeldSendsScope(const HeldSendsScope &) = delete;
  HeldSendsScope &operator=(const HeldSendsScope &) = delete;

 private:
  HttpRequest *request_;
  bool released_ = false;
};

// The send-data trace dumps every byte sent: file bodies then take the copying loop.
bool SendDataTraced() { return DebugCategory(DEBUG_SOCKET) && DebugCategory(DEBUG_HTTP); }

// Sends length bytes of fd from offset with the kernel's file path. 0 when sent; -1
// when nothing could be sent this way (the caller copies); else the send error, the
// connection then closed. total counts what was sent.
int SendFileWithKernel(HttpRequest *request, int fd, off_t offset, off_t length, off_t *total) {
  long at = static_cast<long>(offset);
  while (*total < length) {
    const int32_t stall = OSSendStall();
    int error = OSWaitSocket(request->Socket, 1, stall > 0 ? OSMonotonicMilliseconds() + stall : 0);
    long n = -1;
    if (error == 0) {
      n = OSSendFile(request->Socket, fd, &at, static_cast<long>(length - *total));
      if (n < 0) {
        error = OSGetLastSocketError();
        if (error == 10045 && *total == 0) return -1;
        error = LogSocketError("TnxKovaSendHttp");
        if (error == 10035) error = kTimedOutError;
      } else if (n == 0) {
        break;  // the file became shorter
      }
    }
    if (n <= 0 && error != 0) {
      if (DebugCategory(DEBUG_HTTP)) {
        DebugOutput("TnxKovaSendHttp[%d]: error %08X, %d not sent, closing\n", request->Socket, error,
                    static_cast<int>(length - *total));
      }
      CloseHTTP(&request->Socket);
      return error;
    }
    if (DebugCategory(DEBUG_HTTP)) DebugOutput("SendHttpContent[%d]: %d bytes, file\n", request->LogSocket, static_cast<int>(n));
    *total += n;
  }
  return 0;
}

bool IsHttp1(const HttpRequest *request) { return request->MajorVersion == 1 && request->MinorVersion >= 0; }

bool SpeaksHttp11(const HttpRequest *request) {
  return request->Extension != nullptr && (request->Extension->Flags & (KOVA_EXTENSION_HTTP11 | KOVA_EXTENSION_OPTIONS_STAR)) != 0;
}

MemoryRoot *RootOf(HttpRequest *request) { return &request->WorkingSet->MemoryRoot; }

bool Exists(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

bool WriteWhole(const std::string &path, const char *data, size_t length) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

bool IsBodyMethod(int method) {
  return method == METHOD_GET || method == METHOD_POST || method == METHOD_MGET || method == METHOD_MPOST;
}

}  // namespace

const char *GetResponsePageTemplate(HttpRequest *request, const char *text) {
  if (request != nullptr && text != nullptr) request->ResponseText = const_cast<char *>(text);
  return kResponsePageTemplate;
}

int SendHttpStatus(HttpRequest *request, int status) {
  TnxKovaUpdateRequestState(request, kLabel, __LINE__);
  WriteAccessLogLine(request, status);
  char reason[kStatusTextSize];
  GetHttpStatusText(status, reason);
  if (DebugCategory(DEBUG_HTTP)) {
    char now[64];
    FormatHttpDateNow(now, sizeof now);
    DebugOutput("SendHttpStatus[%d]: \"%s\" %s %s\n", request->LogSocket, reason,
                request->ResponsePath ? request->ResponsePath : "", now);
  }
  std::string line = FormatStatusLine(status, SpeaksHttp11(request), request->MinorVersion);
  int result = TnxKovaSendHttpString(&request->Socket, request->Tls, "%s", line.c_str());
  request->StatusLineSent = 1;
  if (request->StatusCode != 200 && !request->EmptyStatusBody) {
    // Every status the server answers itself goes out as the built-in page, run
    // through the page engine like any other page text.
    char *page = DuplicatePoolString(kResponsePageTemplate, RootOf(request), &request->MemoryGroup, kLabel, __LINE__);
    if (page != nullptr) {
      if (request->ResponseBuffer != nullptr) TnxKovaFreeMemory(request->ResponseBuffer, kLabel, __LINE__);
      request->ResponseBuffer = page;
      request->ContentLength = static_cast<int32_t>(strlen(page));
      request->ContentKind = 1;
      SetPoolString(&request->ContentType, "text/html", RootOf(request), &request->MemoryGroup, kLabel, __LINE__);
    }
  }
  return result;
}

int SendHttpForm(HttpRequest *request) {
  if (request->ResponseBuffer == nullptr || request->ContentKind != 1) return 0;
  size_t length = strnlen(request->ResponseBuffer, request->ContentLength > 0 ? request->ContentLength : 0);
  std::string formName;
  DocFormKind kind = FindDocFormName(std::string_view(request->ResponseBuffer, length), &formName);
  if (kind == DocFormKind::kRefused) return 0;

  char cache[kPathSize + 16] = {0};
  TnxKovaServerHooks.MakeExtensionCachePath(request->ControlBlock, cache);
  std::string form;
  if (kind == DocFormKind::kNamed) {
    form = std::string(cache) + formName + ".frm";
  } else {
    char unique[16];
    do form = std::string(cache) + MakeUniqueName(unique) + ".frm";
    while (Exists(form));
  }
  if (DebugCategory(DEBUG_FORM | DEBUG_ISAPICALLS)) DebugOutput("SendHttpForm[%d]: form %s\n", request->LogSocket, form.c_str());

  // The named form is shared by every request of the user: its lock is taken before
  // the file is written and held for the form step only (write, render, prepare the
  // file, delete the form), so that a slow client never holds up other status pages.
  const bool named = kind == DocFormKind::kNamed;
  if (named && !request->HoldsNamedFormLock) {
    request->HoldsNamedFormLock = 1;
    OSCriticalSection(CS_NAMEDFORM, kLabel, __LINE__);
  }
  int result = 1;
  if (!WriteWhole(form, request->ResponseBuffer, length)) {
    // The raw template must not go out as the page: drop it, the header still goes.
    TnxKovaFreeAndClearMemory(reinterpret_cast<void **>(&request->ResponseBuffer), kLabel, __LINE__);
    request->ContentLength = 0;
  } else {
    if (!named) TnxKovaServerHooks.PushTempFile(request, form.c_str());
    std::string output = form.substr(0, form.size() - 4) + ".htm";
    SetPoolStringSized(&request->ResponsePath, output.c_str(), kPathSize, RootOf(request), &request->MemoryGroup, kLabel,
                       __LINE__);
    TnxKovaFreeAndClearMemory(reinterpret_cast<void **>(&request->ResponseBuffer), kLabel, __LINE__);

    // The engine reads the .frm beside the .htm name and writes its output there.
    TnxKovaServerHooks.ProcessHtmlForm(request->ControlBlock, HSE_REQ_SEND_GENERIC_FORM, named ? 1 : 0,
                                       request->ResponsePath, request->FormArguments);
    // The output of a status page is the page itself, not a missing file, and the
    // client's If-Modified-Since is about the file it asked for.
    int status = request->StatusCode;
    char *ifModifiedSince = request->IfModifiedSince;
    if (status != 200) request->IfModifiedSince = nullptr;
    result = TnxKovaServerHooks.ProcessHttpFile(request);
    request->IfModifiedSince = ifModifiedSince;
    if (status != 200) request->StatusCode = status;
  }
  if (named) unlink(form.c_str());
  if (request->HoldsNamedFormLock) {
    request->HoldsNamedFormLock = 0;
    OSEndCriticalSection(CS_NAMEDFORM, kLabel, __LINE__);
  }
  // What the page's settings could not do under the lock, before anything is sent.
  TnxKovaRunDeferredSettingsSteps(request);
  return result;
}

int SendHttpHeader(HttpRequest *request) {
  if (request->Socket < 0 || !IsHttp1(request)) return 0;
  TnxKovaUpdateRequestState(request, kLabel, __LINE__);
  // The lines keep their texts and traces; they reach the connection in one write.
  HeldSendsScope held(request);
  int first = SendHttpStatus(request, request->StatusCode);
  SendHttpForm(request);

  ResponseHeaderFacts facts;
  facts.status = request->StatusCode;
  char realm[sizeof(request->WorkingSet->Realm)] = {0};
  if (facts.status == 401) {
    OSCriticalSection(CS_SERVER, kLabel, __LINE__);
    memcpy(realm, request->WorkingSet->Realm, sizeof realm - 1);
    OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
    facts.realm = realm;
  }
  char date[64];
  facts.date = FormatHttpDateNow(date, sizeof date);
  facts.hasBody = request->ResponseBuffer != nullptr || (request->ResponsePath != nullptr && request->ResponsePath[0] != '\0');
  facts.contentType = request->ContentType;
  facts.contentLength = request->ContentLength;
  facts.setCookie = request->SetCookie;
  facts.emptyBody = request->EmptyStatusBody != 0;
  for (HeaderEntry *entry = request->ExtraHeaders; entry != nullptr; entry = entry->Next) {
    if (entry->Name != nullptr && entry->Value != nullptr) facts.extraHeaders.emplace_back(entry->Name, entry->Value);
  }
  for (const std::string &line : ResponseHeaderLines(facts)) {
    int result = TnxKovaSendHttpString(&request->Socket, request->Tls, "%s", line.c_str());
    if (first == 0) first = result;
  }
  int result = TnxKovaSendHttpString(&request->Socket, request->Tls, "");
  if (first == 0) first = result;
  result = held.Release();
  if (first == 0) first = result;
  return first;
}

int SendHttpContent(HttpRequest *request) {
  if (request->Socket < 0 || !IsBodyMethod(request->Method)) return 0;
  if (request->ResponseBuffer == nullptr && (request->ResponsePath == nullptr || request->ResponsePath[0] == '\0')) return 0;
  // A 304 has no body, whatever the writer prepared.
  if (request->StatusCode == 304) return 0;
  TnxKovaUpdateRequestState(request, kLabel, __LINE__);
  int sent = 0;
  if (request->ResponseBuffer != nullptr) {
    if (request->ContentKind != 1) return kContentNotText;
    int length = static_cast<int>(strlen(request->ResponseBuffer));
    if (DebugCategory(DEBUG_HTTP)) DebugOutput("SendHttpContent[%d]: %d bytes, buffer\n", request->LogSocket, length);
    return TnxKovaSendHttp(&request->Socket, request->Tls, request->ResponseBuffer, length, &sent);
  }
  // Only a regular file is sent; O_NONBLOCK keeps a FIFO from stalling the open.
  int fd = open(request->ResponsePath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return 0;
  }
  off_t length = info.st_size;
  if (request->ResponseOffset > 0 && request->ResponseOffset <= length) {
    length -= request->ResponseOffset;
    lseek(fd, request->ResponseOffset, SEEK_SET);
  }
  int result = 0;
  off_t total = 0;
  // A small file goes out with the head; a larger one after it, by the kernel's file
  // path on a plain connection unless every byte is to be traced.
  if (length > kSmallBody) {
    result = TnxKovaFlushHeldSends(&request->Socket, request->Tls);
    if (result == 0 && request->Tls == nullptr && !SendDataTraced()) {
      const off_t offset = request->ResponseOffset > 0 && request->ResponseOffset <= info.st_size ? request->ResponseOffset : 0;
      result = SendFileWithKernel(request, fd, offset, length, &total);
      if (result != -1) {
        if (DebugCategory(DEBUG_HTTP)) DebugOutput("SendHttpContent[%d]: %d total bytes, file\n", request->LogSocket, static_cast<int>(total));
        close(fd);
        return result;
      }
      result = 0;
    }
    if (result != 0) {
      close(fd);
      return result;
    }
  }
  char *piece = static_cast<char *>(
      TnxKovaCallocMemory(RootOf(request), &request->MemoryGroup, 1, kFilePiece, kLabel, __LINE__));
  if (piece == nullptr) {
    result = 1;
  }
  while (piece != nullptr && total < length) {
    ssize_t n = read(fd, piece, static_cast<size_t>(std::min<off_t>(kFilePiece, length - total)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = 1;
      break;
    }
    if (n == 0) break;
    if (DebugCategory(DEBUG_HTTP)) DebugOutput("SendHttpContent[%d]: %d bytes, file\n", request->LogSocket, static_cast<int>(n));
    result = TnxKovaSendHttp(&request->Socket, request->Tls, piece, static_cast<int>(n), &sent);
    if (result != 0) break;
    total += n;
  }
  if (DebugCategory(DEBUG_HTTP)) DebugOutput("SendHttpContent[%d]: %d total bytes, file\n", request->LogSocket, static_cast<int>(total));
  if (piece != nullptr) TnxKovaFreeMemory(piece, kLabel, __LINE__);
  close(fd);
  return result;
}

int SendHttpResponse(HttpRequest *request) {
  // Head and a small body leave in one write.
  HeldSendsScope held(request);
  int result = SendHttpHeader(request);
  if (result == 0 && request->Socket >= 0 && IsHttp1(request)) result = SendHttpContent(request);
  const int released = held.Release();
  return result != 0 ? result : released;
}
