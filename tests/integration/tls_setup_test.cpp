// HTTPS on 2381 as the demo host serves it from a fresh configuration base: the key
// and self-signed certificate made at the first start, pairs that are replaced or
// kept at the next, a set-up that cannot succeed, and what openssl s_client and curl
// can and cannot negotiate.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "agent_ini.h"
#include "host_process.h"
#include "loopback.h"
#include "test_certificates.h"
#include "test_env.h"

namespace {

using kovatest::FileExists;
using kovatest::ReadFile;
using kovatest::RunProgram;

// Runs the real host program as a child process and judges it from outside, by its files, its
// event log and what TLS clients see. Start launches the host on base_ and waits for 2381; Stop
// ends it with SIGTERM and expects a clean exit. Since base_ outlives a stop, a test can start,
// stop, change cert.pem or file.pem, and start again to see whether the pair is kept or replaced.
// Presented fetches the served certificate as PEM text for comparison with the file.
class TlsSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kovatest::HaveProgram("openssl") || !kovatest::HaveProgram("curl"))
      GTEST_SKIP() << "openssl and curl are needed";
    base_ = kovatest::ProcessRoot() + "/Tarnex/WBEM";
  }
  void TearDown() override { Stop(); }

  // Starts the host on the library's base with the given host name; true once 2381
  // answers (start-up waits for the plain listener only).
  bool Start(const std::string &host = "tlshost", const std::vector<std::string> &more = {}) {
    std::vector<std::string> options = {"--base", base_, "--address", "127.0.0.1", "--host-name", host};
    options.insert(options.end(), more.begin(), more.end());
    host_ = kovatest::Spawn(KOVAHOST_PATH, options);
    return host_.pid > 0 && kovatest::WaitUntilListening(2381, 300);
  }
  void Stop() {
    // Makes a second call harmless: a test may stop the host itself, and TearDown calls this
    // again. The reset of host_ below is what marks it as stopped.
    if (host_.pid <= 0) return;
    kill(host_.pid, SIGTERM);
    EXPECT_EQ(kovatest::Finish(host_), 0);
    host_ = {};
  }
  std::string Path(const std::string &name) const { return base_ + "/" + name; }
  std::string Events() const { return ReadFile(Path("log/TNXKOVD.LOG")); }
  // The certificate the server presents, in PEM.
  std::string Presented(const std::vector<std::string> &flags = {}) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:2381", "-showcerts"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    const kovatest::ProgramResult r = RunProgram(argv, "", 30);
    // A server sends its own certificate first, so the first BEGIN and END pair is the one wanted
    // even when more of the chain is printed.
    const size_t begin = r.out.find("-----BEGIN CERTIFICATE-----");
    const size_t end = r.out.find("-----END CERTIFICATE-----");
    if (begin == std::string::npos || end == std::string::npos) return "";
    // The END line is 25 characters long, and the newline is added so that the text equals the
    // content of cert.pem byte for byte.
    return r.out.substr(begin, end + 25 - begin) + "\n";
  }
  bool PairMatches() const {
    X509 *certificate = kovatest::ReadCertificateFile(Path("cert.pem"));
    EVP_PKEY *key = kovatest::ReadKeyFile(Path("file.pem"));
    // If either file cannot be read the result is false, and the OpenSSL check is not reached with
    // a null pointer. Both free functions below accept null.
    const bool match = certificate && key && X509_check_private_key(certificate, key) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    return match;
  }

  std::string base_;
  kovatest::Host host_;
};

