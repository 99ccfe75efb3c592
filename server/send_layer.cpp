// The send layer: sends whole buffers on a socket or TLS connection, the header-line
// sender with its three conversions, and the graceful close of a connection.
#include "server/send_layer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

#include "foundation/foundation.h"
#include "server/url_text.h"

namespace {

// Guards the swap of a socket variable to -1 against another thread's shutdown of
// the same variable, so that a number that was closed (and may be reused) is never
// shut down. A leaf lock: nothing else is taken while it is held.
std::mutex g_socketVariableLock;

constexpr size_t kDecimalLiteralLimit = 484;

// A copy of data in which the values of Set-Cookie, Cookie and Authorization lines
// are replaced by '*', for the hex dump.
std::string MaskedForDump(const char *data, int length) {
  std::string copy(data, static_cast<size_t>(length));
  static const char *const kSecret[] = {"Set-Cookie:", "Cookie:", "Authorization:"};
  size_t lineStart = 0;
  while (lineStart < copy.size()) {
    size_t lineEnd = copy.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = copy.size();
    for (const char *name : kSecret) {
      size_t nameLength = strlen(name);
      if (lineEnd - lineStart >= nameLength && AsciiStartsWithNoCase(copy.c_str() + lineStart, name)) {
        for (size_t i = lineStart + nameLength; i < lineEnd && copy[i] != '\r'; ++i) {
          if (copy[i] != ' ') copy[i] = '*';
        }
        break;
      }
    }
    lineStart = lineEnd + 1;
  }
  // Form values of password and confpassword entries (a posted login echoed back, a
  // request forwarded) are masked too.
  static const char kPassword[] = "password=";
  for (size_t at = 0; at + sizeof kPassword - 1 <= copy.size(); ++at) {
    if (!AsciiStartsWithNoCase(copy.c_str() + at, kPassword)) continue;
    at += sizeof kPassword - 1;
    for (; at < copy.size() && copy[at] != '&' && copy[at] != '\r' && copy[at] != '\n' && copy[at] != ' '; ++at)
      copy[at] = '*';
  }
  return copy;
}

// Sends that are held back on this thread to go out in one write: the socket variable
// they are for, how deep the holds are nested, and the bytes collected.
struct HeldSends {
  int *socket = nullptr;
  int depth = 0;
  std::string data;
};
thread_local HeldSends t_held;
// The most that is held back; a larger send flushes what is held and goes on its own.
constexpr size_t kHeldSendLimit = 32768;

int SendNow(int *socket, SSL *tls, const char *data, int length, int *sent);

}  // namespace

int TnxKovaSendHttp(int *socket, SSL *tls, const char *data, int length, int *sent) {
  if (sent != nullptr) *sent = 0;
  const int logSocket = socket != nullptr ? *socket : -1;
  if (DebugCategory(DEBUG_SOCKET) && DebugCategory(DEBUG_HTTP) && data != nullptr && length > 0) {
    char title[64];
    snprintf(title, sizeof title, "TnxKovaSendHttp[%d]", logSocket);
    std::string masked = MaskedForDump(data, length);
    DebugHexDump(title, masked.data(), length);
  }
  if (length <= 0 || data == nullptr) return 0;
  if (socket == nullptr || *socket == -1) {
    if (DebugCategory(DEBUG_HTTP)) DebugOutput("TnxKovaSendHttp[--]: error %08X, %d not sent\n", 1, length);
    return 1;
  }
  if (t_held.depth > 0 && t_held.socket == socket) {
    if (t_held.data.size() + static_cast<size_t>(length) <= kHeldSendLimit) {
      t_held.data.append(data, static_cast<size_t>(length));
      if (sent != nullptr) *sent = length;
      return 0;
    }
    // Too large to hold: what was held goes first, then this, each in one write.
    const int result = TnxKovaFlushHeldSends(socket, tls);
    if (result != 0) return result;
  }
  return SendNow(socket, tls, data, length, sent);
}

void TnxKovaHoldSends(int *socket) {
  if (t_held.depth > 0 && t_held.socket != socket) return;
  t_held.socket = socket;
  ++t_held.depth;
}

int TnxKovaFlushHeldSends(int *socket, SSL *tls) {
  if (t_held.depth == 0 || t_held.socket != socket || t_held.data.empty()) return 0;
  std::string data;
  data.swap(t_held.data);
  if (*socket == -1) return 1;
  int sent = 0;
  return SendNow(socket, tls, data.data(), static_cast<int>(data.size()), &sent);
}

void TnxKovaResetHeldSends() {
  t_held.socket = nullptr;
  t_held.depth = 0;
  std::string().swap(t_held.data);
}

bool TnxKovaHoldingSends() { return t_held.depth > 0; }

int TnxKovaReleaseSends(int *socket, SSL *tls) {
  if (t_held.depth == 0 || t_held.socket != socket) return 0;
  int result = 0;
  if (t_held.depth == 1) result = TnxKovaFlushHeldSends(socket, tls);
  if (--t_held.depth == 0) {
    t_held.socket = nullptr;
    t_held.data.clear();
  }
  return result;
}

