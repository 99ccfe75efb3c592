// CIM-XML requests over the real reader and dispatcher to the built-in "/" record: a
// POST to "/proxy/cimom", and one to "/CIMOM" whose CIMObject header names the proxy
// namespace, reach the provider and get the same answer; other namespaces do not.
#include <string>

#include "../server/dispatch_fixture.h"
#include "agents/cim_provider.h"
#include "agents/proxy_extension.h"

namespace {

using kovatest::BodyOf;
using kovatest::DispatchTest;

// An array and not a pointer, so that sizeof minus the terminator gives the Content-length in
// Post.
const char kApplyToAll[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE "
    "ID=\"7\" "
    "PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><METHODCALL "
    "NAME=\"ApplyToAll\"></METHODCALL></SIMPLEREQ></MESSAGE></CIM>";

// This text is 198 characters long, the number expected in the Content-length header below.
const char kAcknowledged[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\n<MESSAGE "
    "ID=\"7\" "
    "PROTOCOLVERSION=\"1.0\">\n<SIMPLERSP>\n<IMETHODRESPONSE "
    "NAME=\"ApplyToAll\"/>\n</SIMPLERSP>\n</MESSAGE>\n</CIM>";

// Registers the proxy extension for "/" once the base fixture is up, and lets every caller pass as
// administrator so that the outcome depends on routing alone.
class CimDispatch : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    Register("/", 0, TnxKovaGenericProxyServer, (dir_ / "ext").c_str());
    TnxKovaCimHooks.IsAdministrator = [](EXTENSION_CONTROL_BLOCK *) { return true; };
  }
  void TearDown() override {
    ResetCimProviderHooks();
    DispatchTest::TearDown();
  }

  // The headers argument is placed directly before Content-length, so each header in it must end
  // with its own line break.
  std::string Post(const std::string &url, const std::string &headers) {
    return Exchange("POST " + url + " HTTP/1.0\r\n" + headers +
                    "Content-length: " + std::to_string(sizeof kApplyToAll - 1) + "\r\n\r\n" + kApplyToAll);
  }
};

// The table shows that URL and namespace are matched without regard to case and that extra blanks
// before the namespace are skipped. The full path is needed: "root/tarnex" and "root/tarnex/" do
// not reach the provider.
TEST_F(CimDispatch, TheProxyNamespaceOfCimomIsAnsweredLikeTheProxyPath) {
  struct Case {
    const char *url;
    const char *headers;
    bool answered;
  } cases[] = {
      {"/proxy/cimom", "", true},
      {"/CIMOM", "CIMObject: root/tarnex/Proxy\r\n", true},
      {"/cimom", "CIMObject: root/tarnex/proxy\r\n", true},
      {"/CIMOM", "CIMObject:   root/TARNEX/PROXY\r\n", true},
      {"/CIMOM", "CIMObject: root/tarnex\r\n", false},
      {"/CIMOM", "CIMObject: root/tarnex/\r\n", false},
      {"/CIMOM", "CIMObject: root/other/Proxy\r\n", false},
      {"/CIMOM", "", false},
  };
  for (const Case &c : cases) {
    const std::string answer = Post(c.url, c.headers);
    // Keeps the line break of the last header, so each header can be searched with a break on both
    // sides. Without a blank line in the answer, npos + 2 wraps to 1 and head is a single
    // character.
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    EXPECT_EQ(head.find("\r\nContent-type: text/xml\r\n") != std::string::npos, c.answered)
        << c.url << " " << c.headers << answer;
    if (!c.answered) {
      EXPECT_EQ(answer.find("<CIM"), std::string::npos) << c.headers << answer;
      EXPECT_EQ(answer.rfind("HTTP/1.0 404 ", 0), 0u) << "the mapped path, which does not exist: " << answer;
      continue;
    }
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 ", 0), 0u) << answer;
    // The CIMObject header has one fixed spelling, whichever spelling the request used.
    for (const char *line : {"\r\nContent-length: 198\r\n", "\r\nCIMOperation: MethodCall\r\n",
                             "\r\nCIMMethod: ApplyToAll\r\n", "\r\nCIMObject: root/tarnex/Proxy\r\n"})
      EXPECT_NE(head.find(line), std::string::npos) << line << answer;
    EXPECT_EQ(BodyOf(answer), kAcknowledged);
  }
}

}  // namespace
