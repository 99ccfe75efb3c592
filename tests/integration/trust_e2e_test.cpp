// Signed task requests through the demo host: a refused one gets 403 with an empty
// body, and one signed with the key of a certificate in "certs" is served as a GET of
// its URL's path with a new session cookie.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "host_process.h"
#include "loopback.h"
#include "test_certificates.h"
#include "test_env.h"

namespace {

// The request goes to the script's standard input, and the assertions below read the server's
// answer from the out field of the result. Each call runs a new python3 process, so a target is
// sent exactly once per call.
kovatest::ProgramResult Get(const std::string &target) {
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  return kovatest::RunProgram({"python3", KOVA_HTTP_EXCHANGE, "2381", "tls"}, request);
}

class TrustE2e : public kovatest::HermeticTest {};

TEST_F(TrustE2e, TaskRequestsAreRefusedWithAnEmptyBodyOrServedAsTheirUser) {
  if (!kovatest::HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
  // One key serves twice: the certificate written into "certs" is made from it, and the token of
  // the served request is signed with it.
  EVP_PKEY *key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "base/certs/mgmt.pem", kovatest::SelfSignedCertificatePem(key, "mgmt.example"),
                                  0600));
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "agent/index.htm", "<p>agent index</p>"));
  // Level 4 is the user "administrator", who must have a record.
  ASSERT_EQ(kovatest::RunProgram({KOVAHOST_PATH, "--base", dir_ / "base", "--add-user", "administrator", "--group",
                                  "administrator"},
                                 "s3cret\n")
                .exit_code,
            0);
  const pid_t host = kovatest::SpawnQuiet(KOVAHOST_PATH, {"--base", dir_ / "base", "--extension-base", dir_ / "agent", "--host-name", "kovatest"});
  ASSERT_GT(host, 0);
  ASSERT_TRUE(kovatest::WaitUntilListening(2381));
  kovatest::ProgramResult refused;
  // An accepted connection does not yet prove an answer, so an unsigned request is repeated until
  // a 403 arrives, at most 50 times with 100 ms pauses. The last answer stays in refused for the
  // checks below.
  for (int attempt = 0; attempt < 50; ++attempt) {
    refused = Get("/PROXY/STE?TKN=00&KEY=1&ZR=x&UN=u&UA=4&url=http://kovatest/index.htm");
    if (refused.out.find(" 403 ") != std::string::npos) break;
    usleep(100 * 1000);
  }
  // The time is turned into text once, so that the signed text and the KEY parameter carry the
  // same digits.
  const std::string keyText = std::to_string(time(nullptr) - 5);
  const std::string url = "http://kovatest/index.htm";
  const std::string tkn = kovatest::SignHex(key, keyText + ":mgmt.example:mgmtuser:4:" + url);
  const std::string query = "TKN=" + tkn + "&KEY=" + keyText + "&ZR=mgmt.example&UN=mgmtuser&UA=4&url=" + url;
  const kovatest::ProgramResult served = Get("/PROXY/STE?" + query);
  // This is the same query byte for byte, so it must come second: the test expects the first use
  // to be served and the repeat refused.
  const kovatest::ProgramResult replayed = Get("/PROXY/STE?" + query);
  // The host is stopped and reaped before the answers are checked, so a failed assertion below
  // cannot leave it running.
  kill(host, SIGTERM);
  int status = 0;
  waitpid(host, &status, 0);
  EVP_PKEY_free(key);

  EXPECT_EQ(refused.out.compare(0, 13, "HTTP/1.0 403 "), 0) << refused.out;
  EXPECT_NE(refused.out.find("\r\nContent-length: 0\r\n"), std::string::npos) << refused.out;
  const size_t end = refused.out.find("\r\n\r\n");
  // Without this stop, end + 4 would wrap around to a small number when no blank line was found.
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(refused.out.size(), end + 4) << "no body: " << refused.out;

  EXPECT_EQ(served.out.compare(0, 13, "HTTP/1.0 200 "), 0) << served.out;
  EXPECT_NE(served.out.find("<p>agent index</p>"), std::string::npos) << served.out;
  EXPECT_NE(served.out.find("\r\nSet-Cookie: Tarnex-KOVD="), std::string::npos) << served.out;
  EXPECT_EQ(replayed.out.compare(0, 13, "HTTP/1.0 403 "), 0) << "a replay is refused: " << replayed.out;
}

}  // namespace
