// A request record on a socket, made and released as the listener and the request
// thread do, so tests and fuzz targets can drive the reader and dispatcher directly.
// Header-only and free of GoogleTest, so the fuzz targets can use it too.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/working_set.h"

namespace kovatest {

// A fresh request in its own memory group on socket fd, registered as active, from
// 127.0.0.1.
inline HttpRequest *NewSocketRequest(WorkingSet *ws, int fd, const char *label) {
  PoolGroup group = kNewGroup;
  OSCriticalSection(CS_SERVER, label, __LINE__);
  void *block = TnxKovaCallocMemory(&ws->MemoryRoot, &group, 1, sizeof(HttpRequest), label, __LINE__);
  HttpRequest *request = new (block) HttpRequest();
  request->Size = sizeof(HttpRequest);
  request->MemoryGroup = group;
  request->Socket = fd;
  request->LogSocket = fd;
  request->ClientAddress = inet_addr("127.0.0.1");
  std::snprintf(request->ClientAddressText, sizeof request->ClientAddressText, "127.0.0.1");
  request->WorkingSet = ws;
  request->SpoolFile = -1;
  request->Connection = FindOrAddConnectionData(ws, request);
  request->Thread = 1;
  OSEndCriticalSection(CS_SERVER, label, __LINE__);
  RegisterActiveRequest(request);
  return request;
}

// Deletes the spool file, closes the socket and releases the request's group.
inline void ReleaseSocketRequest(HttpRequest *request, const char *label) {
  if (request->SpoolPath != nullptr && request->SpoolPath[0] != '\0') {
    if (request->SpoolFile >= 0) ::close(request->SpoolFile);
    ::unlink(request->SpoolPath);
  }
  if (request->Socket >= 0) ::close(request->Socket);
  OSCriticalSection(CS_SERVER, label, __LINE__);
  if (request->Connection != nullptr) request->Connection->Request = nullptr;
  ReleaseRequest(request);
  OSEndCriticalSection(CS_SERVER, label, __LINE__);
}

}  // namespace kovatest
