// Certificates for the trust tests: self-signed ones with a chosen subject and validity,
// as PEM text, over RSA keys made once per process; and an instance with its agent
// configuration's first record, its "certs" directory and the security clock fixed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "security/security_clock.h"
#include "security/trust_list.h"
#include "security_fixture.h"
#include "server/agent_record.h"

namespace kovatest {

constexpr time_t kTrustNow = 1800000000;  // 2027-01-15

inline time_t FixedTrustClock() { return kTrustNow; }

inline EVP_PKEY *TrustKey() {
  static EVP_PKEY *key = EVP_RSA_gen(2048);
  return key;
}
inline EVP_PKEY *TrustKey4096() {
  static EVP_PKEY *key = EVP_RSA_gen(4096);
  return key;
}

// A self-signed certificate whose subject has the given {field, value} pairs, valid
// from now + from to now + to seconds of the fixed clock.
inline X509 *MakeCertificate(const std::vector<std::pair<std::string, std::string>> &subject, long from = -3600,
                             long to = 86400L * 30, EVP_PKEY *key = TrustKey()) {
  X509 *certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
  ASN1_TIME_set(X509_getm_notBefore(certificate), kTrustNow + from);
  ASN1_TIME_set(X509_getm_notAfter(certificate), kTrustNow + to);
  X509_set_pubkey(certificate, key);
  X509_NAME *name = X509_get_subject_name(certificate);
  for (const auto &[field, value] : subject)
    X509_NAME_add_entry_by_txt(name, field.c_str(), V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char *>(value.data()), static_cast<int>(value.size()),
                               -1, 0);
  X509_set_issuer_name(certificate, name);
  X509_sign(certificate, key, EVP_sha256());
  return certificate;
}

inline std::string PemOf(X509 *certificate) {
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char *data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

inline std::string CertificatePemFor(const std::string &cn, long from = -3600, long to = 86400L * 30,
                                     EVP_PKEY *key = TrustKey()) {
  X509 *certificate = MakeCertificate({{"O", "Test"}, {"CN", cn}}, from, to, key);
  std::string pem = PemOf(certificate);
  X509_free(certificate);
  return pem;
}

class TrustTest : public HermeticTest {
 protected:
  SecurityInstance instance{dir_.path()};
  WorkingSet *ws = instance.get();
  std::string certs = dir_ / "certs";
  AgentRecord record{};

  void SetUp() override {
    SetSecurityClock(FixedTrustClock);
    WriteFile(certs + "/.keep", "");
    std::remove((certs + "/.keep").c_str());
    ws->AgentConfiguration = &record;
  }
  void TearDown() override {
    FreeTrustList(record.TrustList);
    record.TrustList = nullptr;
    ws->AgentConfiguration = nullptr;
    SetSecurityClock(nullptr);
  }

  int AddPem(const std::string &pem, bool check = true) {
    return AddTrustedCertificatePem(ws, pem.data(), pem.size(), check);
  }
  std::vector<std::string> ListedNames() {
    std::vector<std::string> names;
    for (const TrustedCertificate &row : TrustListRows(ws)) names.push_back(row.CN);
    return names;
  }
};

}  // namespace kovatest
