// The access decision (instance, connection and client), the login rule, and the
// HTTPS redirection page with its host and query filtering.
#include "server/access_restriction.h"

#include "mapping_fixture.h"

namespace kovatest {
namespace {

// Never dereferenced: the decision only asks whether the connection has TLS, and no
// page is sent on a TLS connection.
SSL *const kSomeTls = reinterpret_cast<SSL *>(0x1);

// The bit is inverted: set means that anonymous access is off, as the AnonymousAccess option
// stores it.
constexpr uint32_t kAnonymousOff = 0x10;
constexpr uint32_t kLocalAccess = 0x80000;
constexpr uint32_t kLocalTypeNotAdministrator = 0x2000;

// What a refused client is sent: nothing, the page with explanation and link, or only the refresh
// tag.
enum class Page { kNone, kFull, kMeta };

class AccessTest : public MappingTest {
 protected:
  HttpRequest *Request(bool mainPort, bool tls, bool local, const char *uri, bool forwarded = false) {
    ws_->Port = mainPort ? 2301 : 49401;
    HttpRequest *request = NewRequest(uri, local ? "127.0.0.1" : "127.0.0.2");
    if (tls) request->Tls = kSomeTls;
    request->PeerFlags = forwarded ? 0x203000 : 0;
    return request;
  }
  // Only the full page contains the link text, so any other output counts as the refresh form.
  // Tests that depend on its exact shape compare the text themselves.
  static Page PageOf(const std::string &sent) {
    if (sent.empty()) return Page::kNone;
    return sent.find("equivalent secure link") != std::string::npos ? Page::kFull : Page::kMeta;
  }
};

// With TLS everything passes except the instance-to-instance URLs from another machine. Without
// TLS on the main port, a local client may use those URLs and a forwarded local request passes,
// while an ordinary page is answered with the redirection. An instance on another port refuses
// plain requests without sending a page, apart from forwarded local ones.
TEST_F(AccessTest, InstanceConnectionAndClient) {
  struct Case {
    bool mainPort, tls, local, forwarded;
    const char *uri;
    bool allowed;
    Page page;
  } cases[] = {
      {true, true, true, false, "/x.htm", true, Page::kNone},
      {true, true, false, false, "/x.htm", true, Page::kNone},
      {true, true, true, false, "/Proxy/Reconnect", true, Page::kNone},
      // From another machine the instance-to-instance URLs would make this instance
      // give up its port or reload the other instances' extensions.
      {true, true, false, false, "/Proxy/Reconnect", false, Page::kNone},
      {true, true, false, false, "/proxy/registration", false, Page::kNone},
      {true, true, false, false, "/proxy/reloadinifile", false, Page::kNone},
      {true, false, true, false, "/proxy/statusreport", true, Page::kNone},
      {true, false, true, false, "/Proxy/Verify", true, Page::kNone},
      {true, false, true, false, "/pellix/pellixexe", true, Page::kNone},
      {true, false, true, false, "/proxy/LookupTag/x", true, Page::kNone},
      {true, false, true, true, "/x.htm", true, Page::kNone},
      {true, false, true, false, "/x.htm", false, Page::kFull},
      {true, false, false, false, "/proxy/zrstatusreport", true, Page::kNone},
      {true, false, false, true, "/x.htm", false, Page::kMeta},
      {true, false, false, false, "/x.htm", false, Page::kFull},
      {true, false, false, false, "/proxy/verify", false, Page::kFull},
      {false, false, true, true, "/x.htm", true, Page::kNone},
      {false, true, true, false, "/proxy/reloadinifile", true, Page::kNone},
      {false, false, true, false, "/x.htm", false, Page::kNone},
      {false, false, false, true, "/x.htm", false, Page::kNone},
      {false, false, false, false, "/proxy/verify", false, Page::kNone},
  };
  for (const Case &c : cases) {
    HttpRequest *request = Request(c.mainPort, c.tls, c.local, c.uri, c.forwarded);
    int result = 0;
    EXPECT_EQ(TnxKovaRestrictAccess(request, &result), c.allowed) << c.uri;
    // A refusal also sets the result to an error, so the caller can tell it from a request that
    // goes on.
    EXPECT_EQ(result, c.allowed ? 0 : HSE_STATUS_ERROR) << c.uri;
    std::string sent = Sent(request);
    EXPECT_EQ(PageOf(sent), c.page) << c.uri << " main " << c.mainPort << " tls " << c.tls << " local " << c.local;
  }
}

// The login rule does not refuse the connection: the function still returns true and asks for a
// login through the result. Anonymous users need one when anonymous access is off, except for the
// listed URLs and for local clients with local access enabled. The names are matched in full and
// without case, so /PROXY/SSO is open and /PROXY/SSOX is not.
TEST_F(AccessTest, LoginRule) {
  struct Case {
    uint32_t flags;
    bool local;
    bool anonymous;
    const char *uri;
    int result;
  } cases[] = {
      {0, false, true, "/tnxdev.htm", 0},
      {kAnonymousOff, false, true, "/tnxdev.htm", HSE_STATUS_AUTHORIZATION},
      {kAnonymousOff, false, false, "/tnxdev.htm", 0},
      {kAnonymousOff, false, true, "/proxy/statusreport", 0},
      {kAnonymousOff, false, true, "/proxy/getkey", 0},
      {kAnonymousOff, false, true, "/PROXY/SSO", 0},
      {kAnonymousOff, false, true, "/proxy/ste", 0},
      {kAnonymousOff, false, true, "/PROXY/SSOX", HSE_STATUS_AUTHORIZATION},
      {kAnonymousOff, false, true, "/tnxlogin.htm", 0},
      {kAnonymousOff, false, true, "/WebHead.gif", 0},
      {kAnonymousOff | kLocalAccess, true, true, "/tnxdev.htm", 0},
      {kAnonymousOff | kLocalAccess, false, true, "/tnxdev.htm", HSE_STATUS_AUTHORIZATION},
      {kAnonymousOff | kLocalAccess | kLocalTypeNotAdministrator, true, true, "/tnxdev.htm", 0},
      {kAnonymousOff | kLocalAccess | kLocalTypeNotAdministrator, false, true, "/tnxdev.htm",
       HSE_STATUS_AUTHORIZATION},
      {kAnonymousOff | kLocalTypeNotAdministrator, true, true, "/tnxdev.htm", HSE_STATUS_AUTHORIZATION},
  };
  for (const Case &c : cases) {
    ws_->Flags = c.flags;
    // Neither lambda captures anything, so both convert to the same function pointer type, which
    // gives the conditional one type.
    TnxKovaMappingHooks.IsAnonymousUser = c.anonymous ? [](HttpRequest *) { return true; }
                                                      : [](HttpRequest *) { return false; };
    // The main port with TLS passes the connection check for these URLs, so that the result
    // depends on the login rule alone.
    HttpRequest *request = Request(true, true, c.local, c.uri);
    int result = 0;
    EXPECT_TRUE(TnxKovaRestrictAccess(request, &result)) << c.uri;
    EXPECT_EQ(result, c.result) << c.uri << " flags " << std::hex << c.flags << " local " << c.local;
  }
}

// The host comes from the client and is written into a page, so anything but a plain name or IPv4
// address is replaced by the fallback as a whole, not cleaned up. A leading blank and the port are
// cut off first, which leaves nothing of ":2301".
TEST(RedirectionText, HostFilter) {
  struct Case {
    const char *header;
    const char *expected;
  } cases[] = {
      {" myhost.example:2301", "myhost.example"},
      {"10.0.0.5", "10.0.0.5"},
      {"my-host", "my-host"},
      {nullptr, "fallback"},
      {" ", "fallback"},
      {":2301", "fallback"},
      {"evil<script>", "fallback"},
      {"a b", "fallback"},
      {"a\"b", "fallback"},
      {"[::1]:2301", "fallback"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(RedirectionHost(c.header, "fallback"), c.expected) << (c.header ? c.header : "none");
  }
}

// Password fields are dropped with their separator, so the link does not repeat them. Names are
// decoded before they are compared: %77 is "w", which makes "pass%77ord" a password field.
// Characters that could end the attribute or open a tag are escaped, and escapes already present
// are not escaped again.
TEST(RedirectionText, QueryFilter) {
  struct Case {
    const char *text;
    const char *expected;
  } cases[] = {
      {"a=1&b=2", "a=1&b=2"},
      {"user=x&password=secret&b=2", "user=x&b=2"},
      {"PassWord=secret", ""},
      {"confpassword=s&x=1", "x=1"},
      {"pass%77ord=secret&x=1", "x=1"},
      {"passwords=1", "passwords=1"},
      {"q=<!tag>", "q=%3C!tag%3E"},
      {"q=a b\"c", "q=a%20b%22c"},
      {"q=%41#x", "q=%41#x"},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(RedirectionQuery(c.text), c.expected) << c.text;
}

// The last argument picks the short form with the refresh tag alone. The question mark is written
// only when there is a query.
TEST(RedirectionText, PageShapes) {
  std::string meta = BuildHttpsRedirectionPage("h", "/a", "b=1", true);
  EXPECT_EQ(meta, "<head><META HTTP-EQUIV=\"refresh\" CONTENT=\"1;URL=https://h:2381/a?b=1\"></head>");
  std::string full = BuildHttpsRedirectionPage("h", "/a", "", false);
  // A search from the end that is limited to position 0 can only match at the start, so this tests
  // how the page begins.
  EXPECT_EQ(full.rfind("<head><META HTTP-EQUIV=\"refresh\" CONTENT=\"1;URL=https://h:2381/a\"></head><H2>", 0), 0u);
  EXPECT_NE(full.find("<a href=https://h:2381/a>equivalent secure link</a>."), std::string::npos);
  EXPECT_NE(full.find("instead of the port, 2301, used for HTTP access.</p>"), std::string::npos);
}

// The link uses the name the browser itself used, with the HTTPS port 2381 in place of the 2301
// from the header. Both the refresh tag and the visible link must carry it.
TEST_F(AccessTest, RedirectionPageNamesTheHostAndQuery) {
  HttpRequest *request = Request(true, false, false, "/tnxopts.htm");
  AddHeader(request, "Host: browser.example:2301");
  Set(request, &request->Request, "a=1");
  int result = 0;
  EXPECT_FALSE(TnxKovaRestrictAccess(request, &result));
  std::string body = BodyOf(Sent(request));
  EXPECT_NE(body.find("URL=https://browser.example:2381/tnxopts.htm?a=1\""), std::string::npos) << body;
  EXPECT_NE(body.find("href=https://browser.example:2381/tnxopts.htm?a=1>"), std::string::npos);

  // Without a Host header the server's own name is used, and without a query the URL ends after
  // the path.
  HttpRequest *bare = Request(true, false, false, "/");
  EXPECT_FALSE(TnxKovaRestrictAccess(bare, &result));
  EXPECT_NE(BodyOf(Sent(bare)).find("URL=https://server.example:2381/\""), std::string::npos);
}

// The fields of a posted form go through the same filter as a query and end up in the link. The
// host is unusable and is replaced by the server's name.
TEST_F(AccessTest, RedirectionPageCarriesNoMarkupNorPassword) {
  HttpRequest *request = Request(true, false, false, "/tnxlogin.htm", false);
  request->Method = METHOD_POST;
  AddHeader(request, "Host: <b>evil host");
  Set(request, &request->Request, "user=admin&password=hunter2&note=<!--x--><script>");
  int result = 0;
  EXPECT_FALSE(TnxKovaRestrictAccess(request, &result));
  std::string body = BodyOf(Sent(request));
  // The checks for missing text would also pass on an empty body, so the test first makes sure
  // that the full page was sent.
  ASSERT_NE(body.find("equivalent secure link"), std::string::npos);
  EXPECT_EQ(body.find("hunter2"), std::string::npos);
  EXPECT_EQ(body.find("<!--"), std::string::npos);
  EXPECT_EQ(body.find("<script>"), std::string::npos);
  EXPECT_EQ(body.find("evil"), std::string::npos);
  EXPECT_NE(body.find("https://server.example:2381/tnxlogin.htm?user=admin&note=%3C!--x--%3E%3Cscript%3E"),
            std::string::npos);
}

// A multipart body is not a row of name=value pairs, so the filter by field name could not find
// the password in it. The body is therefore left out altogether, with the content type compared
// without case.
TEST_F(AccessTest, RedirectionPageCarriesNoMultipartBody) {
  HttpRequest *request = Request(true, false, false, "/tnxlogin.htm", false);
  request->Method = METHOD_POST;
  TnxKovaPutServerVariable(request, "CONTENT_TYPE", nullptr, "Multipart/Form-Data; boundary=b", 1);
  Set(request, &request->Request, "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nhunter2\r\n--b--");
  int result = 0;
  EXPECT_FALSE(TnxKovaRestrictAccess(request, &result));
  std::string body = BodyOf(Sent(request));
  // The quote directly after the path shows that no query was added.
  EXPECT_NE(body.find("URL=https://server.example:2381/tnxlogin.htm\""), std::string::npos) << body;
  EXPECT_EQ(body.find("hunter2"), std::string::npos) << body;
}

// The name is given with its equals sign and found without regard to case. The answer points at
// the start of the name inside the cookie text, not at the value, so the caller has to skip the
// name itself. A null control block gives a null answer.
TEST_F(MappingTest, FindRequestCookie) {
  HttpRequest *request = NewRequest();
  TnxKovaPutServerVariable(request, "HTTP_COOKIE", nullptr, "a=1; Tarnex-KOVD=0123", 1);
  const char *found = FindRequestCookie("tarnex-kovd=", request->ControlBlock);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "Tarnex-KOVD=0123");
  EXPECT_EQ(FindRequestCookie("other=", request->ControlBlock), nullptr);
  EXPECT_EQ(FindRequestCookie("a=", nullptr), nullptr);
}

}  // namespace
}  // namespace kovatest
