// Certificates for the TLS tests, made with OpenSSL in memory: a test CA, certificates
// that it issues for a given key and name, keys and certificates read from and written
// to PEM files, PKCS #7 bundles as a CA sends them, and signatures of signed requests.
#pragma once

#include <string>
#include <vector>

#include <openssl/types.h>

namespace kovatest {

struct TestCa {
  EVP_PKEY *key = nullptr;
  X509 *certificate = nullptr;
  TestCa();
  ~TestCa();
  TestCa(const TestCa &) = delete;
  TestCa &operator=(const TestCa &) = delete;
  // A v3 certificate for key with the common name cn, issued by this CA. The caller
  // frees it.
  X509 *Issue(EVP_PKEY *subjectKey, const std::string &cn, const std::string &unit = "Test Unit") const;
};

EVP_PKEY *ReadKeyFile(const std::string &path);
X509 *ReadCertificateFile(const std::string &path);
bool WriteCertificateFile(const std::string &path, X509 *certificate);
bool WriteKeyFile(const std::string &path, EVP_PKEY *key);
// The PEM text of a signed PKCS #7 bundle that carries the certificates in order.
std::string Pkcs7Pem(const std::vector<X509 *> &certificates);
std::string CertificatePem(X509 *certificate);
// The PEM text of a self-signed certificate for key with the common name cn alone, as a
// management server's certificate in "certs".
std::string SelfSignedCertificatePem(EVP_PKEY *key, const char *cn);
// The SHA-1 RSA signature of text by key, in hexadecimal capitals.
std::string SignHex(EVP_PKEY *key, const std::string &text);
// "pkcs7_data=" and the text as a browser posts it from a textarea: CR LF line ends,
// '+' for blanks and the form's escapes in capitals.
std::string FormEncoded(const std::string &text);
// The common name of a certificate's subject, or of its issuer.
std::string SubjectCommonName(X509 *certificate);
std::string IssuerCommonName(X509 *certificate);

}  // namespace kovatest
