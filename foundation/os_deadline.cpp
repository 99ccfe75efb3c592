// Deadline-bound waits of connection I/O, for plain sockets and, through a BIO
// callback, for the TLS library's reads and writes.
#include "foundation/os_deadline.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace {

thread_local int64_t t_receiveDeadline = 0;
thread_local int64_t t_afterFirstByte = 0;
thread_local int32_t t_sendStall = 0;
thread_local int t_tlsWaitError = 0;

long TlsWaitCallback(BIO *bio, int operation, const char *, size_t, int, long, int ret, size_t *) {
  int forWrite;
  int64_t deadline;
  if (operation == BIO_CB_READ) {
    forWrite = 0;
    deadline = t_receiveDeadline;
  } else if (operation == BIO_CB_WRITE) {
    forWrite = 1;
    deadline = t_sendStall > 0 ? OSMonotonicMilliseconds() + t_sendStall : 0;
  } else {
    return ret;
  }
  if (deadline == 0) return ret;
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_callback_arg(bio)));
  int code = OSWaitSocket(fd, forWrite, deadline);
  if (code == 0) return ret;
  t_tlsWaitError = code;
  return -1;
}

}  // namespace

int64_t OSMonotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void OSSetReceiveDeadline(int64_t deadline, int64_t afterFirstByte) {
  t_receiveDeadline = deadline;
  t_afterFirstByte = afterFirstByte;
}

int64_t OSReceiveDeadline() { return t_receiveDeadline; }

void OSNoteReceivedData() {
  if (t_afterFirstByte != 0) {
    t_receiveDeadline = t_afterFirstByte;
    t_afterFirstByte = 0;
  }
}

void OSSetSendStall(int32_t milliseconds) { t_sendStall = milliseconds > 0 ? milliseconds : 0; }

int32_t OSSendStall() { return t_sendStall; }

int OSWaitSocket(int socket, int forWrite, int64_t deadline) {
  if (socket < 0) return 10038;
  for (;;) {
    int timeout = -1;
    if (deadline != 0) {
      int64_t left = deadline - OSMonotonicMilliseconds();
      if (left <= 0) return 10060;
      timeout = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
    }
    pollfd entry{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int n = poll(&entry, 1, timeout);
    if (n > 0) {
      if (entry.revents & POLLNVAL) return 10038;
      // Errors and hang-ups are left to the receive or send, which reports them.
      return 0;
    }
    if (n == 0) return 10060;
    if (errno != EINTR) return 10022;
  }
}

void OSAttachSslDeadline(SSL *ssl, int socket) {
  if (ssl == nullptr || socket < 0) return;
  BIO *bios[2] = {SSL_get_rbio(ssl), SSL_get_wbio(ssl)};
  for (int i = 0; i < 2; ++i) {
    if (bios[i] == nullptr || (i == 1 && bios[1] == bios[0])) continue;
    BIO_set_callback_arg(bios[i], reinterpret_cast<char *>(static_cast<intptr_t>(socket)));
    BIO_set_callback_ex(bios[i], TlsWaitCallback);
  }
}

int OSLastTlsWaitError() { return t_tlsWaitError; }

void OSClearTlsWaitError() { t_tlsWaitError = 0; }

namespace {

int ConnectError(int error) {
  switch (error) {
    case ECONNREFUSED: return 10061;
    case ETIMEDOUT: return 10060;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETUNREACH: return 10051;
    case EHOSTUNREACH: return 10065;
    case ECONNRESET: return 10054;
    case EBADF:
    case ENOTSOCK: return 10038;
    default: return 10022;
  }
}

}  // namespace

int OSConnectWithin(int socket, const struct sockaddr *address, unsigned length, int milliseconds) {
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0) return 10038;
  fcntl(socket, F_SETFL, flags | O_NONBLOCK);
  int result = 0;
  if (connect(socket, address, length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      result = ConnectError(errno);
    } else {
      result = OSWaitSocket(socket, 1, OSMonotonicMilliseconds() + milliseconds);
      if (result == 0) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size);
        result = error != 0 ? ConnectError(error) : 0;
      }
    }
  }
  fcntl(socket, F_SETFL, flags);
  return result;
}