TEST_F(TlsSetup, TheFirstStartMakesASecuredPairAndServesIt) {
  // The child inherits this mask. With 0 nothing is taken away from the modes of new files, so the
  // 0600 checked below must come from the host itself.
  const mode_t saved = umask(0);
  ASSERT_TRUE(Start());
  umask(saved);
  const std::string events = Events();
  const size_t load = events.find("SECURITY INFORMATION   Severity=0");
  const size_t failed = events.find("Unable to load certificate file during SSL Server Initialization\n");
  const size_t generated = events.find("A new private key and self signed certificate were generated.\n");
  const size_t secured = events.find("Private key was successfully secured via the file system protection.\n");
  ASSERT_NE(load, std::string::npos) << events;
  // A line that is missing gives npos, the largest possible position. A missing middle line makes
  // the comparison after it fail, but a missing last line would pass, so secured is checked once
  // more on its own.
  EXPECT_LT(load, failed);
  EXPECT_LT(failed, generated);
  EXPECT_LT(generated, secured);
  EXPECT_NE(secured, std::string::npos) << events;
  for (const char *name : {"cert.pem", "file.pem"}) {
    struct stat st;
    ASSERT_EQ(stat(Path(name).c_str(), &st), 0) << name;
    // The mask 07777 includes the set-id and sticky bits, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  const kovatest::ProgramResult text = RunProgram({"openssl", "x509", "-in", Path("cert.pem"), "-noout", "-text"});
  EXPECT_NE(text.out.find("DNS:tlshost, DNS:localhost, IP Address:127.0.0.1"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Public-Key: (2048 bit)"), std::string::npos);
  // The same certificate has to be served under both protocol versions.
  for (const char *version : {"-tls1_2", "-tls1_3"}) EXPECT_EQ(Presented({version}), ReadFile(Path("cert.pem"))) << version;
  // The next start keeps the pair.
  const std::string first = ReadFile(Path("cert.pem"));
  Stop();
  ASSERT_TRUE(Start());
  EXPECT_EQ(ReadFile(Path("cert.pem")), first);
}

TEST_F(TlsSetup, OnlyTls12And13WithEcdheAeadSuitesInTheServersOrder) {
  ASSERT_TRUE(Start());
  // Each row gives the client's options, whether it should succeed, and text its output must
  // contain. SECLEVEL=0 lets the client offer TLS 1.0 and 1.1 at all, so the refusal comes from
  // the server. The suites refused under TLS 1.2 lack either ECDHE or an AEAD cipher. In the row
  // with two suites the client names CHACHA20 first, yet AES128-GCM is chosen, which shows that
  // the server's order decides.
  const struct {
    std::vector<std::string> flags;
    bool connects;
    const char *shows;
  } cases[] = {
      {{"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, "protocol version"},
      {{"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, "protocol version"},
      {{"-tls1_2", "-cipher", "AES128-SHA"}, false, "handshake failure"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, false, "handshake failure"},
      {{"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false, "handshake failure"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256"}, true,
       "Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
      {{"-tls1_3"}, true, "New, TLSv1.3"},
      {{"-CAfile", Path("cert.pem"), "-verify_hostname", "tlshost", "-verify_return_error"}, true,
       "Verify return code: 0 (ok)"},
      {{"-CAfile", Path("cert.pem"), "-verify_hostname", "localhost", "-verify_return_error"}, true,
       "Verify return code: 0 (ok)"},
      {{"-CAfile", Path("cert.pem"), "-verify_hostname", "elsewhere", "-verify_return_error"}, false,
       "hostname mismatch"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:2381"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    const kovatest::ProgramResult r = RunProgram(argv, "", 30);
    const std::string label = c.flags[0] + " " + c.flags.back();
    EXPECT_EQ(r.exit_code == 0, c.connects) << label << "\n" << r.err;
    // s_client spreads its messages over both output streams, so they are searched together.
    EXPECT_NE((r.out + r.err).find(c.shows), std::string::npos) << label << "\n" << r.out << r.err;
  }
  // The self-signed certificate serves as its own trust anchor here. The resolve option sends
  // tlshost to the loopback address without DNS, so curl still checks the certificate against that
  // name.
  const kovatest::ProgramResult trusted = RunProgram({"curl", "-s", "-o", "/dev/null", "--max-time", "30", "--cacert",
                                                      Path("cert.pem"), "--resolve", "tlshost:2381:127.0.0.1",
                                                      "https://tlshost:2381/kovahost"});
  EXPECT_EQ(trusted.exit_code, 0) << trusted.err;
  const kovatest::ProgramResult untrusted = RunProgram(
      {"curl", "-s", "-o", "/dev/null", "--max-time", "30", "--resolve", "tlshost:2381:127.0.0.1",
       "https://tlshost:2381/kovahost"});
  // 60 is curl's exit code for a server certificate it cannot verify; the same request without the
  // trust anchor must end there.
  EXPECT_EQ(untrusted.exit_code, 60);
}

TEST_F(TlsSetup, ALongHostNameGivesASixtyFourCharacterNameThatIsKept) {
  // A common name in X.509 may hold at most 64 characters, so of these 70 the first 64 are
  // expected.
  const std::string name(70, 'n');
  ASSERT_TRUE(Start(name));
  X509 *certificate = kovatest::ReadCertificateFile(Path("cert.pem"));
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(kovatest::SubjectCommonName(certificate), name.substr(0, 64));
  X509_free(certificate);
  const std::string first = ReadFile(Path("cert.pem"));
  Stop();
  // The configured name is still 70 characters and the stored one 64. The comparison at this start
  // must allow for the cut, or the certificate would be replaced at each start.
  ASSERT_TRUE(Start(name));
  EXPECT_EQ(ReadFile(Path("cert.pem")), first);
}

TEST_F(TlsSetup, AMismatchedPairIsKeptAsCopiesAndReplaced) {
  ASSERT_TRUE(Start());
  Stop();
  // A valid key that simply does not belong to the certificate, so the mismatch is the one thing
  // wrong with the pair.
  EVP_PKEY *other = EVP_RSA_gen(2048);
  ASSERT_TRUE(kovatest::WriteKeyFile(Path("file.pem"), other));
  EVP_PKEY_free(other);
  const std::string oldCertificate = ReadFile(Path("cert.pem"));
  const std::string otherKey = ReadFile(Path("file.pem"));
  // The key is made readable for others on purpose. The copy is expected with mode 0600 below, so
  // the mode must be set and not carried over.
  ASSERT_EQ(chmod(Path("file.pem").c_str(), 0644), 0);
  ASSERT_TRUE(Start());
  // Both old halves are kept under the mm names, because the server cannot tell which of the two
  // was the right one.
  EXPECT_EQ(ReadFile(Path("certmm.pem")), oldCertificate);
  EXPECT_EQ(ReadFile(Path("filemm.pem")), otherKey);
  struct stat st;
  ASSERT_EQ(stat(Path("filemm.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string events = Events();
  EXPECT_NE(events.find("The server certificate did not match the private key and has been regenerated.\n"),
            std::string::npos) << events;
  EXPECT_NE(events.find("The private key did not match the server certificate and has been regenerated.\n"),
            std::string::npos);
  EXPECT_TRUE(PairMatches());
  EXPECT_NE(ReadFile(Path("cert.pem")), oldCertificate);
}

TEST_F(TlsSetup, AnOutdatedSelfSignedCertificateIsReplacedWithoutCopies) {
  // The first start makes a self-signed certificate for otherhost, which no longer fits when the
  // host comes back as tlshost.
  ASSERT_TRUE(Start("otherhost"));
  Stop();
  ASSERT_TRUE(Start("tlshost"));
  X509 *certificate = kovatest::ReadCertificateFile(Path("cert.pem"));
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(kovatest::SubjectCommonName(certificate), "tlshost");
  X509_free(certificate);
  // A certificate the server made itself is replaced outright, unlike the mismatched pair, which
  // leaves copies.
  EXPECT_FALSE(FileExists(Path("certmm.pem")));
  EXPECT_NE(Events().find("This certificate has a Common Name (CN) that doesn't match the server's name\n"),
            std::string::npos);
  EXPECT_EQ(Presented(), ReadFile(Path("cert.pem")));
}

TEST_F(TlsSetup, ACaCertificateForAnotherNameIsKeptAndPresented) {
  ASSERT_TRUE(Start());
  Stop();
  kovatest::TestCa ca;
  EVP_PKEY *key = kovatest::ReadKeyFile(Path("file.pem"));
  // Issued for the host's existing key, so the pair matches and only the name is wrong.
  X509 *issued = ca.Issue(key, "otherhost");
  ASSERT_TRUE(kovatest::WriteCertificateFile(Path("cert.pem"), issued));
  X509_free(issued);
  EVP_PKEY_free(key);
  const std::string installed = ReadFile(Path("cert.pem"));
  ASSERT_TRUE(Start());
  // The same name warning is logged as for a self-signed certificate, but one issued by a CA is
  // left in place and served, since the server could not make an equal one.
  EXPECT_EQ(ReadFile(Path("cert.pem")), installed);
  EXPECT_NE(Events().find("This certificate has a Common Name (CN) that doesn't match the server's name\n"),
            std::string::npos);
  EXPECT_EQ(Presented(), installed);
}

TEST_F(TlsSetup, ACaCertificateWithAWeakKeyIsReplacedAndTheReasonLogged) {
  kovatest::TestCa ca;
  // The certificate carries the right name and fits its key, so the 1024-bit size is the only
  // ground for refusing it.
  EVP_PKEY *weak = EVP_RSA_gen(1024);
  X509 *issued = ca.Issue(weak, "tlshost");
  // Written before the start, together with the debug option below, so that the reason for the
  // refusal ends up in the debug files read at the end.
  ASSERT_TRUE(kovatest::WriteFile(Path("homepage/debug.ini"), "SSL_Server\n"));
  ASSERT_TRUE(kovatest::WriteKeyFile(Path("file.pem"), weak));
  ASSERT_TRUE(kovatest::WriteCertificateFile(Path("cert.pem"), issued));
  X509_free(issued);
  EVP_PKEY_free(weak);
  const std::string weakCertificate = ReadFile(Path("cert.pem"));
  ASSERT_TRUE(Start("tlshost", {"--debug", "<i>"}));
  EXPECT_EQ(ReadFile(Path("certmm.pem")), weakCertificate);
  EXPECT_TRUE(PairMatches());
  X509 *certificate = kovatest::ReadCertificateFile(Path("cert.pem"));
  ASSERT_NE(certificate, nullptr);
  // The new pair must use a 2048-bit key, not the weak one again.
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(certificate)), 2048);
  X509_free(certificate);
  std::string debug;
  if (DIR *dir = opendir(Path("cache").c_str())) {
    // The names of the debug files are not fixed, so the text of each file in cache that ends in
    // .bug is joined and searched as a whole.
    while (dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bug") == 0) debug += ReadFile(Path("cache/" + name));
    }
    closedir(dir);
  }
  EXPECT_NE(debug.find("Log message: Unable to load certificate file " + Path("cert.pem")), std::string::npos) << debug;
  EXPECT_NE(debug.find("too small"), std::string::npos) << debug;
}

TEST_F(TlsSetup, ASetUpThatCannotSucceedLeavesPlainHttpServed) {
  // Writing a file below file.pem turns that name into a directory, so a key can be neither loaded
  // from it nor stored there.
  ASSERT_TRUE(kovatest::WriteFile(Path("file.pem/x"), "a directory in the key's place"));
  ASSERT_TRUE(kovatest::WriteAnonymousAgentIni(Path("agent")));
  // Spawned directly because Start waits for 2381, which is not going to open in this test.
  host_ = kovatest::Spawn(KOVAHOST_PATH, {"--base", base_, "--address", "127.0.0.1", "--host-name", "tlshost",
                                          "--extension-base", Path("agent")});
  ASSERT_TRUE(kovatest::WaitUntilListening(2301));
  // The plain port is bound before the TLS listener is decided, and answers once the
  // plain listener runs, which start-up starts after that decision. The instance
  // header gets the extension's own answer instead of the page that sends browsers on
  // to 2381.
  // The host registers its extension after start-up returns, so "/kovahost" may be
  // unknown for a moment.
  kovatest::ProgramResult page;
  // Up to 100 attempts, 100 ms apart, while the answer is 404. The first 12 characters hold the
  // protocol version and the status code.
  for (int attempt = 0; attempt < 100; ++attempt) {
    page = RunProgram({"curl", "-s", "-i", "--max-time", "30", "-H", "Tarnex-HTTPServerVersion: 0050940001",
                       "http://127.0.0.1:2301/kovahost"});
    if (page.out.compare(0, 12, "HTTP/1.0 404") != 0) break;
    usleep(100 * 1000);
  }
  EXPECT_EQ(page.exit_code, 0) << page.err;
  EXPECT_EQ(page.out.compare(0, 15, "HTTP/1.0 200 Ok"), 0) << page.out;
  // The plain listener has answered by now, so the decision about TLS has been made and a closed
  // 2381 is final, not just early.
  EXPECT_FALSE(kovatest::Connects(2381));
  EXPECT_NE(Events().find("Unable to initialize SSL Server capabilities.\n"), std::string::npos) << Events();
}

}  // namespace
