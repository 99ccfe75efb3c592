// Sockets: BSD sockets behind the Windows Sockets calls and error numbers, the
// graceful close with its bounded drain, the resolver, and the receive-error judge.
#include "foundation/os_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "foundation/debug.h"

namespace {

// Wraps the system's socket calls so that callers see Windows Sockets results: a value or -1, with
// the reason in this per-thread code. Most functions end in Succeed, which clears the code, or in
// one of the Fail helpers, which translate errno, a resolver error or an OpenSSL result and store
// it. Receiving and sending take either a plain socket or a TLS session and report both in the
// same terms. The code describes the latest call on the same thread, so it must be read before the
// next one.
thread_local int t_last_error = 0;

// A peer that keeps sending, or never closes, must not hold the closing thread.
constexpr size_t kDrainLimit = 64 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);

// Clearing the code here keeps an earlier failure from being read as the outcome of this call.
int Succeed(int result) {
  t_last_error = 0;
  return result;
}

int FailWith(int code) {
  t_last_error = code;
  return -1;
}

int Fail(int error) { return FailWith(OSSocketErrorFromErrno(error)); }

// A socket whose flags cannot be read counts as blocking.
bool IsNonBlocking(int socket) {
  const int flags = fcntl(socket, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// A blocking socket that reports EAGAIN ran into its receive or send time-out, which
// Windows Sockets reports as 10060.
int FailIo(int socket, int error) {
  if ((error == EAGAIN || error == EWOULDBLOCK) && !IsNonBlocking(socket)) return FailWith(WSAETIMEDOUT);
  return Fail(error);
}

bool TracingSockets() { return DebugCategory(DEBUG_SOCKET) != 0; }

// Gives a positive number when the socket is ready, 0 when the time ran out and -1 with errno set.
// An error or hang-up on the peer's side counts as ready, so the caller's next call on the socket
// is the one that reports it.
int PollOnce(int socket, short events, int milliseconds) {
  pollfd entry{socket, events, 0};
  for (;;) {
    const int ready = poll(&entry, 1, milliseconds);
    if (ready < 0 && errno == EINTR) continue;
    // poll reports a bad descriptor as a ready entry, not as a failure, so it is turned into an
    // errno here.
    if (ready > 0 && (entry.revents & POLLNVAL)) {
      errno = EBADF;
      return -1;
    }
    return ready;
  }
}

// Reads and throws away what the peer still sends. Closing a TCP socket with unread data makes the
// kernel send a reset, which can destroy replies the peer has not read yet. The loop ends at the
// peer's close, at an error, at the byte limit or at the deadline, whichever comes first.
void Drain(int socket) {
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  char scratch[4096];
  size_t drained = 0;
  while (drained < kDrainLimit) {
    // The time left is worked out anew each round, so a peer sending one byte at a time cannot
    // stretch the two seconds.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (PollOnce(socket, POLLIN, static_cast<int>(left.count())) <= 0) break;
    // The request shrinks near the limit: with 65000 bytes drained it asks for 536, not 4096.
    // MSG_DONTWAIT keeps the thread from blocking if the data poll announced is no longer there.
    const ssize_t got = recv(socket, scratch, std::min(sizeof(scratch), kDrainLimit - drained), MSG_DONTWAIT);
    if (got > 0) {
      drained += static_cast<size_t>(got);
    } else if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      break;
    }
  }
}

// Shut the sending side, drain, close. Linux closes the descriptor even when close
// reports EINTR, so that counts as closed.
int GracefulClose(int socket) {
  // Only a connected stream has a peer to drain; a listener would otherwise sit out
  // the whole drain time waiting for a connection.
  if (shutdown(socket, SHUT_WR) == 0) Drain(socket);
  if (close(socket) != 0 && errno != EINTR) return Fail(errno);
  return Succeed(0);
}

// Clears the TLS error queue so that SSL_get_error judges only this call.
int FailSsl(SSL *ssl, int socket, int result) {
  // Must come before the queue is cleared, since SSL_get_error looks at the queue to classify the
  // result. errno is saved next, before another library call can change it.
  const int reason = SSL_get_error(ssl, result);
  const int saved_errno = errno;
  ERR_clear_error();
  switch (reason) {
    case SSL_ERROR_ZERO_RETURN:
      // The peer closed the TLS session in order, which reads as 0, just like the end of a plain
      // stream.
      return Succeed(0);
    case SSL_ERROR_WANT_READ:
    // On a blocking socket OpenSSL asks for a retry when the receive or send time-out ran out, so
    // it becomes a time-out, as FailIo does for plain sockets.
    case SSL_ERROR_WANT_WRITE:
      return FailWith(IsNonBlocking(socket) ? WSAEWOULDBLOCK : WSAETIMEDOUT);
    case SSL_ERROR_SYSCALL:
      // The socket BIO leaves its error in errno, ours in the last error.
      if (t_last_error != 0) return -1;
      // An errno of 0 means the connection ended without a TLS close, so it counts as a reset.
      // This works only because the callers set errno and the last error to 0 before the TLS call.
      return FailWith(saved_errno != 0 ? OSSocketErrorFromErrno(saved_errno) : WSAECONNRESET);
    default:
      return FailWith(WSAECONNRESET);
  }
}

// Storage for one lookup result. The pointers inside `entry` lead into `buffer`, so both must live
// together, and growing or refilling the buffer invalidates the previous answer.
struct ResolverStore {
  hostent entry{};
  std::vector<char> buffer = std::vector<char>(2048);
};

thread_local ResolverStore t_resolver;

constexpr size_t kResolverBufferLimit = 1024 * 1024;

// Runs a reentrant resolver call on this thread's store, whatever the kind of lookup. The returned
// entry belongs to the store and holds until the next lookup by name or address on the same
// thread; callers must not free it.
template <typename Lookup>
hostent *Resolve(Lookup lookup) {
  ResolverStore &store = t_resolver;
  for (;;) {
    hostent *result = nullptr;
    int resolver_error = 0;
    const int rc = lookup(&store.entry, store.buffer.data(), store.buffer.size(), &result, &resolver_error);
    // ERANGE means the answer did not fit. The buffer doubles from 2048 bytes and reaches 1 MiB
    // after nine rounds; if that is still too small, the lookup fails. The larger buffer stays for
    // later lookups on this thread.
    if (rc == ERANGE && store.buffer.size() < kResolverBufferLimit) {
      store.buffer.resize(store.buffer.size() * 2);
      continue;
    }
    // Both must be checked: the resolver can return 0 with a null result when the name does not
    // exist.
    if (rc == 0 && result) {
      t_last_error = 0;
      return result;
    }
    // NETDB_INTERNAL says that the cause is a system error, which is in rc, so it goes through the
    // errno table instead of the resolver table.
    if (resolver_error == NETDB_INTERNAL && rc != 0) {
      Fail(rc);
    } else {
      t_last_error = OSSocketErrorFromResolver(resolver_error != 0 ? resolver_error : HOST_NOT_FOUND);
    }
    return nullptr;
  }
}

}  // namespace

