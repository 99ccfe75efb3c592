// The dispatcher in its first form: hands the request to a test-installed callback.
#include <atomic>

#include "server/dispatch_standin.h"
#include "server/http_request.h"
#include "server/request_reader.h"

namespace {
std::atomic<RequestCallback> g_callback{nullptr};
}  // namespace

void TnxKovaSetRequestCallback(RequestCallback callback) { g_callback.store(callback); }

int ProcessHttpRequest(HttpRequest *request) {
  TnxKovaUpdateRequestState(request, "http", __LINE__);
  RequestCallback callback = g_callback.load();
  if (callback == nullptr) return 0;
  int result = callback(request);
  // A raw handler that answers 2 keeps the connection for the next request.
  if (result == 2 && request->Method == METHOD_UNKNOWN) request->KeepAlive = 1;
  return result;
}
