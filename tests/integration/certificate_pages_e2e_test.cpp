// The certificate pages over HTTPS as an administrator's browser uses them, reached
// through a small extension that hands them its control block: the request page
// writes a request that openssl verifies, the import installs the CA's certificate
// for the next start while the running context keeps the old one, and the failures
// get their statuses. A purge of every cache leaves POST bodies a place to spool.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "foundation/foundation.h"
#include "loopback.h"
#include "server/cache_cleanup.h"
#include "server/certificate_pages.h"
#include "server/http_request.h"
#include "server/mapping_hooks.h"
#include "server/server.h"
#include "test_certificates.h"
#include "test_env.h"
#include "tnxkova/extension.h"
#include "tnxkova/isapi.h"
#include "tnxkova/lifecycle.h"

namespace {

using kovatest::ReadFile;
using kovatest::RunProgram;

// Starts a server inside the test process, registers three extensions on it and drives them with
// curl and openssl as separate programs. Administrator answers from g_administrator, which SetUp
// sets to true and a test may clear before its requests; it is atomic because the server works on
// other threads while the test waits for curl. Results are read from the HTTP status, from the
// files under base_ and, for the certificate in use, from a new TLS handshake.
std::atomic<bool> g_administrator{true};
bool Administrator(HttpRequest *) { return g_administrator.load(); }

DWORD RequestProc(EXTENSION_CONTROL_BLOCK *ecb) { return CertificateRequestPage(ecb); }
DWORD ImportProc(EXTENSION_CONTROL_BLOCK *ecb) { return CertificateImportPage(ecb); }
// Reads the whole body, so a POST shows it could be spooled.
DWORD BodyProc(EXTENSION_CONTROL_BLOCK *ecb) {
  // The first cbAvailable bytes arrived with the control block, so only the remainder is fetched.
  // size goes in as the room in piece and comes back as the bytes read; a failed or empty read
  // ends the loop, and the count reported is then short.
  DWORD read = ecb->cbAvailable;
  while (read < ecb->cbTotalBytes) {
    char piece[4096];
    DWORD size = sizeof piece;
    if (!ecb->ReadClient(ecb->ConnID, piece, &size) || size == 0) break;
    read += size;
  }
  const std::string text = "read=" + std::to_string(read);
  static const char kHeader[] = "Content-type: text/plain\r\n\r\n";
  DWORD header = sizeof kHeader - 1;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, &header, const_cast<char *>(kHeader));
  DWORD count = static_cast<DWORD>(text.size());
  ecb->WriteClient(ecb->ConnID, const_cast<char *>(text.data()), &count, 0);
  return HSE_STATUS_SUCCESS;
}

BOOL Version(HSE_VERSION_INFO *version) {
  version->dwExtensionVersion = HSE_VERSION_1_0;
  std::strcpy(version->lpszExtensionDesc, "certificate pages");
  return TRUE;
}

void NoWait(unsigned) {}

class CertificatePagesEndToEnd : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    if (!kovatest::HaveProgram("curl") || !kovatest::HaveProgram("openssl"))
      GTEST_SKIP() << "curl and openssl are needed";
    TnxKovaSetStartupSleeper(NoWait);
    g_administrator = true;
    StartupParameters p;
    std::memset(&p, 0, sizeof p);
    p.Size = KOVA_STARTUP_PARAMETERS_SIZE;
    std::strcpy(p.KOVAName, "pages");
    std::strcpy(p.WBEMDirectory, (dir_ / "base").c_str());
    std::strcpy(p.ExtensionBase, (dir_ / "agent").c_str());
    ASSERT_EQ(KOVAStartupHTTPServer(&p, &ws_), 0);
    // After start-up: its installers write the hook tables.
    TnxKovaMappingHooks.IsAdministrator = Administrator;
    ASSERT_EQ(Register("/certreq", RequestProc), 0);
    ASSERT_EQ(Register("/certimp", ImportProc), 0);
    ASSERT_EQ(Register("/body", BodyProc), 0);
    ASSERT_TRUE(kovatest::WaitUntilListening(2381, 300));
    base_ = kovatest::ProcessRoot() + "/Tarnex/WBEM";
  }
  // Also runs after a skipped SetUp, when ws_ is still null. The hook table and the sleeper are
  // process-wide, so both are reset for the next test.
  void TearDown() override {
    if (ws_) KOVAShutdownHTTPServer(ws_);
    TnxKovaMappingHooks = kDefaultMappingHooks;
    TnxKovaSetStartupSleeper(nullptr);
  }
  int Register(const char *name, DWORD (*proc)(EXTENSION_CONTROL_BLOCK *)) {
    KOVAIsapiExtension extension;
    std::memset(&extension, 0, sizeof extension);
    extension.Size = sizeof extension;
    std::strcpy(extension.Name, name);
    std::strcpy(extension.UrlBase, (dir_ / "www").c_str());
    extension.GetExtensionVersion = Version;
    extension.HttpExtensionProc = proc;
    return KOVARegisterIsapiExtension(ws_, &extension);
  }
  // The HTTP status of a request over HTTPS, trusting the server's own certificate.
  int Status(const std::string &path, const std::string &body = "", bool post = false) {
    // --resolve lets the URL carry the name localhost, which curl checks against the certificate,
    // while connecting to 127.0.0.1. cert.pem is read anew at each call: after a successful import
    // it no longer matches what the server presents, so that import has to be the last call in its
    // test.
    std::vector<std::string> argv = {"curl",     "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
                                     "--cacert", Path("cert.pem"), "--resolve", "localhost:2381:127.0.0.1"};
    if (post || !body.empty()) {
      EXPECT_TRUE(kovatest::WriteFile(dir_ / "body", body));
      argv.insert(argv.end(), {"--data-binary", "@" + (dir_ / "body")});
    }
    argv.push_back("https://localhost:2381" + path);
    const kovatest::ProgramResult r = RunProgram(argv, "", 90);
    // Without -f curl exits with 0 on a 403 or 500 too; another code means that the transfer
    // itself failed, for instance at the TLS check.
    EXPECT_EQ(r.exit_code, 0) << path << " " << r.err;
    return std::atoi(r.out.c_str());
  }
  std::string Path(const char *name) const { return base_ + "/" + name; }
  std::string Presented() {
    const kovatest::ProgramResult r =
        RunProgram({"openssl", "s_client", "-connect", "127.0.0.1:2381", "-showcerts"}, "", 30);
    const size_t begin = r.out.find("-----BEGIN CERTIFICATE-----");
    const size_t end = r.out.find("-----END CERTIFICATE-----");
    // The end marker is 25 characters long. The newline is added so that the text can equal a PEM
    // file read whole; only the first certificate printed is taken.
    return begin == std::string::npos || end == std::string::npos ? "" : r.out.substr(begin, end + 25 - begin) + "\n";
  }

  WorkingSet *ws_ = nullptr;
  std::string base_;
};

