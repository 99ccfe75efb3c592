// The demo host's requests pass the user check: every answer carries a "Tarnex-KOVD"
// cookie bound to the client's address, and a presented cookie is renewed over TLS.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/md5.h"
#include "host_process.h"
#include "loopback.h"
#include "test_env.h"

namespace {

// The value of the answer's "Tarnex-KOVD" Set-Cookie line, without its attributes.
std::string CookieOf(const std::string &answer) {
  const std::string line = "\r\nSet-Cookie: Tarnex-KOVD=";
  size_t at = answer.find(line);
  if (at == std::string::npos) return "";
  at += 14;
  const size_t end = answer.find("\r\n", at);
  std::string value = answer.substr(at, end - at);
  const std::string suffix = "; secure; path=/";
  if (value.size() < suffix.size() || value.compare(value.size() - suffix.size(), suffix.size(), suffix) != 0)
    return "";
  return value.substr(0, value.size() - suffix.size());
}

kovatest::ProgramResult Exchange(const std::string &cookie) {
  std::string request = "GET /index.htm HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  request += "\r\n";
  return kovatest::RunProgram({"python3", KOVA_HTTP_EXCHANGE, "2381", "tls"}, request);
}

class KovahostCookie : public kovatest::HermeticTest {};

TEST_F(KovahostCookie, AnswersCarryACookieThatIsRenewedOverTls) {
  if (!kovatest::HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
  ASSERT_TRUE(kovatest::WriteFile(dir_ / "agent/index.htm", "<p>agent index</p>"));
  const pid_t host = kovatest::SpawnQuiet(KOVAHOST_PATH, {"--base", dir_ / "base", "--extension-base", dir_ / "agent"});
  ASSERT_GT(host, 0);
  ASSERT_TRUE(kovatest::WaitUntilListening(2381));
  kovatest::ProgramResult first;
  for (int attempt = 0; attempt < 50; ++attempt) {
    first = Exchange("");
    if (first.out.compare(0, 15, "HTTP/1.0 200 Ok") == 0) break;
    usleep(100 * 1000);
  }
  const std::string cookie = CookieOf(first.out);
  const kovatest::ProgramResult second = Exchange("lang=en; " + cookie);
  const std::string renewed = CookieOf(second.out);
  kill(host, SIGTERM);
  int status = 0;
  waitpid(host, &status, 0);

  ASSERT_EQ(cookie.size(), 68u) << first.out;
  EXPECT_EQ(cookie.substr(32, 4), "0001");
  // D1 over the fields, this client's address and the empty hash of "anonymous".
  char d1[33];
  MD5HexDigest(("Tarnex-KOVD=" + cookie.substr(12, 20) + "0100007F").c_str(), d1);
  EXPECT_EQ(cookie.substr(36), d1);
  ASSERT_EQ(renewed.size(), 68u) << second.out;
  EXPECT_EQ(renewed.substr(0, 24), cookie.substr(0, 24)) << "same installation and user number";
  EXPECT_NE(renewed.substr(24, 8), cookie.substr(24, 8)) << "a new sequence number";
}

}  // namespace