int OSGetLastSocketError(void) { return t_last_error; }
void OSSetLastSocketError(int code) { t_last_error = code; }

// Translates errno to Windows Sockets numbers. Several errors share one number, so the way back is
// not unique, and an errno that is not listed becomes WSAEINVAL.
int OSSocketErrorFromErrno(int error) {
  switch (error) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    // A closed socket must never read as 10009, which keeps the connection.
    case EBADF: return WSAENOTSOCK;
    case ENOTSOCK: return WSAENOTSOCK;
    case EACCES: return WSAEACCES;
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: return WSAEMFILE;
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two constants differ, because a duplicate case label would not
    // build.
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
#endif
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return 10052;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    // Writing to a connection the peer has closed looks to callers like a reset.
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS: return WSAENOBUFS;
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return 10056;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

int OSSocketErrorFromResolver(int error) {
  switch (error) {
    case HOST_NOT_FOUND: return WSAHOST_NOT_FOUND;
    case TRY_AGAIN: return WSATRY_AGAIN;
    case NO_RECOVERY: return WSANO_RECOVERY;
    case NO_DATA: return WSANO_DATA;
    default: return WSANO_RECOVERY;
  }
}

// The system needs no start-up call, so this only traces a description and clears the last error.
int OSStartNetwork(void) {
  if (TracingSockets()) {
    rlimit files{};
    rlim_t max_sockets = 0xFFFF;
    // The soft descriptor limit caps the traced number: 1024 is shown as 1024, while an unlimited
    // setting is shown as 65535.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < max_sockets) max_sockets = files.rlim_cur;
    DebugOutput(
        "WSADATA: wVersion %08X wHighVersion %08X\n         szDescription %s\n         szSystemStatus %s\n"
        "         iMaxSockets %d\n         iMaxUpdDg %d\n",
        0x0101u, 0x0202u, "Linux BSD sockets", "Running", static_cast<int>(max_sockets), 65507);
  }
  return Succeed(0);
}

int OSStopNetwork(void) { return Succeed(0); }

int OSSocket(int family, int type, int protocol) {
  // Close-on-exec is set in the same call, so a program started by another thread at that moment
  // cannot inherit the socket.
  const int socket_fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (socket_fd < 0) return Fail(errno);
  return Succeed(socket_fd);
}

int OSBind(int socket, const sockaddr *address, int length) {
  if (length < 0) return FailWith(WSAEFAULT);
  int type = 0;
  socklen_t type_length = sizeof(type);
  // Only stream sockets get SO_REUSEADDR. It lets a restarted server bind its port while old
  // connections are still in TIME_WAIT; on datagram sockets Linux would let two sockets share the
  // port.
  if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 && type == SOCK_STREAM) {
    const int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  if (bind(socket, address, static_cast<socklen_t>(length)) != 0) return Fail(errno);
  return Succeed(0);
}

const int OS_LISTEN_BACKLOG = SOMAXCONN;

int OSListen(int socket, int backlog) {
  if (listen(socket, backlog) != 0) return Fail(errno);
  return Succeed(0);
}

// The peer's address is filled in only when both `address` and `length` are given. `length` holds
// the buffer size on entry and the address size on return, and is written only on success.
int OSAccept(int socket, sockaddr *address, int *length) {
  socklen_t size = 0;
  if (address && length) {
    if (*length < 0) return FailWith(WSAEFAULT);
    size = static_cast<socklen_t>(*length);
  }
  for (;;) {
    // The accepted socket does not inherit close-on-exec from the listener, so it is asked for
    // here.
    const int accepted = accept4(socket, address && length ? address : nullptr, address && length ? &size : nullptr,
                                 SOCK_CLOEXEC);
    if (accepted >= 0) {
      if (address && length) *length = static_cast<int>(size);
      return Succeed(accepted);
    }
    if (errno != EINTR) return FailIo(socket, errno);
  }
}

int OSConnect(int socket, const sockaddr *address, int length) {
  if (TracingSockets()) DebugOutput("WSAIsBlocking() is %s\n", "false");
  if (length < 0) return FailWith(WSAEFAULT);
  if (connect(socket, address, static_cast<socklen_t>(length)) == 0) return Succeed(0);
  // Windows Sockets reports a connection under way on a non-blocking socket as WSAEWOULDBLOCK, not
  // as in progress.
  if (errno == EINPROGRESS && IsNonBlocking(socket)) return FailWith(WSAEWOULDBLOCK);
  if (errno != EINTR && errno != EINPROGRESS) return Fail(errno);
  // The connection goes on in the kernel after an interrupt; wait for its outcome.
  if (PollOnce(socket, POLLOUT, -1) < 0) return Fail(errno);
  int error = 0;
  socklen_t error_length = sizeof(error);
  // The socket becomes writable after a failed attempt too; only SO_ERROR tells the two apart.
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) return Fail(errno);
  if (error != 0) return Fail(error);
  return Succeed(0);
}

