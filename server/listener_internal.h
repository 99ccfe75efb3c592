// What the two listeners share: the accept-error verdict, the memory-pressure refusal
// and the creation of a request with its thread.
#pragma once

#include <netinet/in.h>

#include <openssl/types.h>

struct WorkingSet;

enum AcceptVerdict { ACCEPT_RETRY, ACCEPT_RETRY_LATER, ACCEPT_FAIL };
// The verdict on a failed accept, from its errno.
AcceptVerdict ClassifyAcceptError(int systemError);
// True when the connection was refused (and closed) because the root holds too many
// pools; sets the release-memory bit.
bool RefuseUnderMemoryPressure(WorkingSet *ws, const char *name, int listening, int connection);
// Creates the request of a new connection and starts its thread. 0, or -1 when no
// record could be allocated (the listener then ends). tls is owned from here on.
int StartRequest(WorkingSet *ws, int connection, const sockaddr_in &peer, SSL *tls);
