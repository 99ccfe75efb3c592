// The TLS library's start and the server TLS context of the main-port instance.
#pragma once

#include <openssl/types.h>

struct WorkingSet;

// Initialises the TLS library; false on failure (start-up then ends with result 4).
bool InitializeSslLibrary();

// The protocol versions, options, suites and security level of a server context;
// false when the suite list is refused.
bool ConfigureServerContext(SSL_CTX *context);
// Builds the server context with the base's key and certificate (made anew when they
// are missing, do not match, or name another host and were self-signed) and stores it
// in the working set. Non-zero when the context holds a matching pair; on failure the
// context is freed and ServerSSLContext stays NULL.
int InitializeServerSSLContext(WorkingSet *ws);
