// The server's key and certificate files: the generated certificate's fields, the
// name check, the key check, the PKCS #10 request and the PKCS #7 import.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "foundation/foundation.h"
#include "loopback.h"
#include "server/server_certificate.h"
#include "server/working_set.h"
#include "test_certificates.h"
#include "test_env.h"

namespace {

using kovatest::FileExists;
using kovatest::ReadFile;

// Runs the certificate functions against real files under ProcessRoot() and reads the results
// back, mostly with OpenSSL. The fixture builds the directory and a WorkingSet whose host name and
// loopback address feed the generated subject and alternative names. Most tests generate a pair
// first, because the later calls work on cert.pem and file.pem on disk and take no path. Nothing
// here removes those files between tests, so each test writes the ones it relies on before it
// checks them.
time_t g_now = 0;
time_t FixedClock() { return g_now; }

class ServerCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    OSInitializeCriticalSections("test", __LINE__);
    base_ = kovatest::ProcessRoot() + "/Tarnex/WBEM";
    // The directory is passed with a trailing slash, while base_ is kept without one because
    // Path() adds its own.
    ASSERT_EQ(TnxKovaUnsafeBuildDirectoryEx((base_ + "/").c_str(), 0), 0);
    parameters_.Flags = StartupAddressOverride;
    snprintf(parameters_.HostAddressOverride, sizeof parameters_.HostAddressOverride, "127.0.0.1");
    ws_.Parameters = &parameters_;
    // The same loopback address as the override text above, in network byte order, so the IP entry
    // that the tests expect does not depend on the machine.
    ws_.HostNetIp = htonl(INADDR_LOOPBACK);
    snprintf(ws_.HostName, sizeof ws_.HostName, "tlshost");
  }
  // Without this the fixed time set by one test would still be in force for the next.
  void TearDown() override { TnxKovaSetCertificateClock(nullptr); }
  std::string Path(const char *name) const { return base_ + "/" + name; }
  // Reads cert.pem from disk at each call, so a test sees the latest replacement. The caller frees
  // the result.
  X509 *Certificate() const { return kovatest::ReadCertificateFile(Path("cert.pem")); }

  std::string base_;
  StartupParameters parameters_{};
  WorkingSet ws_{};
};

std::string SubjectText(X509 *certificate) {
  char text[512];
  X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
  return text;
}

// Flattens the subject alternative names in certificate order, so one string comparison checks
// their kinds, values and order. A certificate without the extension gives an empty string. A name
// of another kind, or an address that is not four bytes long, adds no text, but after an earlier
// name it still leaves its separator, so it shows up in the comparison.
std::string AltNames(X509 *certificate) {
  auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  std::string text;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
    if (!text.empty()) text += ", ";
    if (name->type == GEN_DNS) {
      text += "DNS:" + std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(name->d.dNSName)));
    } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
      char address[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, ASN1_STRING_get0_data(name->d.iPAddress), address, sizeof address);
      text += std::string("IP:") + address;
    }
  }
  // X509_get_ext_d2i returns a decoded copy that belongs to the caller, unlike the get0 results
  // used elsewhere.
  GENERAL_NAMES_free(names);
  return text;
}

