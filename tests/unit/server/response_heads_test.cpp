// The heads of a 200 file answer, a 404 status page, a 401 and a 304, byte for byte
// as the fixture holds them (Date masked), sent through the dispatcher and writer.

#include <string>

#include "dispatch_fixture.h"
#include "response_head_fixtures.h"

namespace {

using kovatest::DispatchTest;

// A 401 for "/secret.htm": what the access decision of a protected URL leaves.
int SecretNeedsLogin(HttpRequest *request) {
  int answer = kDefaultServerHooks.ProcessHttpFile(request);
  if (request->FullUri != nullptr && strcmp(request->FullUri, "/secret.htm") == 0) request->StatusCode = 401;
  return answer;
}

class ResponseHeads : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    kovatest::WriteHeadFixtureFiles(dir_.path());
    TnxKovaServerHooks.ProcessHttpFile = SecretNeedsLogin;
    Register("/", 0, kDefaultServerHooks.GenericProxyServer);
  }
};

TEST_F(ResponseHeads, EachHeadIsTheFixture) {
  for (const kovatest::HeadCase &c : kovatest::kHeadCases) {
    const std::string answer = Exchange(c.request);
    EXPECT_EQ(kovatest::MaskedHead(answer), c.head) << c.name;
    char digest[33];
    EXPECT_STREQ(MD5HexDigest(kovatest::BodyAfterHead(answer).c_str(), digest), c.body) << c.name;
  }
}

}  // namespace
