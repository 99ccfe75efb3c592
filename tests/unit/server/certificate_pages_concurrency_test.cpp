// Two imports at once: cert.pem is always one whole certificate that matches the key.
#include <atomic>
#include <thread>
#include <vector>

#include <openssl/x509.h>

#include "certificate_pages_fixture.h"
#include "test_certificates.h"

namespace {

using kovatest::CertificatePagesTest;

// Two threads import ten times each while a third keeps reading cert.pem, so a moment with a
// missing or half-written file would be counted.
TEST_F(CertificatePagesTest, ConcurrentImportsLeaveOneWholeCertificate) {
  kovatest::TestCa ca;
  EVP_PKEY *key = kovatest::ReadKeyFile(Path("file.pem"));
  X509 *one = ca.Issue(key, "one");
  X509 *two = ca.Issue(key, "two");
  // Both certificates are issued for the server's own key, so the reader's key check holds
  // whichever is installed.
  const std::string bodies[2] = {kovatest::FormEncoded(kovatest::Pkcs7Pem({one})),
                                 kovatest::FormEncoded(kovatest::Pkcs7Pem({two}))};
  std::atomic<bool> running{true};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (running.load()) {
      X509 *seen = kovatest::ReadCertificateFile(Path("cert.pem"));
      // A null result means no certificate could be read; X509_free accepts null, so that path
      // needs no branch.
      if (!seen || X509_check_private_key(seen, key) != 1) ++broken;
      X509_free(seen);
    }
  });
  std::vector<std::thread> importers;
  for (int i = 0; i < 2; ++i) {
    importers.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) Run(CertificateImportPage, bodies[i]);
    });
  }
  for (std::thread &t : importers) t.join();
  // The reader is stopped only after both importers are joined, so it watches until the last
  // import.
  running = false;
  reader.join();
  EXPECT_EQ(broken.load(), 0);
  X509 *last = kovatest::ReadCertificateFile(Path("cert.pem"));
  ASSERT_NE(last, nullptr);
  // The threads' order is not fixed, so either certificate may be the final one.
  EXPECT_TRUE(X509_cmp(last, one) == 0 || X509_cmp(last, two) == 0);
  for (X509 *c : {one, two, last}) X509_free(c);
  EVP_PKEY_free(key);
}

}  // namespace
