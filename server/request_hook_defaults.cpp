// Defaults of the request road's hooks (see request_hook_defaults.h). The support
// codes here are the few the server itself needs (1, 3, 2000, 2001, 2013, 2015);
// every other code answers TRUE and does nothing, as an unhandled code does.
#include "server/request_hook_defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "foundation/foundation.h"
#include "server/extension_registry.h"
#include "server/http_date.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/request_reader.h"
#include "server/response_writer.h"
#include "server/send_layer.h"
#include "server/working_set.h"

namespace {

constexpr const char kLabel[] = "http";
constexpr size_t kPathSize = 260;

MemoryRoot *RootOf(HttpRequest *request) { return &request->WorkingSet->MemoryRoot; }

std::mutex g_tempMutex;
std::map<const HttpRequest *, std::vector<std::string>> g_tempFiles;

bool IsRegularFile(const char *path, off_t *size) {
  struct stat info;
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (size != nullptr) *size = info.st_size;
  return true;
}

bool CopyFile(const std::string &from, const std::string &to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    close(in);
    return false;
  }
  char piece[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = read(in, piece, sizeof piece);
    if (n == 0) break;
    if (n < 0 || write(out, piece, static_cast<size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  close(in);
  return close(out) == 0 && ok;
}

int SendLine(HttpRequest *request, const char *text) {
  return TnxKovaSendHttpString(&request->Socket, request->Tls, "%s", text);
}

int SendBytes(HttpRequest *request, const char *data, size_t length) {
  int sent = 0;
  return TnxKovaSendHttp(&request->Socket, request->Tls, data, static_cast<int>(length), &sent);
}

int SendDateAndServer(HttpRequest *request) {
  char date[64];
  std::string line = std::string("Date: ") + FormatHttpDateNow(date, sizeof date);
  int result = SendLine(request, line.c_str());
  int server = SendLine(request, "Server: TarnexHTTPServer/5.94");
  return result != 0 ? result : server;
}

}  // namespace

void DefaultSelectRequestLanguage(HttpRequest *, KOVAIsapiReference *) {}

bool DefaultMapUrlToPath(HttpRequest *request, KOVAIsapiReference *extension) {
  if (extension == nullptr) return false;
  if (request->Method == METHOD_UNKNOWN) return true;
  const char *uri = request->FullUri != nullptr ? request->FullUri : "";
  std::string path = extension->UrlBase;
  if (request->Method == METHOD_OPTIONS) {
    path += strchr(uri, '*') != nullptr ? "/*" : "/";
  } else {
    size_t skip = strlen(extension->Name) > 1 ? strlen(extension->Name) : 0;
    std::string text = strlen(uri) >= skip ? uri + skip : "";
    if (!text.empty() && text[0] != '/') text = "/" + text;
    if (text.empty() || text.back() == '/') text += "default.htm";
    path += text;
    SetPoolStringSized(&request->MappedUrl, text.c_str(), kPathSize, RootOf(request), &request->MemoryGroup, kLabel,
                       __LINE__);
  }
  TnxKovaPutServerVariable(request, "PATH_TRANSLATED", nullptr, path.c_str(), 1);
  return true;
}

bool DefaultRestrictAccess(HttpRequest *, int *) { return true; }

int DefaultProcessHttpFile(HttpRequest *request) {
  if (request->ResponsePath == nullptr || request->ResponsePath[0] == '\0') return 0;
  if (request->ContentType != nullptr) {
    request->ContentKind = 1;
  } else {
    const char *dot = strrchr(request->ResponsePath, '.');
    const char *slash = strrchr(request->ResponsePath, '/');
    bool text = dot != nullptr && (slash == nullptr || dot > slash) &&
                (strcasecmp(dot, ".htm") == 0 || strcasecmp(dot, ".html") == 0 || strcasecmp(dot, ".txt") == 0);
    bool plain = text && strcasecmp(dot, ".txt") == 0;
    SetPoolString(&request->ContentType, plain ? "text/plain" : "text/html", RootOf(request), &request->MemoryGroup,
                  kLabel, __LINE__);
    request->ContentKind = text ? 1 : 0;
  }
  off_t size = 0;
  if (!IsRegularFile(request->ResponsePath, &size)) {
    request->StatusCode = 404;
    request->ContentLength = 0;
    request->ContentKind = 1;
    return 0;
  }
  request->ResponseOffset = 0;
  request->ContentLength = static_cast<int32_t>(size);
  if (request->ResponseBuffer != nullptr) {
    TnxKovaFreeAndClearMemory(reinterpret_cast<void **>(&request->ResponseBuffer), kLabel, __LINE__);
  }
  return 0;
}

BOOL DefaultServerSupportFunction(HCONN connection, DWORD code, void *buffer, DWORD *size, void *dataType) {
  HttpRequest *request = static_cast<HttpRequest *>(connection);
  if (request == nullptr) return FALSE;
  if (request->Socket < 0 || request->MajorVersion != 1 || request->MinorVersion < 0) return TRUE;
  EXTENSION_CONTROL_BLOCK *ecb = request->ControlBlock;
  switch (code) {
    case HSE_REQ_SEND_URL_REDIRECT_RESP: {
      const char *location = static_cast<const char *>(buffer);
      if (location != nullptr && strpbrk(location, "\r\n") != nullptr) return FALSE;
      if (ecb != nullptr) ecb->dwHttpStatusCode = 302;
      int result = SendHttpStatus(request, 302);
      if (result == 0) result = SendDateAndServer(request);
      if (result == 0 && request->SetCookie != nullptr) {
        result = SendLine(request, (std::string("Set-Cookie: ") + request->SetCookie).c_str());
      }
      if (result == 0 && location != nullptr) result = SendLine(request, (std::string("Location: ") + location).c_str());
      if (result == 0) result = SendLine(request, "");
      return result == 0 ? TRUE : FALSE;
    }
    case HSE_REQ_SEND_RESPONSE_HEADER: {
      if (ecb != nullptr && ecb->dwHttpStatusCode == 0) ecb->dwHttpStatusCode = 200;
      int status = ecb != nullptr ? static_cast<int>(ecb->dwHttpStatusCode) : 200;
      int result = 0;
      if (buffer != nullptr) {
        std::string line = std::string("HTTP/1.0 ") + static_cast<const char *>(buffer);
        if (line.find_first_of("\r\n") != std::string::npos) return FALSE;
        result = SendLine(request, line.c_str());
      } else {
        result = SendHttpStatus(request, status);
      }
      if (result == 0 && status == 200) result = SendDateAndServer(request);
      const char *header = static_cast<const char *>(dataType);
      if (result == 0 && header != nullptr) {
        size_t length = size != nullptr && *size != 0 ? *size : strlen(header);
        result = SendBytes(request, header, length);
        if (size != nullptr) *size = static_cast<DWORD>(length);
      } else if (result == 0) {
        result = SendLine(request, "");
      }
      return result == 0 ? TRUE : FALSE;
    }
    case HSE_REQ_SEND_GENERIC_FILE:
    case HSE_REQ_SEND_GENERIC_FORM:
    case HSE_REQ_SEND_AS_FORM: {
      const char *path = size != nullptr && *size != 0 && dataType != nullptr ? static_cast<const char *>(dataType)
                                                                                 : (ecb ? ecb->lpszPathTranslated : "");
      SetPoolStringSized(&request->ResponsePath, path, kPathSize, RootOf(request), &request->MemoryGroup, kLabel,
                         __LINE__);
      request->FormArguments = buffer;
      TnxKovaServerHooks.ProcessHtmlForm(ecb, code, 1, request->ResponsePath, buffer);
      TnxKovaServerHooks.ProcessHttpFile(request);
      return SendHttpResponse(request) == 0 ? TRUE : FALSE;
    }
    case HSE_REQ_SEND_BUFFER_FORM: {
      const char *text = static_cast<const char *>(dataType);
      if (text == nullptr) return TRUE;
      request->ContentLength = size != nullptr ? static_cast<int32_t>(*size) : static_cast<int32_t>(strlen(text));
      request->ContentKind = 1;
      request->FormArguments = buffer;
      SetPoolStringCopy(&request->ResponseBuffer, text, RootOf(request), &request->MemoryGroup, kLabel, __LINE__);
      SetPoolString(&request->ContentType, "text/html", RootOf(request), &request->MemoryGroup, kLabel, __LINE__);
      return SendHttpResponse(request) == 0 ? TRUE : FALSE;
    }
    default:
      return TRUE;
  }
}

void DefaultUpdateUserToken(HttpRequest *) {}

void DefaultAllocateSsoSteParameters(HttpRequest *) {}

bool DefaultIsSteRequest(HttpRequest *request) {
  return request->FullUri != nullptr && strcasecmp(request->FullUri, "/PROXY/STE") == 0;
}

bool DefaultValidateSsoSteRequest(HttpRequest *) { return false; }

void DefaultRewriteSteRequest(HttpRequest *) {}

void DefaultGenerateSSOSTEUserToken(HttpRequest *) {}

const char *DefaultSteParameter(HttpRequest *, const char *) { return ""; }

int DefaultProcessHtmlForm(EXTENSION_CONTROL_BLOCK *ecb, DWORD, int, char *path, void *) {
  // Unchanged: the form file ("name.frm" beside the ".htm" name) becomes the output.
  if (ecb == nullptr || path == nullptr) return 1;
  std::string output = path;
  size_t dot = output.rfind('.');
  if (dot == std::string::npos) return 0;
  std::string form = output.substr(0, dot) + ".frm";
  if (!IsRegularFile(form.c_str(), nullptr)) return 0;
  HttpRequest *request = static_cast<HttpRequest *>(ecb->ConnID);
  if (!CopyFile(form, output)) return 1;
  TnxKovaServerHooks.PushTempFile(request, output.c_str());
  return 0;
}

void DefaultCloseManagedFiles(HttpRequest *) {}

int DefaultMakeExtensionCachePath(EXTENSION_CONTROL_BLOCK *ecb, char *out) {
  out[0] = '\0';
  HttpRequest *request = ecb != nullptr ? static_cast<HttpRequest *>(ecb->ConnID) : nullptr;
  if (request == nullptr || request->WorkingSet == nullptr || request->WorkingSet->ClientCache == nullptr) return 0;
  std::string path = std::string(request->WorkingSet->ClientCache) + "/";
  if (path.size() >= kPathSize) return 0;
  mkdir(request->WorkingSet->ClientCache, 0700);
  memcpy(out, path.c_str(), path.size() + 1);
  return 0;
}

int DefaultPushTempFile(HttpRequest *request, const char *path) {
  std::lock_guard<std::mutex> lock(g_tempMutex);
  g_tempFiles[request].emplace_back(path);
  return 1;
}

void DefaultDeleteTempFiles(HttpRequest *request) {
  std::vector<std::string> files;
  {
    std::lock_guard<std::mutex> lock(g_tempMutex);
    auto found = g_tempFiles.find(request);
    if (found == g_tempFiles.end()) return;
    files.swap(found->second);
    g_tempFiles.erase(found);
  }
  for (auto it = files.rbegin(); it != files.rend(); ++it) unlink(it->c_str());
}

void DefaultSessionUserAndGroup(HttpRequest *, const char **user, const char **group) {
  *user = "";
  *group = "";
}

bool DefaultIsOptionEnabled(WorkingSet *, const char *) { return false; }

DWORD DefaultGenericProxyServer(EXTENSION_CONTROL_BLOCK *ecb) {
  DWORD none = 0;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_GENERIC_FILE, nullptr, &none, nullptr);
  return HSE_STATUS_SUCCESS;
}
