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

// A fresh request record in its own memory group on socket fd from address, not yet
// known to the instance's lists.
inline HttpRequest *NewBareRequest(WorkingSet *ws, int fd, const char *address, const char *label) {
  PoolGroup group = kNewGroup;
  void *block = TnxKovaCallocMemory(&ws->MemoryRoot, &group, 1, sizeof(HttpRequest), label, __LINE__);
  HttpRequest *request = new (block) HttpRequest();
  request->Size = sizeof(HttpRequest);
  request->MemoryGroup = group;
  request->Socket = fd;
  request->LogSocket = fd;
  request->ClientAddress = inet_addr(address);
  std::snprintf(request->ClientAddressText, sizeof request->ClientAddressText, "%s", address);
  request->WorkingSet = ws;
  request->SpoolFile = -1;
  return request;
}

// A fresh request on socket fd from 127.0.0.1, registered as active, as the listener
// makes one.
inline HttpRequest *NewSocketRequest(WorkingSet *ws, int fd, const char *label) {
  OSCriticalSection(CS_SERVER, label, __LINE__);
  HttpRequest *request = NewBareRequest(ws, fd, "127.0.0.1", label);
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
