// GetServerVariable, WriteClient and ReadClient. ReadClient continues the body from
// the spool file where the part in memory (lpbData) ends.
#include "server/isapi_callbacks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/send_layer.h"
#include "server/server_hooks.h"

BOOL GetServerVariable(HCONN connection, char *name, void *buffer, DWORD *size) {
  HttpRequest *request = static_cast<HttpRequest *>(connection);
  if (request == nullptr || name == nullptr || buffer == nullptr || size == nullptr) return FALSE;
  if (request->ServerVariables == nullptr) return FALSE;
  size_t nameLength = strlen(name);
  for (ServerVariable *variable = request->ServerVariables; variable->Name != nullptr; ++variable) {
    // A variable without a value reads as absent, so the next of that name may answer.
    if (variable->Value == nullptr) continue;
    if (strlen(variable->Name) != nameLength || strncasecmp(variable->Name, name, nameLength) != 0) continue;
    size_t length = strlen(variable->Value);
    BOOL fits = length < *size ? TRUE : FALSE;
    if (fits) memcpy(buffer, variable->Value, length + 1);
    *size = static_cast<DWORD>(length + 1);
    return fits;
  }
  return FALSE;
}

BOOL WriteClient(HCONN connection, void *buffer, DWORD *count, DWORD reserved) {
  HttpRequest *request = static_cast<HttpRequest *>(connection);
  if (request == nullptr || count == nullptr || reserved > 1) return FALSE;
  if (*count > 0 && buffer == nullptr) return FALSE;
  TnxKovaUpdateRequestState(request, "http", __LINE__);
  const char *data = static_cast<const char *>(buffer);
  DWORD total = *count;
  DWORD done = 0;
  // The send layer takes an int length: large writes go in pieces.
  while (done < total) {
    int piece = static_cast<int>(std::min<DWORD>(total - done, 1u << 30));
    int sent = 0;
    int result = TnxKovaSendHttp(&request->Socket, request->Tls, data + done, piece, &sent);
    if (sent > 0) done += static_cast<DWORD>(sent);
    if (result != 0) {
      *count = done;
      return FALSE;
    }
    if (sent <= 0) break;
  }
  *count = done;
  return done == total ? TRUE : FALSE;
}

BOOL ReadClient(HCONN connection, void *buffer, DWORD *size) {
  HttpRequest *request = static_cast<HttpRequest *>(connection);
  if (request == nullptr || buffer == nullptr || size == nullptr) return FALSE;
  TnxKovaUpdateRequestState(request, "http", __LINE__);
  if (request->SpoolFile < 0) {
    int fd = request->SpoolPath != nullptr && request->SpoolPath[0] != '\0'
                 ? open(request->SpoolPath, O_RDONLY | O_CLOEXEC)
                 : -1;
    if (fd < 0) {
      // No body was spooled: the end of the body at once.
      if (*size > 0) static_cast<char *>(buffer)[0] = '\0';
      *size = 0;
      return TRUE;
    }
    request->SpoolFile = fd;
  }
  if (lseek(request->SpoolFile, request->ReadOffset, SEEK_SET) < 0) {
    request->SpoolError = errno;
    *size = 0;
    return FALSE;
  }
  ssize_t n;
  do n = read(request->SpoolFile, buffer, *size);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    // A truncated body must not pass as complete.
    request->SpoolError = errno;
    *size = 0;
    return FALSE;
  }
  request->ReadOffset += static_cast<int32_t>(n);
  *size = static_cast<DWORD>(n);
  return TRUE;
}

BOOL DispatchServerSupportFunction(HCONN connection, DWORD code, void *buffer, DWORD *size, void *dataType) {
  return TnxKovaServerHooks.ServerSupportFunction(connection, code, buffer, size, dataType);
}
