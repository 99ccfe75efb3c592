/* Preloaded into wrk by bench/http-peers --tls: every new connection makes a full TLS
 * handshake. wrk reuses one SSL object per connection slot and keeps its session across
 * SSL_clear, so a server with a session cache would otherwise see resumptions; this drops
 * the session first and turns tickets off, whatever the server offers. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <openssl/ssl.h>

int SSL_clear(SSL *ssl) {
  static int (*real_clear)(SSL *);
  if (real_clear == NULL) real_clear = (int (*)(SSL *))dlsym(RTLD_NEXT, "SSL_clear");
  if (real_clear == NULL) return 0;
  SSL_set_session(ssl, NULL);
  SSL_set_options(ssl, SSL_OP_NO_TICKET);
  return real_clear(ssl);
}
