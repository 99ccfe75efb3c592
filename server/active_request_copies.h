// Copies of the live requests for the debug pages: taken by the request road's own
// module under CS_SERVER, so that a display never follows a field another request
// thread is writing.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/pool_types.h"

struct WorkingSet;
struct HttpRequest;

struct ActiveRequestCopy {
  int32_t Socket;
  PoolGroup MemoryGroup;
  std::string Uri;         // the URL the reader published; empty before it and between requests
  uint32_t ClientAddress;  // network byte order
  uint32_t BytesReceived;
  std::string File;        // module label of the last stamp
  int32_t Line;
  time_t Time;
};

// The active-request list from the newest node. The caller holds the list's reader
// count (so no record goes meanwhile); CS_SERVER is taken for the walk only. An empty
// list when no heap is left for the copies.
std::vector<ActiveRequestCopy> TnxKovaCopyActiveRequests(WorkingSet *ws);

// Publishes a copy of the request's FullUri for displays (under CS_SERVER), after the
// reader has filtered it or anyone rewrites it; a NULL FullUri withdraws it.
void TnxKovaPublishRequestUri(HttpRequest *request);
