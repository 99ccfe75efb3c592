// The certificate pages: administrators only, the request page's texts with the
// request inside the textarea, the import's decoding, its answers to a body too
// large, without the field, without a matching certificate, and a good one.
#include <openssl/x509.h>

#include "certificate_pages_fixture.h"
#include "test_certificates.h"

namespace {

using kovatest::CertificatePagesTest;
using kovatest::ReadFile;

// Compared as a whole, so a refusal can carry no other text.
constexpr const char kAccessDenied[] =
    "<p><center><b><font size=4>ACCESS DENIED - Administrator login required.</font></b></center>";

TEST_F(CertificatePagesTest, OnlyAnAdministratorGetsEitherPage) {
  kovatest::g_administrator = false;
  // Both pages get the same posted body, so the import is refused even when its field is present.
  for (auto page : {CertificateRequestPage, CertificateImportPage}) {
    const kovatest::PageAnswer answer = Run(page, "pkcs7_data=x");
    EXPECT_EQ(answer.status, 403u);
    EXPECT_EQ(answer.text, kAccessDenied);
  }
  // A refused import must not leave this file behind.
  EXPECT_FALSE(kovatest::FileExists(Path("certxyz.tmp")));
}

TEST_F(CertificatePagesTest, TheRequestPageShowsTheRequestInTheTextarea) {
  const kovatest::PageAnswer answer = Run(CertificateRequestPage);
  EXPECT_EQ(answer.status, 200u);
  // The file is read after the page has run, and the expected text is built from it, so the
  // textarea must hold exactly the request on disk.
  const std::string request = ReadFile(Path("req_cr.pem"));
  ASSERT_NE(request.find("-----BEGIN CERTIFICATE REQUEST-----"), std::string::npos);
  const std::string expected =
      "<p><center><b><font size=4 face=Arial> The PKCS #10 Certificate Request data has been successfully "
      "generated.</font></b></center><p><center><font size=2 face=Arial>This data is base64 encoded.  Cut and "
      "paste the Certificate Request text below into the appropriate request medium that your Certificate "
      "Authority (CA) requires (i.e. a file, an email, a browser, etc.)</font></center> <p><form><center><textarea "
      "name=\"pkcs7_data\" ROWS=13 COLS=64>" +
      request + "</textarea></center></form>";
  EXPECT_EQ(answer.text, expected);
}

TEST_F(CertificatePagesTest, NoKeyGivesTheRequestError) {
  // file.pem holds the server's private key, made by the fixture's SetUp. Without it the page must
  // answer 500 with its own text.
  ASSERT_EQ(unlink(Path("file.pem").c_str()), 0);
  const kovatest::PageAnswer answer = Run(CertificateRequestPage);
  EXPECT_EQ(answer.status, 500u);
  EXPECT_NE(answer.text.find("The PKCS #10 Certificate Request File could not be created."), std::string::npos);
}

TEST(Pkcs7Field, DecodesOnlyTheFormsOwnEscapes) {
  // Decoded are "+", %2B, %2F, %3D and the pair %0D%0A; lower-case %2f, a lone %0A and other
  // escapes stay as posted, and a bare "&" ends the field. "a+%2B" pins the order: decoding %2B
  // first would give "a++" and then two spaces, where "a +" is wanted.
  const struct {
    const char *posted;
    const char *decoded;
  } cases[] = {
      {"a+b", "a b"},
      {"%2B", "+"},
      {"a+%2B", "a +"},
      {"%2F%3D", "/="},
      {"x%0D%0Ay", "x\r\ny"},
      {"%2f", "%2f"},
      {"x%0Ay", "x%0Ay"},
      {"%41%26", "%41%26"},
      {"abc&other=1", "abc"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(DecodePkcs7Field(c.posted), c.decoded) << c.posted;
}

TEST_F(CertificatePagesTest, TheImportAnswersEachFailure) {
  const std::string before = ReadFile(Path("cert.pem"));
  // A body without the field is the client's mistake and gets 400; the failures further down get
  // 500.
  kovatest::PageAnswer answer = Run(CertificateImportPage, "other=1");
  EXPECT_EQ(answer.status, 400u);
  EXPECT_NE(answer.text.find("The Certificate could not be imported"), std::string::npos);

  const std::string events = base_ + "/log/TNXKOVD.LOG";
  ASSERT_EQ(TnxKovaUnsafeBuildDirectoryEx(events.c_str(), 0), 0);
  DebugSetEventLogPath(events.c_str());
  // The limit is 48 * 1024 = 49152 bytes, and 49153 is one more. Only the declared total is that
  // large, the body itself has 14 bytes, so the refusal goes by the declared size.
  answer = Run(CertificateImportPage, "pkcs7_data=abc", 49153);
  // The event log is redirected for this one request and reset before the file is read.
  DebugSetEventLogPath(nullptr);
  EXPECT_EQ(answer.status, 500u);
  EXPECT_NE(answer.text.find("The maximum size currently supported is 48K."), std::string::npos);
  const std::string logged = ReadFile(events);
  EXPECT_NE(logged.find("Unable to extract the certificate from the imported PKCS #7 file.\n"), std::string::npos);
  // The posted data is never echoed.
  EXPECT_EQ(logged.find("abc"), std::string::npos);

  kovatest::TestCa ca;
  // The certificate is well formed and issued by the test's authority, but for a key that is not
  // the server's. The import must refuse it and leave cert.pem unchanged byte for byte.
  EVP_PKEY *other = EVP_RSA_gen(2048);
  X509 *foreign = ca.Issue(other, "foreign");
  answer = Run(CertificateImportPage, kovatest::FormEncoded(kovatest::Pkcs7Pem({foreign})) + "&submit=Import");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_NE(answer.text.find("Make sure that the input PKCS #7 data was intended for this server"), std::string::npos);
  EXPECT_EQ(ReadFile(Path("cert.pem")), before);
  X509_free(foreign);
  EVP_PKEY_free(other);
}

TEST_F(CertificatePagesTest, TheImportInstallsTheCertificateAsABrowserPostsIt) {
  kovatest::TestCa ca;
  EVP_PKEY *key = kovatest::ReadKeyFile(Path("file.pem"));
  X509 *issued = ca.Issue(key, "tlshost");
  // The authority's certificate is listed before the issued one, so the import has to pick the one
  // that matches the server's key, not simply the first. The trailing "&x=y" must be cut off
  // before decoding.
  const kovatest::PageAnswer answer =
      Run(CertificateImportPage, kovatest::FormEncoded(kovatest::Pkcs7Pem({ca.certificate, issued})) + "&x=y");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_NE(answer.text.find("The Certificate has been successfully imported from the PKCS #7 data."),
            std::string::npos);
  X509 *installed = kovatest::ReadCertificateFile(Path("cert.pem"));
  ASSERT_NE(installed, nullptr);
  // Compares the certificates themselves, so the text around the PEM block in the file does not
  // matter.
  EXPECT_EQ(X509_cmp(installed, issued), 0);
  X509_free(installed);
  X509_free(issued);
  EVP_PKEY_free(key);
}

}  // namespace