// Gives the number of bytes read, 0 when the peer has finished sending, or -1 with the last error
// set. With a TLS session the flags are not used.
int OSReceive(int socket, char *buffer, int size, int flags, SSL *ssl) {
  if (size < 0) return FailWith(WSAEINVAL);
  if (!buffer && size > 0) return FailWith(WSAEFAULT);
  if (ssl) {
    // Leftovers in OpenSSL's per-thread queue, in the last error or in errno would be taken by
    // FailSsl for the cause of this read, so all three are cleared first.
    ERR_clear_error();
    t_last_error = 0;
    errno = 0;
    const int got = SSL_read(ssl, buffer, size);
    if (got > 0) return Succeed(got);
    return FailSsl(ssl, socket, got);
  }
  for (;;) {
    const ssize_t got = recv(socket, buffer, static_cast<size_t>(size), flags);
    if (got >= 0) return Succeed(static_cast<int>(got));
    if (errno != EINTR) return FailIo(socket, errno);
  }
}

// A plain send that succeeds has handed over the full length; a TLS send reports what a single
// SSL_write accepted.
int OSSend(int socket, const char *data, int length, int flags, SSL *ssl) {
  if (length < 0) return FailWith(WSAEINVAL);
  if (!data && length > 0) return FailWith(WSAEFAULT);
  // Returns before the TLS branch because SSL_write must not be called with zero bytes.
  if (length == 0) return Succeed(0);
  if (ssl) {
    ERR_clear_error();
    t_last_error = 0;
    errno = 0;
    const int sent = SSL_write(ssl, data, length);
    if (sent > 0) return Succeed(sent);
    const int result = FailSsl(ssl, socket, sent);
    // FailSsl answers 0 for a session the peer has closed. That suits a read, but a sender would
    // take it for success, so it becomes a reset.
    return result == 0 ? FailWith(WSAECONNRESET) : result;
  }
  int sent = 0;
  while (sent < length) {
    // The kernel may take only part: of 10000 bytes it may accept 6000, and the next round offers
    // the other 4000. MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a signal that ends
    // the process.
    const ssize_t step = send(socket, data + sent, static_cast<size_t>(length - sent), flags | MSG_NOSIGNAL);
    if (step >= 0) {
      sent += static_cast<int>(step);
      continue;
    }
    if (errno == EINTR) continue;
    return FailIo(socket, errno);
  }
  return Succeed(sent);
}

