// The page engine's fetch of a remote tag or translation: a request line forwarded to
// the instance that serves the extension, its answer kept as a file on the request's
// temporary-file stack.
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/server_hooks.h"
#include "services/services.h"

namespace {

constexpr size_t kFetchedPathSize = 260;

struct TagFetch {
  HttpRequest *Request;
  int Status;
  std::string Path;
};

int FormProgress(HttpClient *client) {
  auto *fetch = static_cast<TagFetch *>(KOVAClientGetUserObject(client));
  switch (KOVAClientState(client)) {
    case CLIENT_CREATED:
      fetch->Status = 0;
      return 1;
    case CLIENT_COMPLETE: {
      fetch->Status = KOVAClientStatus(client);
      if (fetch->Status != 200) return 1;
      const char *name = KOVAClientCacheFileName(client);
      if (KOVAClientContentLength(client) == 0) {
        fetch->Status = 204;
      } else if (name == nullptr || strlen(name) >= kFetchedPathSize ||
                 TnxKovaServerHooks.PushTempFile(fetch->Request, name) == 0) {
        // A file the request could not take over would outlive it: not fetched.
        fetch->Status = 0;
      } else {
        fetch->Path = name;
      }
      return 1;
    }
    case CLIENT_FINAL:
      return fetch->Status == 200 ? 0 : 1;
    default:
      return 1;
  }
}

int PassClientThrough(HttpClient *) { return 0; }

}  // namespace

int TnxKovaFetchTagFile(EXTENSION_CONTROL_BLOCK *ecb, int port, const char *requestLine, char *path) {
  if (path != nullptr) path[0] = '\0';
  if (ecb == nullptr || path == nullptr || requestLine == nullptr) return 0;
  auto *request = static_cast<HttpRequest *>(ecb->ConnID);
  if (request == nullptr || request->WorkingSet == nullptr) return 0;
  // Until the forwarder is there a fetch cannot succeed: no connection is opened for it.
  if (g_TnxKovaSetupProxy == nullptr) return 0;
  TagFetch fetch{request, 0, std::string()};
  // Another instance of this very machine, or this one: the fetch may reach itself.
  TnxKovaProxy(request, 0, static_cast<uint16_t>(port), requestLine, FormProgress, &fetch, PassClientThrough, 1);
  if (fetch.Status == 200 && !fetch.Path.empty()) memcpy(path, fetch.Path.c_str(), fetch.Path.size() + 1);
  return fetch.Status;
}
