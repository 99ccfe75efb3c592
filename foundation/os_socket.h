// Sockets with the Windows Sockets error numbers the rest of the system tests: BSD
// sockets underneath, a thread-local last error (0 after every successful call),
// sends that never raise SIGPIPE, and plain or TLS receive and send.
#pragma once

#include <cstdint>

#include <openssl/types.h>

struct sockaddr;
struct hostent;

// The error numbers callers compare against.
enum OSSocketError {
  WSAEINTR = 10004,
  WSAEBADF = 10009,  // "keep the connection" to the request reader; never from a closed socket
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEOPNOTSUPP = 10045,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETUNREACH = 10051,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAENOTCONN = 10057,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAEHOSTUNREACH = 10065,
  WSAHOST_NOT_FOUND = 11001,
  WSATRY_AGAIN = 11002,
  WSANO_RECOVERY = 11003,
  WSANO_DATA = 11004,
};

constexpr int kInvalidSocket = -1;

// The calling thread's last socket error.
int OSGetLastSocketError(void);
void OSSetLastSocketError(int code);
// errno to its Windows Sockets number; anything without one is 10022, which closes the
// connection. h_errno values of the resolver map to 11001-11004.
int OSSocketErrorFromErrno(int error);
int OSSocketErrorFromResolver(int error);

// Starts and stops the socket layer (nothing to do on Linux but the trace).
int OSStartNetwork(void);
int OSStopNetwork(void);

// Close-on-exec sockets; EINTR is retried everywhere.
int OSSocket(int family, int type, int protocol);
// TCP sockets get SO_REUSEADDR: a restarted instance gets its port back from
// TIME_WAIT, while a second listener on the port is still refused.
int OSBind(int socket, const sockaddr *address, int length);
// The listen queue of every listening socket: the largest the kernel grants, as the
// platform's largest queue was when the system was written (5 on Winsock 1.1).
extern const int OS_LISTEN_BACKLOG;
int OSListen(int socket, int backlog);
int OSAccept(int socket, sockaddr *address, int *length);
// An interrupted connect is finished by waiting for the socket.
int OSConnect(int socket, const sockaddr *address, int length);
// With ssl, SSL_read (flags do not apply). Byte count, 0 at the peer's orderly close,
// negative on error.
int OSReceive(int socket, char *buffer, int size, int flags, SSL *ssl);
// With ssl, SSL_write. A plain send goes on after partial sends until all is sent or
// an error occurs. Byte count, or negative on error.
int OSSend(int socket, const char *data, int length, int flags, SSL *ssl);
// Sends up to count bytes of the open file fd from *offset on a plain socket without
// copying them through user memory (sendfile); *offset moves on. The bytes sent, or
// -1 with the socket error (10045 when the kernel cannot send this file this way).
long OSSendFile(int socket, int fd, long *offset, long count);
int OSSendTo(int socket, const char *data, int length, int flags, const sockaddr *address, int address_length);
int OSSetSocketOptions(int socket, int level, int option, const void *value, int value_length);

// Waits up to milliseconds (negative: without limit) for the socket to become readable
// (or writable with for_writing): 1 ready, 0 timed out (last error 10060), -1 error.
int OSWaitForSocket(int socket, bool for_writing, int milliseconds);

// This system's host name; 0 or -1.
int OSGetHostName(char *buffer, int size);
// Host entries in the calling thread's own storage, valid until its next lookup.
hostent *OSGetHostByName(const char *name);
hostent *OSGetHostByAddr(const void *address, int length, int family);
// Network-order address of a dotted IPv4 text; all ones for bad text.
uint32_t OSInetAddr(const char *text);
uint16_t OSHtons(uint16_t value);
uint32_t OSHtonl(uint32_t value);
uint32_t OSNtohl(uint32_t value);

// Wakes a thread of this process blocked in a receive or accept on socket: that
// thread, the owner, then closes it. 0 or -1.
int OSAbortSocket(int socket);
// Graceful close: shut the sending side, drain what the peer still sends (at most
// 64 KiB within 2 s), close. -1 gives 0 at once. 0, or -1 when the close failed.
int OSCloseSocket(int socket);
// Ends the sending side of a connected socket (the peer reads the end of the data);
// the descriptor stays open for a later OSCloseSocket.
int OSShutdownSending(int socket);
// The same close for a caller's own sockets; 0 or the logged error code.
int OSCloseSocketRetry(int socket);

// Logs "Error: Function '%s' failure(%d)" under "socket" with the last error; returns
// that error.
int LogSocketError(const char *function);
bool OSIsAddressInUse(int code);
bool OSIsTimedOut(int code);
// Judges a failed receive: the code itself (10009, keep the connection) or 0 (close).
int SocketErrorHandler(const int *code);
