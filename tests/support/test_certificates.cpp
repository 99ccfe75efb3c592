// Test certificates made with OpenSSL in memory.
#include "test_certificates.h"

#include <cstdio>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kovatest {

namespace {

// Makes throw-away certificates and signatures for tests through OpenSSL. NewCertificate fills in
// an unsigned certificate; the CA constructor and Issue then add an extension and sign last,
// because the signature covers everything set before it. The writers and readers move keys and
// certificates through PEM files, while the text helpers collect PEM in a memory BIO and return it
// as a string. Keys and certificates returned as pointers belong to the caller, and those inside a
// TestCa are freed with it.
void AddName(X509_NAME *name, const char *field, const std::string &value) {
  X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1,
                             0);
}

// A null issuer makes the certificate self-issued. The result is still unsigned, so the caller can
// add extensions before it signs.
X509 *NewCertificate(EVP_PKEY *key, X509_NAME *issuer, const std::string &cn, const std::string &unit, long serial) {
  X509 *certificate = X509_new();
  // The version field counts from zero, so 2 means v3, which extensions require.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  // Starting an hour in the past keeps the certificate valid at once, even if the clocks compared
  // differ a little.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400L * 30);
  X509_set_pubkey(certificate, key);
  X509_NAME *subject = X509_get_subject_name(certificate);
  AddName(subject, "O", "Test Authority");
  AddName(subject, "OU", unit);
  AddName(subject, "CN", cn);
  // The name is copied here, so the subject must be complete before it can serve as its own
  // issuer.
  X509_set_issuer_name(certificate, issuer ? issuer : subject);
  return certificate;
}

// Gives an empty string when the name has no common name, since the buffer is then left as
// initialised. Names over 127 characters are cut.
std::string CommonName(X509_NAME *name) {
  char text[128] = "";
  X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text);
  return text;
}

}  // namespace

TestCa::TestCa() {
  key = EVP_RSA_gen(2048);
  certificate = NewCertificate(key, nullptr, "Test CA", "Test CA Unit", 1);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are the same certificate, as the CA signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  // Chain verification accepts a v3 certificate as an issuer when this extension marks it as a CA.
  X509_EXTENSION *constraints = X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(certificate, constraints, -1);
  X509_EXTENSION_free(constraints);
  X509_sign(certificate, key, EVP_sha256());
}

TestCa::~TestCa() {
  X509_free(certificate);
  EVP_PKEY_free(key);
}

// The counter is shared by all TestCa objects, so the first certificate issued in a process gets
// serial 101 and none repeats the CA's own 1.
X509 *TestCa::Issue(EVP_PKEY *subjectKey, const std::string &cn, const std::string &unit) const {
  static long serial = 100;
  X509 *issued = NewCertificate(subjectKey, X509_get_subject_name(certificate), cn, unit, ++serial);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, issued, nullptr, nullptr, 0);
  // The name also goes in as a DNS alternative name, because host checks prefer that to the common
  // name.
  X509_EXTENSION *names = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, ("DNS:" + cn).c_str());
  X509_add_ext(issued, names, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(names);
  X509_sign(issued, key, EVP_sha256());
  return issued;
}

EVP_PKEY *ReadKeyFile(const std::string &path) {
  FILE *file = fopen(path.c_str(), "rb");
  if (!file) return nullptr;
  EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  fclose(file);
  return key;
}

X509 *ReadCertificateFile(const std::string &path) {
  FILE *file = fopen(path.c_str(), "rb");
  if (!file) return nullptr;
  X509 *certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  fclose(file);
  return certificate;
}

bool WriteCertificateFile(const std::string &path, X509 *certificate) {
  FILE *file = fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = PEM_write_X509(file, certificate) == 1;
  // The file is closed first, even after a failed write, and its result counts because buffered
  // bytes may reach the disk only now.
  return fclose(file) == 0 && ok;
}

bool WriteKeyFile(const std::string &path, EVP_PKEY *key) {
  FILE *file = fopen(path.c_str(), "wb");
  if (!file) return false;
  // No cipher and no passphrase: the key is written unencrypted, so ReadKeyFile can load it
  // without a prompt.
  const bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return fclose(file) == 0 && ok;
}

std::string Pkcs7Pem(const std::vector<X509 *> &certificates) {
  PKCS7 *bundle = PKCS7_new();
  // The type must be set before content or certificates can be added. No signer is added; the
  // bundle just carries certificates.
  PKCS7_set_type(bundle, NID_pkcs7_signed);
  PKCS7_content_new(bundle, NID_pkcs7_data);
  // The bundle takes its own reference, so the caller's certificates survive PKCS7_free.
  for (X509 *certificate : certificates) PKCS7_add_certificate(bundle, certificate);
  BIO *out = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS7(out, bundle);
  char *data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  // The data pointer leads into the BIO's own buffer, so the text is copied before the BIO is
  // freed.
  std::string text(data, static_cast<size_t>(length));
  BIO_free(out);
  PKCS7_free(bundle);
  return text;
}

std::string CertificatePem(X509 *certificate) {
  BIO *out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, certificate);
  char *data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(out);
  return text;
}

std::string SelfSignedCertificatePem(EVP_PKEY *key, const char *cn) {
  X509 *certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 3);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME *name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509_sign(certificate, key, EVP_sha256());
  std::string pem = CertificatePem(certificate);
  X509_free(certificate);
  return pem;
}

std::string SignHex(EVP_PKEY *key, const std::string &text) {
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(context, nullptr, EVP_sha1(), nullptr, key);
  // With no buffer this call just reports the largest signature size; the second call signs and
  // sets the real length. A 2048-bit RSA key gives 256 bytes, hence 512 digits.
  EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char *>(text.data()), text.size());
  std::vector<unsigned char> signature(length);
  EVP_DigestSign(context, signature.data(), &length, reinterpret_cast<const unsigned char *>(text.data()),
                 text.size());
  EVP_MD_CTX_free(context);
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    // High half first: byte 0x4F becomes "4F".
    hex += digits[signature[i] >> 4];
    hex += digits[signature[i] & 15];
  }
  return hex;
}

std::string FormEncoded(const std::string &text) {
  std::string out = "pkcs7_data=";
  for (const char c : text) {
    switch (c) {
      // PEM text has bare LF line ends, so each becomes CR LF: "a b" plus a newline gives
      // "a+b%0D%0A". A literal '+' must be escaped, or decoding would turn it into a blank.
      case '\n': out += "%0D%0A"; break;
      case ' ': out += '+'; break;
      case '/': out += "%2F"; break;
      case '+': out += "%2B"; break;
      case '=': out += "%3D"; break;
      default: out += c; break;
    }
  }
  return out;
}

std::string SubjectCommonName(X509 *certificate) { return CommonName(X509_get_subject_name(certificate)); }
std::string IssuerCommonName(X509 *certificate) { return CommonName(X509_get_issuer_name(certificate)); }

}  // namespace kovatest