TEST_F(ServerCertificate, TheGeneratedPairIsRsa2048Sha256WithTheSubjectAndAltNames) {
  // With an empty umask the mode 0600 has to come from the generator itself; a usual mask such as
  // 022 or 077 could hide a wider mode.
  const mode_t saved = umask(0);
  ASSERT_EQ(GenerateServerCertificate(&ws_), 1);
  umask(saved);
  for (const char *name : {"cert.pem", "file.pem"}) {
    struct stat st;
    ASSERT_EQ(stat(Path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  X509 *certificate = Certificate();
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(SubjectText(certificate),
            "/C=US/ST=Valda/L=Brennic/O=Tarnex/OU=Tarnex Management HTTP Server/CN=tlshost");
  // Subject and issuer are equal, which is what marks the certificate as self-signed.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)), 0);
  // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions.
  EXPECT_EQ(X509_get_version(certificate), 2);
  EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(certificate)), 2048);
  EXPECT_EQ(AltNames(certificate), "DNS:tlshost, DNS:localhost, IP:127.0.0.1");
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), X509_get0_notAfter(certificate)), 1);
  // Ten years with two leap days: 10 * 365 + 2 = 3652.
  EXPECT_EQ(days, 3652);
  EXPECT_EQ(seconds, 0);
  // The serial is duplicated because the get0 pointer belongs to the certificate, which is freed
  // before the second pair is compared with it.
  ASN1_INTEGER *serial = ASN1_INTEGER_dup(X509_get0_serialNumber(certificate));
  EXPECT_GE(ASN1_STRING_length(serial), 8);
  EXPECT_EQ(CertificateMatchesKey(certificate), 1);
  X509_free(certificate);

  ASSERT_EQ(GenerateServerCertificate(&ws_), 1);
  certificate = Certificate();
  EXPECT_NE(ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(certificate)), 0);
  ASN1_INTEGER_free(serial);
  X509_free(certificate);
}

TEST_F(ServerCertificate, TheEndIsCappedAndALongNameCutForTheCommonName) {
  // 2027-12-16 05:49:53 UTC: 3652 days from now would pass the cap.
  g_now = 0x7FD20000 - 3652L * 86400 + 1;
  // g_now plus 3652 days is one second past 0x7FD20000, so the expected end is exactly one second
  // short of the full term.
  TnxKovaSetCertificateClock(FixedClock);
  const std::string longName(70, 'h');
  snprintf(ws_.HostName, sizeof ws_.HostName, "%s", longName.c_str());
  ASSERT_EQ(GenerateServerCertificate(&ws_), 1);
  X509 *certificate = Certificate();
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(certificate), 0x7FD20000), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(certificate), g_now), 0);
  // A common name holds at most 64 characters, so 6 of the 70 are dropped there. The alternative
  // name has no such limit and keeps all 70.
  EXPECT_EQ(kovatest::SubjectCommonName(certificate), longName.substr(0, 64));
  EXPECT_EQ(AltNames(certificate), "DNS:" + longName + ", DNS:localhost, IP:127.0.0.1");
  X509_free(certificate);
  // The name check compares with the same cut, so the pair is kept.
  EXPECT_EQ(CheckCertificateName(longName.c_str()), 1);
}

TEST_F(ServerCertificate, TheNameCheckReplacesOnlyOutdatedSelfSignedCertificates) {
  ASSERT_EQ(GenerateServerCertificate(&ws_), 1);
  EXPECT_EQ(CheckCertificateName("tlshost"), 1);
  // The comparison is case-sensitive: the same name in capitals already counts as outdated.
  EXPECT_EQ(CheckCertificateName("TLSHOST"), 0);
  EXPECT_EQ(CheckCertificateName("otherhost"), 0);

  kovatest::TestCa ca;
  EVP_PKEY *key = kovatest::ReadKeyFile(Path("file.pem"));
  // Issued for the existing key but for another host. The name check still answers 1, since a
  // certificate signed by a CA is kept whatever its name.
  X509 *issued = ca.Issue(key, "otherhost");
  ASSERT_TRUE(kovatest::WriteCertificateFile(Path("cert.pem"), issued));
  EXPECT_EQ(CheckCertificateName("tlshost"), 1);
  EXPECT_EQ(CertificateMatchesKey(issued), 1);
  X509_free(issued);
  EVP_PKEY_free(key);

  ASSERT_EQ(unlink(Path("cert.pem").c_str()), 0);
  EXPECT_EQ(CheckCertificateName("tlshost"), 0);
}

