// The TLS library's start and the server TLS context: TLS 1.2 and 1.3 only, ECDHE
// with AEAD suites on TLS 1.2, the server's order of suites, security level 2, and the
// key and certificate of the base, replaced by a new self-signed pair when they fail.
#define OPENSSL_API_COMPAT 30000
// With the level above, this hides what OpenSSL 3.0 deprecates, so using it stops the build. Both
// macros must precede the first OpenSSL header.
#define OPENSSL_NO_DEPRECATED 1

#include "server/tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "foundation/foundation.h"
#include "server/server_certificate.h"
#include "server/working_set.h"

namespace {

constexpr const char kLabel[] = "server";
// Applies to TLS 1.2 alone; OpenSSL keeps the TLS 1.3 suites in a separate list.
constexpr const char kServerSuites[] = "ECDHE+AESGCM:ECDHE+CHACHA20";
constexpr int kSecurityLevel = 2;
// With no files present, pass 1 fails and generates a pair, and pass 2 loads it.
constexpr int kAttempts = 2;

bool SslDebug() { return DebugCategory(DEBUG_SSL_SERVER) != 0; }

void DebugLine(const char *text) {
  if (!SslDebug()) return;
  DebugOutput("%s", text);
  char reason[256];
  // Peeking leaves the error queued; LoadPair clears the queue first, so an older failure is not
  // reported as the reason.
  ERR_error_string_n(ERR_peek_last_error(), reason, sizeof reason);
  DebugOutput("Log message: OpenSSL reports %s\n", reason);
}

// Steps a to c of one attempt: the certificate, the key, and that they match.
bool LoadPair(SSL_CTX *context) {
  char certificate[kCertificatePathSize];
  char key[kCertificatePathSize];
  GetCertificatePath(certificate);
  GetPrivateKeyPath(key);
  ERR_clear_error();
  // The certificate goes in before the key because a second attempt reuses this context: a new
  // certificate displaces an old key that does not match it.
  if (SSL_CTX_use_certificate_file(context, certificate, SSL_FILETYPE_PEM) != 1) {
    DebugEventLog(EVENT_SECURITY_INFORMATION, 0, "Unable to load certificate file during SSL Server Initialization\n");
    if (SslDebug()) DebugOutput("Log message: Unable to load certificate file %s\n", certificate);
    DebugLine("");
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) != 1) {
    DebugEventLog(EVENT_SECURITY_ERROR, 1, "Unable to load private key during SSL Server Initialization\n");
    DebugLine("Log Message: Unable to load private key\n");
    return false;
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    DebugEventLog(EVENT_SECURITY_ERROR, 1,
                  "The SSL certificate and private key did not match during SSL Server Initialization\n");
    DebugLine("Log Message: The SSL certificate and private key do not match\n");
    return false;
  }
  return true;
}

}  // namespace

bool InitializeSslLibrary() {
  // Loading the error strings lets DebugLine print readable reasons.
  const int result = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  if (result != 1) {
    if (DebugCategory(DEBUG_SSL_SERVER | DEBUG_SSL_CLIENT)) DebugOutput("Error: SSL_library_init error=%d\n", result);
    return false;
  }
  return true;
}

bool ConfigureServerContext(SSL_CTX *context) {
  if (!context) return false;
  // Set before LoadPair runs, so the level also applies to the certificate: at level 2 an RSA key
  // under 2048 bits is refused.
  SSL_CTX_set_security_level(context, kSecurityLevel);
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) return false;
  SSL_CTX_set_options(context, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                   SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_CIPHER_SERVER_PREFERENCE);
  return SSL_CTX_set_cipher_list(context, kServerSuites) == 1;
}

int InitializeServerSSLContext(WorkingSet *ws) {
  if (!ws) return 0;
  SSL_CTX *context = SSL_CTX_new(TLS_server_method());
  if (!context) {
    DebugLine("SSL_CTX_new() failure\n");
    return 0;
  }
  if (!ConfigureServerContext(context)) {
    DebugLine("SSL_CTX_set_cipher_list() failure\n");
    SSL_CTX_free(context);
    return 0;
  }
  bool loaded = false;
  bool done = false;
  // The key files are written only under CS_FORM, which the certificate pages take too.
  OSCriticalSection(CS_FORM, kLabel, __LINE__);
  for (int attempt = 1; attempt <= kAttempts && !done; ++attempt) {
    loaded = LoadPair(context);
    if (loaded && CheckCertificateName(ws->HostName) == 1) {
      done = true;
      break;
    }
    // Runs for a pair that failed to load, before its replacement is generated; one that loaded
    // but failed the name check skips this.
    if (!loaded) KeepFailedPair();
    GenerateServerCertificate(ws);
  }
  OSEndCriticalSection(CS_FORM, kLabel, __LINE__);
  // Tests loaded, not done: a pair that loads but does not pass the name check is still accepted.
  if (!loaded) {
    SSL_CTX_free(context);
    return 0;
  }
  // CS_FORM is already released, so the two sections do not nest here. The pointer is swapped only
  // once the context is complete, so a failed set-up leaves the previous one in place.
  OSCriticalSection(CS_SERVER, kLabel, __LINE__);
  SSL_CTX *previous = ws->ServerSSLContext;
  ws->ServerSSLContext = context;
  OSEndCriticalSection(CS_SERVER, kLabel, __LINE__);
  if (previous) SSL_CTX_free(previous);
  return 1;
}
