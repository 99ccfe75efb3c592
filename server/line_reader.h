// The line reader of the request road and of the HTTP client's response reader: a
// receive buffer that grows in 4096-byte steps, and lines cut at LF or CRLF in place.
#pragma once

#include <cstdint>

#include <openssl/types.h>

#include "foundation/pool_types.h"

// How the reader receives: up to size bytes into buffer. Answers the byte count, or 0
// or less with *error set (0 for the peer's orderly close). Tests and benchmarks feed
// the reader from memory through this seam.
typedef int (*HttpReceiveFunction)(int socket, SSL *tls, char *buffer, int size, int *error);
// Installs a receive function; NULL restores the socket one.
void TnxKovaSetReceiveFunction(HttpReceiveFunction receive);
// One receive through the installed function, with the connection closed on failure
// (as the reader does). 0 and *count > 0, or the error.
int ReceiveConnectionData(int *socket, SSL *tls, char *buffer, int size, int *count);

// Grows the buffer when fewer than two bytes are free and, only when every received
// byte has been consumed, receives once. The buffer never grows past limit bytes (the
// connection is then closed with 10040); every caller passes its instance's
// MaxRequestHead. 0 or the error.
int ReceiveHttp(uint32_t limit, int *socket, SSL *tls, MemoryRoot *root, PoolGroup *group, char **buffer,
                uint32_t *size, uint32_t *received, uint32_t *consumed);
// The next line: *line points into the buffer (its end turned into NUL), *lineLength
// counts every byte taken, the line end included. 0 or the error of ReceiveHttp.
int GetHttpElement(uint32_t limit, int *socket, SSL *tls, MemoryRoot *root, PoolGroup *group,
                   char **buffer, uint32_t *size, uint32_t *received, uint32_t *consumed, char **line,
                   uint32_t *lineLength);