TEST_F(ServerCertificate, TheRequestIsSignedWithSha256ForTheKey) {
  ASSERT_EQ(GenerateServerCertificate(&ws_), 1);
  const mode_t saved = umask(0);
  // Here 0 is success, while GenerateServerCertificate answers 1 for it.
  ASSERT_EQ(CreatePKCS10(), 0);
  umask(saved);
  struct stat st;
  ASSERT_EQ(stat(Path("req_cr.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The external check runs only where the program is installed; the checks below need nothing but
  // the library.
  if (kovatest::HaveProgram("openssl")) {
    const kovatest::ProgramResult verified =
        kovatest::RunProgram({"openssl", "req", "-verify", "-noout", "-in", Path("req_cr.pem")});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
  }
  FILE *file = fopen(Path("req_cr.pem").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  X509_REQ *request = PEM_read_X509_REQ(file, nullptr, nullptr, nullptr);
  fclose(file);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(X509_REQ_get_version(request), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(request), NID_sha256WithRSAEncryption);
  // CreatePKCS10 takes no WorkingSet, so the expected name is the machine's own and not the
  // fixture's "tlshost".
  char host[101] = "";
  OSGetHostName(host, sizeof host);
  char cn[128] = "";
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(request), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), std::string(host).substr(0, 64));
  EVP_PKEY *key = kovatest::ReadKeyFile(Path("file.pem"));
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(request), key), 1);
  EVP_PKEY_free(key);
  X509_REQ_free(request);

  // No key, no request.
  ASSERT_EQ(unlink(Path("file.pem").c_str()), 0);
  EXPECT_EQ(CreatePKCS10(), 1);
}

TEST_F(ServerCertificate, TheImportInstallsTheFirstCertificateForTheKey) {
  ASSERT_EQ(GenerateServerCertificate(&ws_), 1);
  kovatest::TestCa ca;
  EVP_PKEY *key = kovatest::ReadKeyFile(Path("file.pem"));
  EVP_PKEY *other = EVP_RSA_gen(2048);
  X509 *foreign = ca.Issue(other, "foreign");
  X509 *first = ca.Issue(key, "first");
  X509 *second = ca.Issue(key, "second");

  const std::string before = ReadFile(Path("cert.pem"));
  // Three refusals: a bundle without a certificate for the key, text that is not PEM, and a bare
  // certificate outside a PKCS #7 wrapper. None of them may touch cert.pem.
  EXPECT_EQ(ImportPKCS7Certificate(kovatest::Pkcs7Pem({foreign}).c_str()), 1);
  EXPECT_EQ(ImportPKCS7Certificate("not PKCS #7"), 1);
  EXPECT_EQ(ImportPKCS7Certificate(kovatest::CertificatePem(first).c_str()), 1);
  EXPECT_EQ(ReadFile(Path("cert.pem")), before);

  const mode_t saved = umask(0);
  // The CA and the foreign certificate come first and must be passed over by key, not by position.
  // Of the two that fit the key, the earlier one wins.
  EXPECT_EQ(ImportPKCS7Certificate(kovatest::Pkcs7Pem({ca.certificate, foreign, first, second}).c_str()), 0);
  umask(saved);
  X509 *installed = Certificate();
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(X509_cmp(installed, first), 0);
  for (const char *name : {"cert.pem", "certxyz.tmp", "cert_tmp.pem"}) {
    struct stat st;
    ASSERT_EQ(stat(Path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0077, 0u) << name;
  }
  // ca.certificate is left out because it belongs to the TestCa.
  for (X509 *c : {foreign, first, second, installed}) X509_free(c);
  EVP_PKEY_free(key);
  EVP_PKEY_free(other);
}

TEST_F(ServerCertificate, AFailedPairIsKeptAsCopiesTheKeyOwnerOnly) {
  ASSERT_TRUE(kovatest::WriteFile(Path("cert.pem"), "broken certificate"));
  // The source is readable by everyone, so the 0600 expected below cannot have been copied from
  // it.
  ASSERT_TRUE(kovatest::WriteFile(Path("file.pem"), "broken key", 0644));
  KeepFailedPair();
  EXPECT_EQ(ReadFile(Path("certmm.pem")), "broken certificate");
  EXPECT_EQ(ReadFile(Path("filemm.pem")), "broken key");
  struct stat st;
  ASSERT_EQ(stat(Path("filemm.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
