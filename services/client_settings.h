// The client TLS context of an instance: built from "clientca.pem" of the configuration
// base, handed to each client with a reference of its own, and swapped under a leaf
// mutex so that a swap never frees a context a client is still using.
#pragma once

#include <string>

#include <openssl/types.h>

struct WorkingSet;

// Makes a new context (TLS 1.2 at least, default ciphers, no verification inside the
// handshake, "clientca.pem" as verify locations when the file exists) and swaps it in.
// 1 when CAs were loaded from the file, 0 otherwise (no file, bad file, no context).
int TnxKovaLoadClientSslContext(WorkingSet *ws);
// The instance's context with a reference for the caller (SSL_CTX_free drops it), or
// NULL when there is none.
SSL_CTX *TnxKovaTakeClientSslContext(WorkingSet *ws);
// Swaps in context (the instance takes over the caller's reference) and drops the
// instance's reference to the old one.
void TnxKovaSetClientSslContext(WorkingSet *ws, SSL_CTX *context);
// Drops the instance's context (shutdown).
void FreeClientSslContext(WorkingSet *ws);
// The default build step of start-up.
void BuildClientSslContext(WorkingSet *ws);

// The configuration base of ws as the start-up parameters hold it ("" without them).
std::string TnxKovaClientBaseDirectory(const WorkingSet *ws);
