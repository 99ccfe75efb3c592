// What the two listeners share: the accept-error verdict, the memory-pressure refusal
// and the creation of a request with its thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include <openssl/types.h>

struct WorkingSet;
struct ConnectionData;

enum AcceptVerdict { ACCEPT_RETRY, ACCEPT_RETRY_LATER, ACCEPT_FAIL };
// The verdict on a failed accept, from its errno.
AcceptVerdict ClassifyAcceptError(int systemError);
// Logs a failed accept of the listener `name`. True when the loop goes on (a moment
// later for a shortage of descriptors or memory), false when the listening socket is
// done with.
bool PassFailedAccept(const char *name, int listening, int systemError);
// True when the connection was refused (and closed) because live groups hold too many
// pools of the root: free pools are returned first and counted again. A refusal sets
// the release-memory bit.
bool RefuseUnderMemoryPressure(WorkingSet *ws, const char *name, int listening, int connection);
// The open connections of one remote address (the connection slots that hold a
// request), and the address's first slot when first is given; CS_SERVER is held.
int ConnectionsFromAddress(const WorkingSet *ws, uint32_t address, ConnectionData **first);
// Creates the request of a new connection and starts its thread; a connection from an
// address that already holds its most (local clients excepted) is closed at once
// without a byte. 0, or -1 when no record could be allocated (the listener then ends).
// tls is owned from here on.
int StartRequest(WorkingSet *ws, int connection, const sockaddr_in &peer, SSL *tls);
