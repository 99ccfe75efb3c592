// Certificate pins of remote-login peers: "host:port" (host in lower case) and the
// SHA-256 of the peer's DER certificate in hex, one per line, in "<base>/REMOTEPIN.DAT"
// (0600), read and rewritten under the cookie store's lock.
#pragma once

#include <string>

#include <openssl/types.h>

struct WorkingSet;

// "host:port" with the host in lower case.
std::string RemotePinKey(const char *host, int port);
// The hex SHA-256 of the peer certificate of ssl; "" without one.
std::string PeerFingerprint(SSL *ssl);
// The fingerprint pinned for key, "" when none (a line that does not parse is ignored).
std::string FindRemotePin(WorkingSet *ws, const std::string &key);
// Records fingerprint for key, replacing an earlier pin; false when the file could not
// be written.
bool StoreRemotePin(WorkingSet *ws, const std::string &key, const std::string &fingerprint);
