// Deadlines of connection I/O: the calling thread's receive deadline and send stall
// limit, the wait that honours them before each receive and send, and a TLS hook that
// applies the same wait inside the TLS library's own socket reads and writes.
#pragma once

#include <cstdint>

#include <openssl/types.h>

// Monotonic milliseconds (never jumps with the wall clock).
int64_t OSMonotonicMilliseconds();

// The calling thread's receive deadline in monotonic milliseconds; 0 means none.
// `afterFirstByte`, when not 0, replaces the deadline once a receive has brought data
// (a silent connection gets a shorter first deadline than one that talks).
void OSSetReceiveDeadline(int64_t deadline, int64_t afterFirstByte);
// The receive deadline in force: the earlier of the thread's deadline and now plus
// its receive wait (when one is set).
int64_t OSReceiveDeadline();
// A wait that bounds each single receive (and TLS read) of the calling thread in
// milliseconds; 0 means none.
void OSSetReceiveWait(int32_t milliseconds);
// Called after a receive that brought data: moves to the after-first-byte deadline.
void OSNoteReceivedData();
// The calling thread's send stall limit in milliseconds; 0 means none.
void OSSetSendStall(int32_t milliseconds);
int32_t OSSendStall();

// The calling thread's deadlines, receive wait and send stall, saved and put back
// whole, so that a client request made on a request thread leaves the thread's own.
struct OSDeadlines {
  int64_t ReceiveDeadline;
  int64_t AfterFirstByte;
  int32_t ReceiveWait;
  int32_t SendStall;
};
void OSSaveDeadlines(OSDeadlines *saved);
void OSRestoreDeadlines(const OSDeadlines *saved);

// Waits until socket is readable (forWrite 0) or writable, or the deadline (monotonic
// ms, 0 none) passes. 0 when ready, 10060 on the deadline, 10038 for a closed socket,
// else the error.
int OSWaitSocket(int socket, int forWrite, int64_t deadline);

// Call after the socket is attached to ssl. Makes every socket read of ssl wait for the thread's receive deadline and every
// socket write for its send stall limit; a wait that ends without data fails the
// operation with 10060, which OSLastTlsWaitError then answers.
void OSAttachSslDeadline(SSL *ssl, int socket);
int OSLastTlsWaitError();
void OSClearTlsWaitError();

// Connects socket without blocking for more than milliseconds. 0 on success, 10060
// when the time ran out, else the socket error (10061 refused, ...). The socket is left
// in blocking mode.
// Closes a socket at once, without the graceful drain (refused connections).
int OSCloseSocketNow(int socket);

int OSConnectWithin(int socket, const struct sockaddr *address, unsigned length, int milliseconds);
