// Deadline-bound waits of connection I/O, for plain sockets and, through a BIO
// callback, for the TLS library's reads and writes.
#include "foundation/os_deadline.h"

#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "foundation/os_socket.h"

namespace {

// Each thread keeps its own time limits here, so setting them on one thread leaves the others
// alone. OSReceiveDeadline turns them into one absolute time, and OSWaitSocket turns an absolute
// time into a poll length and a result code. TLS connections reach the same wait through
// TlsWaitCallback once OSAttachSslDeadline has hooked their BIOs. OSConnectWithin uses the wait
// too, but with a deadline of its own.
thread_local int64_t t_receiveDeadline = 0;
thread_local int64_t t_afterFirstByte = 0;
thread_local int32_t t_sendStall = 0;
thread_local int32_t t_receiveWait = 0;
thread_local int t_tlsWaitError = 0;

// OpenSSL calls this before and after each BIO operation. The call after it carries an extra
// BIO_CB_RETURN bit, so it matches neither case and ret passes through unchanged.
long TlsWaitCallback(BIO *bio, int operation, const char *, size_t, int, long, int ret, size_t *) {
  int forWrite;
  int64_t deadline;
  if (operation == BIO_CB_READ) {
    forWrite = 0;
    deadline = OSReceiveDeadline();
  } else if (operation == BIO_CB_WRITE) {
    forWrite = 1;
    // The stall limit starts afresh at each write, so a long transfer may go on as long as each
    // wait for room stays within it.
    deadline = t_sendStall > 0 ? OSMonotonicMilliseconds() + t_sendStall : 0;
  } else {
    return ret;
  }
  if (deadline == 0) return ret;
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_callback_arg(bio)));
  int code = OSWaitSocket(fd, forWrite, deadline);
  if (code == 0) return ret;
  // The BIO result can only say that the operation failed, so the socket code is kept per thread
  // for OSLastTlsWaitError. It stays until OSClearTlsWaitError or a later failure replaces it.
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

int64_t OSReceiveDeadline() {
  if (t_receiveWait <= 0) return t_receiveDeadline;
  const int64_t wait = OSMonotonicMilliseconds() + t_receiveWait;
  // The earlier limit wins. At time 1000 with a wait of 500 and a deadline of 1200 the result is
  // 1200; with no deadline it is 1500.
  return (t_receiveDeadline == 0 || wait < t_receiveDeadline) ? wait : t_receiveDeadline;
}

void OSSetReceiveWait(int32_t milliseconds) { t_receiveWait = milliseconds > 0 ? milliseconds : 0; }

void OSSaveDeadlines(OSDeadlines *saved) {
  saved->ReceiveDeadline = t_receiveDeadline;
  saved->AfterFirstByte = t_afterFirstByte;
  saved->ReceiveWait = t_receiveWait;
  saved->SendStall = t_sendStall;
}

void OSRestoreDeadlines(const OSDeadlines *saved) {
  t_receiveDeadline = saved->ReceiveDeadline;
  t_afterFirstByte = saved->AfterFirstByte;
  t_receiveWait = saved->ReceiveWait;
  t_sendStall = saved->SendStall;
}

void OSNoteReceivedData() {
  if (t_afterFirstByte != 0) {
    // The second deadline is used up here, so later receives leave the deadline as it is and
    // cannot extend it.
    t_receiveDeadline = t_afterFirstByte;
    t_afterFirstByte = 0;
  }
}

void OSSetSendStall(int32_t milliseconds) { t_sendStall = milliseconds > 0 ? milliseconds : 0; }

int32_t OSSendStall() { return t_sendStall; }

int OSWaitSocket(int socket, int forWrite, int64_t deadline) {
  if (socket < 0) return 10038;
  int milliseconds = -1;
  if (deadline != 0) {
    const int64_t left = deadline - OSMonotonicMilliseconds();
    if (left <= 0) return 10060;
    // Time left is clamped to the largest int, because a plain cast of a longer wait could turn
    // negative, and -1 means no limit.
    milliseconds = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
  }
  const int ready = OSWaitForSocket(socket, forWrite != 0, milliseconds);
  if (ready == 1) return 0;
  if (ready == 0) return 10060;
  const int code = OSGetLastSocketError();
  return code != 0 ? code : 10022;
}

int OSCloseSocketNow(int socket) {
  if (socket < 0) return 0;
  return close(socket) == 0 ? 0 : -1;
}

void OSAttachSslDeadline(SSL *ssl, int socket) {
  if (ssl == nullptr || socket < 0) return;
  BIO *bios[2] = {SSL_get_rbio(ssl), SSL_get_wbio(ssl)};
  for (int i = 0; i < 2; ++i) {
    // A socket attached with SSL_set_fd usually has one BIO for both directions, so the second
    // entry is skipped when it is the same object.
    if (bios[i] == nullptr || (i == 1 && bios[1] == bios[0])) continue;
    BIO_set_callback_arg(bios[i], reinterpret_cast<char *>(static_cast<intptr_t>(socket)));
    BIO_set_callback_ex(bios[i], TlsWaitCallback);
  }
}

int OSLastTlsWaitError() { return t_tlsWaitError; }

void OSClearTlsWaitError() { t_tlsWaitError = 0; }

int OSConnectWithin(int socket, const struct sockaddr *address, unsigned length, int milliseconds) {
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0) return 10038;
  fcntl(socket, F_SETFL, flags | O_NONBLOCK);
  int result = 0;
  if (connect(socket, address, length) != 0) {
    // A connect interrupted by a signal carries on in the background, so EINTR is waited for just
    // like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) {
      result = OSSocketErrorFromErrno(errno);
    } else {
      result = OSWaitSocket(socket, 1, OSMonotonicMilliseconds() + milliseconds);
      if (result == 0) {
        // Writable only means that the attempt has ended. SO_ERROR tells whether it succeeded.
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size);
        result = error != 0 ? OSSocketErrorFromErrno(error) : 0;
      }
    }
  }
  fcntl(socket, F_SETFL, flags);
  return result;
}