// sendfile takes no MSG_NOSIGNAL: a peer that has gone would raise SIGPIPE and end the
// process. The signal is blocked on this thread around the call, and one the call
// raised is taken back before it is unblocked.
static ssize_t SendFileWithoutSigpipe(int socket, int fd, off_t *at, size_t count) {
  sigset_t pipe, old, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  sigpending(&pending);
  // A SIGPIPE that was already waiting belongs to someone else and must not be swallowed below.
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t sent = sendfile(socket, fd, at, count);
  const int error = errno;
  if (sent < 0 && error == EPIPE && !wasPending) {
    // The zero time-out makes this a pure pick-up: it takes the signal if it is there and does not
    // wait for one.
    const timespec none = {0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The caller decides by errno, which the signal calls may have changed.
  errno = error;
  return sent;
}

// Sends up to `count` bytes of the file from `*offset` and moves the offset by what went out. The
// result may be short: if 65536 of 100000 bytes are sent from offset 0, it returns 65536 and the
// caller goes on from there. A failed call leaves the offset unchanged.
long OSSendFile(int socket, int fd, long *offset, long count) {
  if (offset == nullptr || count < 0) return FailWith(WSAEINVAL);
  for (;;) {
    off_t at = static_cast<off_t>(*offset);
    const ssize_t sent = SendFileWithoutSigpipe(socket, fd, &at, static_cast<size_t>(count));
    if (sent >= 0) {
      *offset = static_cast<long>(at);
      Succeed(0);
      return static_cast<long>(sent);
    }
    if (errno == EINTR) continue;
    // A file or socket the kernel path does not take: the caller sends by copying.
    if (errno == EINVAL || errno == ENOSYS || errno == EOVERFLOW) return FailWith(WSAEOPNOTSUPP);
    return FailIo(socket, errno);
  }
}

int OSSendTo(int socket, const char *data, int length, int flags, const sockaddr *address, int address_length) {
  if (length < 0 || address_length < 0) return FailWith(WSAEINVAL);
  for (;;) {
    const ssize_t sent = sendto(socket, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL, address,
                                static_cast<socklen_t>(address_length));
    if (sent >= 0) return Succeed(static_cast<int>(sent));
    if (errno != EINTR) return FailIo(socket, errno);
  }
}

int OSSetSocketOptions(int socket, int level, int option, const void *value, int value_length) {
  if (value_length < 0) return FailWith(WSAEFAULT);
  // Windows Sockets takes these time-outs as a 32-bit count of milliseconds.
  if (level == SOL_SOCKET && (option == SO_RCVTIMEO || option == SO_SNDTIMEO) &&
      value_length == static_cast<int>(sizeof(uint32_t)) && value) {
    uint32_t milliseconds = 0;
    // Copied rather than read through a cast, since the caller's pointer need not be aligned.
    std::memcpy(&milliseconds, value, sizeof(milliseconds));
    // 2500 ms becomes 2 seconds and 500000 microseconds; 0 stays 0, which means no time-out.
    // Values of another size skip this branch and reach the kernel unchanged.
    timeval limit{static_cast<time_t>(milliseconds / 1000), static_cast<suseconds_t>(milliseconds % 1000) * 1000};
    if (setsockopt(socket, level, option, &limit, sizeof(limit)) != 0) return Fail(errno);
    return Succeed(0);
  }
  if (setsockopt(socket, level, option, value, static_cast<socklen_t>(value_length)) != 0) return Fail(errno);
  return Succeed(0);
}

// Returns 1 when ready, 0 when the time ran out and -1 on failure. The time-out also sets the last
// error, and a negative time waits without limit.
int OSWaitForSocket(int socket, bool for_writing, int milliseconds) {
  const int ready = PollOnce(socket, for_writing ? POLLOUT : POLLIN, milliseconds < 0 ? -1 : milliseconds);
  if (ready < 0) return Fail(errno);
  if (ready == 0) {
    t_last_error = WSAETIMEDOUT;
    return 0;
  }
  return Succeed(1);
}

int OSGetHostName(char *buffer, int size) {
  if (!buffer || size <= 0) return FailWith(WSAEFAULT);
  if (gethostname(buffer, static_cast<size_t>(size)) != 0) {
    buffer[0] = '\0';
    return FailWith(WSAEFAULT);
  }
  // A name cut to fit may come back without its ending zero, so the last byte is forced.
  buffer[size - 1] = '\0';
  return Succeed(0);
}

// The result lives in this thread's resolver store; copy what is needed before the next lookup.
hostent *OSGetHostByName(const char *name) {
  if (!name) {
    t_last_error = WSAEFAULT;
    return nullptr;
  }
  return Resolve([name](hostent *entry, char *buffer, size_t size, hostent **result, int *error) {
    return gethostbyname_r(name, entry, buffer, size, result, error);
  });
}

hostent *OSGetHostByAddr(const void *address, int length, int family) {
  if (!address || length <= 0) {
    t_last_error = WSAEFAULT;
    return nullptr;
  }
  return Resolve([=](hostent *entry, char *buffer, size_t size, hostent **result, int *error) {
    return gethostbyaddr_r(address, static_cast<socklen_t>(length), family, entry, buffer, size, result, error);
  });
}

// The result is in network byte order. inet_aton also takes short forms, so "127.1" gives
// 127.0.0.1. INADDR_NONE marks bad text but is also the value of 255.255.255.255.
uint32_t OSInetAddr(const char *text) {
  in_addr address{};
  if (!text || inet_aton(text, &address) == 0) return INADDR_NONE;
  return address.s_addr;
}

uint16_t OSHtons(uint16_t value) { return htons(value); }
uint32_t OSHtonl(uint32_t value) { return htonl(value); }
uint32_t OSNtohl(uint32_t value) { return ntohl(value); }

// Ends both directions but keeps the descriptor open. A thread blocked in a receive wakes up, and
// the number cannot be reused until the socket is closed, which remains the caller's task.
int OSAbortSocket(int socket) {
  if (socket < 0) return FailWith(WSAENOTSOCK);
  if (shutdown(socket, SHUT_RDWR) != 0) return Fail(errno);
  return Succeed(0);
}

// Closing kInvalidSocket succeeds and leaves the last error as it was. Other closes may take up to
// the drain time while the peer finishes.
int OSCloseSocket(int socket) {
  if (socket == kInvalidSocket) return 0;
  if (socket < 0) return FailWith(WSAENOTSOCK);
  return GracefulClose(socket);
}

int OSShutdownSending(int socket) {
  if (socket < 0) return FailWith(WSAENOTSOCK);
  if (shutdown(socket, SHUT_WR) != 0) return Fail(errno);
  return Succeed(0);
}

// Closes in a single attempt, like OSCloseSocket, but returns the error code itself instead of -1
// and traces the failure.
int OSCloseSocketRetry(int socket) {
  if (socket == kInvalidSocket) return 0;
  if (socket < 0) {
    FailWith(WSAENOTSOCK);
    return LogSocketError("closesocket");
  }
  if (GracefulClose(socket) != 0) return LogSocketError("closesocket");
  return 0;
}

int LogSocketError(const char *function) {
  // Read before tracing, so nothing the tracer does can change the code returned.
  const int code = t_last_error;
  if (TracingSockets()) DebugOutput("Error: Function '%s' failure(%d)\n", function ? function : "", code);
  return code;
}

bool OSIsAddressInUse(int code) { return code == WSAEADDRINUSE; }
bool OSIsTimedOut(int code) { return code == WSAETIMEDOUT; }

// Judges a receive error: only WSAEBADF comes back as nonzero. The other named codes differ from
// the default only in their trace, and a null pointer gives 0.
int SocketErrorHandler(const int *code) {
  if (!code) return 0;
  const bool tracing = TracingSockets();
  switch (*code) {
    case WSAEBADF:
      if (tracing) DebugOutput("RECV Error: SocketErrorHandler(%d)\n", *code);
      return *code;
    case WSAEINVAL:
      if (tracing) DebugOutput("RECV ERR: EINVAL \n");
      return 0;
    case WSAENOTSOCK:
      if (tracing) DebugOutput("RECV ERR: ENOTSOCK \n");
      return 0;
    case WSAEOPNOTSUPP:
      if (tracing) DebugOutput("RECV ERR: EOPNOTSUPP \n");
      return 0;
    case WSAENOTCONN:
      if (tracing) DebugOutput("RECV ERR: ENOTCONN \n");
      return 0;
    default:
      return 0;
  }
}