namespace {

int SendNow(int *socket, SSL *tls, const char *data, int length, int *sent) {
  int done = 0;
  while (done < length) {
    int error = 0;
    int n;
    if (tls == nullptr) {
      const int32_t stall = OSSendStall();
      error = OSWaitSocket(*socket, 1, stall > 0 ? OSMonotonicMilliseconds() + stall : 0);
      n = error == 0 ? OSSend(*socket, data + done, length - done, 0, nullptr) : -1;
      if (n <= 0 && error == 0) {
        error = LogSocketError("TnxKovaSendHttp");
        // The socket's send time-out surfaces as "would block".
        if (error == 10035) error = kTimedOutError;
      }
    } else {
      OSClearTlsWaitError();
      n = OSSend(*socket, data + done, length - done, 0, tls);
      if (n <= 0) {
        error = OSLastTlsWaitError() != 0 ? OSLastTlsWaitError() : SSL_get_error(tls, n);
        OSClearTlsWaitError();
        if (DebugCategory(DEBUG_HTTP)) DebugOutput("TnxKovaSendHttp[%d]: ssl error %08X\n", *socket, error);
      }
    }
    if (n <= 0) {
      // A failure must never read as success.
      if (error == 0) error = 10054;
      if (DebugCategory(DEBUG_HTTP)) {
        DebugOutput("TnxKovaSendHttp[%d]: error %08X, %d not sent, closing\n", *socket, error, length - done);
      }
      CloseHTTP(socket);
      if (sent != nullptr) *sent = done;
      return error;
    }
    done += n;
    if (done < length && DebugCategory(DEBUG_HTTP)) {
      DebugOutput("TnxKovaSendHttp[%d]: sent %d of %d\n", *socket, done, length);
    }
  }
  if (sent != nullptr) *sent = done;
  return 0;
}

}  // namespace

int TnxKovaSendHttpBytes(int *socket, SSL *tls, const char *data, int length, int *sent) {
  int count = 0;
  int result = TnxKovaSendHttp(socket, tls, data, length, &count);
  if (sent != nullptr) *sent = count;
  if (DebugCategory(DEBUG_HTTPSUMMARY) && DebugCategory(DEBUG_HTTP)) {
    DebugOutput("TnxKovaSendHttpBytes[%d]: %d bytes sent\n", socket != nullptr ? *socket : -1, count);
  }
  return result;
}

int TnxKovaSendHttpString(int *socket, SSL *tls, const char *format, ...) {
  const int logSocket = socket != nullptr ? *socket : -1;
  auto failure = [&](const char *text) {
    if (DebugCategory(DEBUG_HTTP)) DebugOutput("TnxKovaSendHttpString[%d]: %s\n", logSocket, text);
    return -1;
  };
  if (format == nullptr) return failure("The caller's original FormatString was NULL");
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    if (p[1] == 's' || p[1] == 'd') {
      ++p;
    } else if (p[1] == '3' && p[2] == 'd') {
      p += 2;
    } else {
      return failure("FormatString had non-supported characters in it");
    }
  }

  // The whole line is built first, so that a bad argument sends nothing.
  std::string line;
  va_list args;
  va_start(args, format);
  const char *literal = format;
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    const size_t literalLength = static_cast<size_t>(p - literal);
    line.append(literal, literalLength);
    if (p[1] == 's') {
      const char *text = va_arg(args, const char *);
      if (text == nullptr) {
        va_end(args);
        return failure("Failed va_arg() call");
      }
      line.append(text);
      p += 1;
    } else {
      if (literalLength >= kDecimalLiteralLimit) {
        va_end(args);
        return failure("Format String and decimal too big");
      }
      const bool wide = (p[1] == '3');
      char number[16];
      snprintf(number, sizeof number, wide ? "%3d" : "%d", va_arg(args, int));
      line.append(number);
      p += wide ? 2 : 1;
    }
    literal = p + 1;
  }
  va_end(args);
  line.append(literal);
  line.append("\r\n");

  int sent = 0;
  int result = TnxKovaSendHttp(socket, tls, line.data(), static_cast<int>(line.size()), &sent);
  if (result != 0 && DebugCategory(DEBUG_HTTP)) {
    DebugOutput("TnxKovaSendHttpString[%d]: Failed TnxKovaSendHttp() #4\n", logSocket);
  }
  return result;
}

namespace {
// The connection of this thread whose close waits: its variable, and the descriptor
// once its sending side is shut.
struct DeferredClose {
  int *variable = nullptr;
  int fd = -1;
};
thread_local DeferredClose t_deferred;
}  // namespace

void TnxKovaDeferClose(int *socket) { t_deferred.variable = socket; }

void TnxKovaFinishDeferredClose() {
  const int fd = t_deferred.fd;
  t_deferred = DeferredClose{};
  if (fd != -1) OSCloseSocket(fd);
}

void CloseHTTP(int *socket) {
  if (socket == nullptr) return;
  int fd;
  {
    std::lock_guard<std::mutex> hold(g_socketVariableLock);
    fd = *socket;
    *socket = -1;
  }
  if (fd == -1) return;
  if (socket == t_deferred.variable && t_deferred.fd == -1) {
    // The peer sees the end of the answer now; the drain and the close come once the
    // request's memory is released.
    OSShutdownSending(fd);
    t_deferred.fd = fd;
    t_deferred.variable = nullptr;
  } else {
    OSCloseSocket(fd);
  }
  if (DebugCategory(DEBUG_TIMING)) DebugOutput("CloseHTTP[%d]: socket closed %s", fd, CurrentTimeText());
}

int TnxKovaReadSocketVariable(const int *socket) {
  if (socket == nullptr) return -1;
  std::lock_guard<std::mutex> hold(g_socketVariableLock);
  return *socket;
}

void TnxKovaShutdownSocketVariable(int *socket) {
  if (socket == nullptr) return;
  std::lock_guard<std::mutex> hold(g_socketVariableLock);
  if (*socket != -1) OSAbortSocket(*socket);
}
