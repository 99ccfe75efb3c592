// The line reader: receive buffer growth, one receive at a time through a seam, and
// lines cut in place at LF or CRLF.
#include "server/line_reader.h"

#include <atomic>
#include <cstring>

#include <openssl/ssl.h>

#include "foundation/foundation.h"
#include "server/connection_limits.h"
#include "server/http_request.h"
#include "server/send_layer.h"
#include "server/working_set.h"

namespace {

constexpr const char kLabel[] = "http";
constexpr uint32_t kGrowth = 4096;

// The receive of a real connection: wait for data within the thread's deadline, then
// one receive on the socket or through the TLS connection.
int SocketReceive(int socket, SSL *tls, char *buffer, int size, int *error) {
  *error = 0;
  if (tls == nullptr) {
    int wait = OSWaitSocket(socket, 0, OSReceiveDeadline());
    if (wait != 0) {
      *error = wait;
      return 0;
    }
    int n = OSReceive(socket, buffer, size, 0, nullptr);
    if (n <= 0) *error = LogSocketError("recv");
    return n;
  }
  OSClearTlsWaitError();
  int n = OSReceive(socket, buffer, size, 0, tls);
  if (n <= 0) {
    // A wait that ran out inside the TLS library counts as a timeout, not as its own
    // error code.
    *error = OSLastTlsWaitError() != 0 ? OSLastTlsWaitError() : SSL_get_error(tls, n);
    OSClearTlsWaitError();
    // The peer's orderly close (SSL_ERROR_ZERO_RETURN) ends the data like a plain 0.
    if (*error == SSL_ERROR_ZERO_RETURN) *error = 0;
  }
  return n;
}

std::atomic<HttpReceiveFunction> g_receive{SocketReceive};

}  // namespace

void TnxKovaSetReceiveFunction(HttpReceiveFunction receive) {
  g_receive.store(receive != nullptr ? receive : SocketReceive);
}

int ReceiveConnectionData(int *socket, SSL *tls, char *buffer, int size, int *count) {
  *count = 0;
  if (*socket == -1) return kClosedSocketError;
  int error = 0;
  int n = g_receive.load()(*socket, tls, buffer, size, &error);
  if (n > 0) {
    OSNoteReceivedData();
    *count = n;
    return 0;
  }
  // 10009 keeps the connection; everything else (0 included) closes it.
  if (error != 10009) CloseHTTP(socket);
  return error;
}

int ReceiveHttp(uint32_t limit, int *socket, SSL *tls, MemoryRoot *root, PoolGroup *group, char **buffer,
                uint32_t *size, uint32_t *received, uint32_t *consumed) {
  if (*buffer == nullptr || *size - *received < 2) {
    const uint32_t current = *buffer == nullptr ? 0 : *size;
    uint32_t newSize = current + kGrowth;
    if (newSize > limit) {
      if (current >= limit) {
        DebugOutput("ReceiveHttp[%d]: request head larger than %u bytes, closing\n", *socket, limit);
        CloseHTTP(socket);
        return kTooLargeError;
      }
      newSize = limit;
    }
    char *grown = static_cast<char *>(TnxKovaCallocMemory(root, group, 1, newSize, kLabel, __LINE__));
    if (grown == nullptr) return 10055;
    if (*buffer != nullptr) {
      memcpy(grown, *buffer, *received);
      TnxKovaFreeMemory(*buffer, kLabel, __LINE__);
    }
    *buffer = grown;
    *size = newSize;
  }
  if (*consumed < *received) return 0;
  int count = 0;
  int code = ReceiveConnectionData(socket, tls, *buffer + *received, static_cast<int>(*size - *received - 1), &count);
  if (code != 0 || count == 0) return code;
  // Displays of the live requests read the count from other threads.
  std::atomic_ref<uint32_t>(*received).store(*received + static_cast<uint32_t>(count), std::memory_order_relaxed);
  (*buffer)[*received] = '\0';
  TnxKovaNoteReceivedBytes();
  return 0;
}

int GetHttpElement(uint32_t limit, int *socket, SSL *tls, MemoryRoot *root, PoolGroup *group,
                   char **buffer, uint32_t *size, uint32_t *received, uint32_t *consumed, char **line,
                   uint32_t *lineLength) {
  // Offsets, not pointers: a receive may move the buffer while the line grows.
  const uint32_t start = *consumed;
  bool sawCr = false;
  *line = nullptr;
  *lineLength = 0;
  for (;;) {
    int code = ReceiveHttp(limit, socket, tls, root, group, buffer, size, received, consumed);
    if (code != 0) return code;
    if (*consumed >= *received) continue;
    char *data = *buffer;
    uint32_t at = (*consumed)++;
    char c = data[at];
    if (c == '\0' || c == '\n') {
      if (sawCr) data[at - 1] = '\0';
      data[at] = '\0';
      break;
    }
    sawCr = (c == '\r');
  }
  *line = *buffer + start;
  *lineLength = *consumed - start;
  return 0;
}
