// The send layer: every byte the server or the HTTP client writes to a connection, the
// header-line sender, and CloseHTTP, the one way to close a request's connection.
#pragma once

#include <openssl/types.h>

// 0 when all of data was sent; 1 when the socket is already closed (-1); else the
// error (the connection is then closed). A short send is retried until all is sent.
int TnxKovaSendHttp(int *socket, SSL *tls, const char *data, int length, int *sent);

// Holds this thread's sends on socket back, so that they go out in one write (one
// send, or one SSL_write) when the outermost hold is released. Each send is still
// traced as it is made; a closed socket still answers 1 at once. Holds nest; a hold
// for another socket while one is held is ignored.
void TnxKovaHoldSends(int *socket);
// Sends what has been held on socket so far, keeping the hold; the send result.
int TnxKovaFlushHeldSends(int *socket, SSL *tls);
// Ends one hold; the outermost sends what was held. The send result.
int TnxKovaReleaseSends(int *socket, SSL *tls);
// Drops every hold of the calling thread and what was held (a thread used again).
void TnxKovaResetHeldSends();
// True while the calling thread holds sends (for tests).
bool TnxKovaHoldingSends();
int TnxKovaSendHttpBytes(int *socket, SSL *tls, const char *data, int length, int *sent);
// One line from format and CRLF. The format may hold only "%s", "%d" and "%3d"; every
// conversion is checked (a NULL string fails) before anything is sent, and the line
// goes out in one send. 0 on success.
int TnxKovaSendHttpString(int *socket, SSL *tls, const char *format, ...);
// Graceful close of an open socket; the variable becomes -1.
void CloseHTTP(int *socket);
// The next CloseHTTP of socket on this thread only shuts its sending side (the peer
// sees the end at once) and keeps the descriptor; TnxKovaFinishDeferredClose then
// drains and closes it. A request thread uses it so that its memory is released
// before the drain.
void TnxKovaDeferClose(int *socket);
void TnxKovaFinishDeferredClose();

// The error a send or receive gives when the peer stalls past the limit.
constexpr int kTimedOutError = 10060;
// The error of a receive or send on a closed socket.
constexpr int kClosedSocketError = 10038;
// The error of a request head larger than its limit.
constexpr int kTooLargeError = 10040;

// Shuts the socket in *socket down (both directions) unless it is closed; the owner's
// next receive or send then fails and the owner closes it. Safe against the owner's
// CloseHTTP on another thread.
void TnxKovaShutdownSocketVariable(int *socket);
// The socket in *socket as its owner last set it, read under the lock that guards the
// swap to -1, for threads that only display it.
int TnxKovaReadSocketVariable(const int *socket);
