// The server TLS context in its first form: an RSA 2048 key and a self-signed SHA-256
// certificate made in memory at each start, TLS 1.2 and 1.3 only.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "server/listener.h"

// Builds a server context entirely in memory. The certificate gets its dates, public key and name,
// with that same name as issuer, then is signed with its own key, and both are installed. A
// checked step that fails gives nullptr; otherwise the caller owns the returned context.
SSL_CTX *TnxKovaCreateServerSslContext() {
  EVP_PKEY *key = EVP_RSA_gen(2048);
  X509 *certificate = X509_new();
  SSL_CTX *context = SSL_CTX_new(TLS_server_method());
  bool ok = key != nullptr && certificate != nullptr && context != nullptr;
  if (ok) {
    // The stored number is one less than the version, so 2 means X.509 v3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 365L * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME *name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1,
                               -1, 0);
    X509_set_issuer_name(certificate, name);
    ok = X509_sign(certificate, key, EVP_sha256()) > 0 && SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) &&
         SSL_CTX_use_certificate(context, certificate) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1 &&
         SSL_CTX_check_private_key(context) == 1;
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  }
  // The context holds its own references to both, so these calls drop just the local ones.
  EVP_PKEY_free(key);
  X509_free(certificate);
  if (!ok) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}
