// The server TLS context: TLS 1.2 and 1.3 only, none of the unsafe options, the
// safe ones set, security level 2, and only ECDHE suites with AEAD on TLS 1.2.
#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "server/tls_server.h"

namespace {

// Configures a fresh server context and reads the result back through OpenSSL's getters: first the
// option bits, then the minimum version and security level, then the list of suites. The library
// is initialised before the context is created, and the fatal assertions end the test before a
// null pointer could be used.
TEST(ServerContext, OnlySafeProtocolsOptionsAndSuites) {
  ASSERT_TRUE(InitializeSslLibrary());
  SSL_CTX *context = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(ConfigureServerContext(context));
  const uint64_t options = SSL_CTX_get_options(context);
  for (uint64_t unsafe : {SSL_OP_NO_EXTENDED_MASTER_SECRET, SSL_OP_LEGACY_SERVER_CONNECT,
                          SSL_OP_ALLOW_CLIENT_RENEGOTIATION, SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION,
                          SSL_OP_NO_ENCRYPT_THEN_MAC})
    EXPECT_EQ(options & unsafe, 0u) << std::hex << unsafe;
  for (uint64_t safe : {SSL_OP_NO_COMPRESSION, SSL_OP_NO_RENEGOTIATION, SSL_OP_IGNORE_UNEXPECTED_EOF,
                        SSL_OP_CIPHER_SERVER_PREFERENCE})
    EXPECT_EQ(options & safe, safe) << std::hex << safe;
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_security_level(context), 2);

  // The stack still belongs to the context, so it is not freed separately.
  STACK_OF(SSL_CIPHER) *suites = SSL_CTX_get_ciphers(context);
  ASSERT_NE(suites, nullptr);
  int tls12 = 0;
  for (int i = 0; i < sk_SSL_CIPHER_num(suites); ++i) {
    const SSL_CIPHER *suite = sk_SSL_CIPHER_value(suites, i);
    const std::string name = SSL_CIPHER_get_name(suite);
    for (const char *weak : {"RC4", "DES", "EXP", "NULL", "MD5"})
      EXPECT_EQ(name.find(weak), std::string::npos) << name;
    // A TLS 1.3 suite does not fix the key exchange, so OpenSSL reports no ECDHE for it and the
    // check below would fail.
    if (std::string(SSL_CIPHER_get_version(suite)) == "TLSv1.3") continue;
    ++tls12;
    EXPECT_EQ(SSL_CIPHER_get_kx_nid(suite), NID_kx_ecdhe) << name;
    EXPECT_TRUE(SSL_CIPHER_is_aead(suite)) << name;
  }
  // Without this count the TLS 1.2 checks could pass merely because the list held no such suite.
  EXPECT_GT(tls12, 0);
  SSL_CTX_free(context);
}

}  // namespace