TEST_F(CertificatePagesEndToEnd, OnlyAnAdministratorReachesEitherPage) {
  g_administrator = false;
  EXPECT_EQ(Status("/certreq"), 403);
  EXPECT_EQ(Status("/certimp", "pkcs7_data=x"), 403);
  // The missing file shows that the refused request wrote nothing.
  EXPECT_FALSE(kovatest::FileExists(Path("req_cr.pem")));
}

TEST_F(CertificatePagesEndToEnd, TheRequestPageWritesAVerifiedRequest) {
  EXPECT_EQ(Status("/certreq"), 200);
  const kovatest::ProgramResult verified =
      RunProgram({"openssl", "req", "-verify", "-noout", "-in", Path("req_cr.pem")});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
}

TEST_F(CertificatePagesEndToEnd, TheImportTakesEffectAtTheNextStartAndFailuresGetTheirStatus) {
  const std::string running = ReadFile(Path("cert.pem"));
  EXPECT_EQ(Status("/certimp", "other=1"), 400);
  // The field is there but holds no PKCS #7 data, hence 500; without the field it was 400.
  EXPECT_EQ(Status("/certimp", "pkcs7_data=" + std::string(60000, 'A')), 500);

  kovatest::TestCa ca;
  EVP_PKEY *other = EVP_RSA_gen(2048);
  // Issued for a fresh key, so it does not belong to the server's key in file.pem; the import must
  // fail and leave cert.pem as it was.
  X509 *foreign = ca.Issue(other, "foreign");
  EXPECT_EQ(Status("/certimp", kovatest::FormEncoded(kovatest::Pkcs7Pem({foreign}))), 500);
  EXPECT_EQ(ReadFile(Path("cert.pem")), running);

  EVP_PKEY *key = kovatest::ReadKeyFile(Path("file.pem"));
  X509 *issued = ca.Issue(key, "localhost");
  // The matching certificate comes last of three, so the comparison below fails if the import
  // simply takes the first.
  EXPECT_EQ(Status("/certimp", kovatest::FormEncoded(kovatest::Pkcs7Pem({foreign, ca.certificate, issued})) +
                                   "&submit=Import"),
            200);
  X509 *installed = kovatest::ReadCertificateFile(Path("cert.pem"));
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(X509_cmp(installed, issued), 0);
  EXPECT_EQ(Presented(), running);
  // ca.certificate is not in the list: it stays with ca.
  for (X509 *c : {foreign, issued, installed}) X509_free(c);
  EVP_PKEY_free(other);
  EVP_PKEY_free(key);
}

TEST_F(CertificatePagesEndToEnd, APostBodySpoolsAfterThePurgeOfEveryCache) {
  CleanUserCacheByAge(ws_, 0);
  EXPECT_TRUE(kovatest::FileExists(dir_ / "base/cache"));
  // Far more than the 4096 bytes BodyProc reads at a time. curl is run directly since Status
  // throws the response text away, and the count is needed here.
  const std::string body(100000, 'b');
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "large", body));
  const kovatest::ProgramResult r =
      RunProgram({"curl", "-s", "--max-time", "60", "--cacert", Path("cert.pem"), "--resolve",
                  "localhost:2381:127.0.0.1", "--data-binary", "@" + (dir_ / "large"), "https://localhost:2381/body"});
  EXPECT_EQ(r.out, "read=100000") << r.err;
}

}  // namespace
