// The forwarder against a raw loopback peer: the bytes a forwarded request carries
// (request line, the browser's headers, the rewritten cookie, the forwarder's own
// headers, the body of a POST only), the relay of the answer with its cookie table,
// and the built-in procedure's forwarding of another instance's extension.
#include <fcntl.h>

#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "agents/proxy_extension.h"
#include "forwarding_fixture.h"
#include "server/extension_registry.h"
#include "server/server_hooks.h"

namespace kovatest {
namespace {

// The tests forward requests to a loopback peer that records what arrives and sends a scripted
// answer, then compare the bytes in both directions. ForwardingTest supplies an instance with two
// users and a session; a test builds a BrowserRequest, forwards it, and reads peer.request() for
// what went out and browser.written() for what came back. ForwardingRouteTest starts one step
// earlier, at TnxKovaGenericProxyServer, with recording hooks that show whether a page or a mapped
// file was sent instead. Replaced hooks are process-wide, so they are put back before the test
// ends.
const char kOk[] = "HTTP/1.0 200 OK\r\nContent-length: 5\r\n\r\nhello";
// These three close the head of a forwarded plain HTTP request, so the tests expect them right
// before the blank line, after the browser's headers and the user name.
const char kForwarderHeaders[] =
    "File-Redirect: Allowed\r\nTarnex-HTTPServerVersion: 0050940001\r\nTarnex-Original-Protocol: HTTP\r\n";

class ForwardingTest : public HermeticTest {
 protected:
  void SetUp() override {
    instance_ = std::make_unique<ClientInstance>(dir_.path());
    InstallUsers(ws(), {"admin", "operator"});
    session_.UserNumber = 0x2A;
    // The digits of this number are all different from those of the older token in the cookie
    // test, so its text ABCD0123 shows where a forwarded number came from.
    session_.SequenceNumber = 0xABCD0123;
    snprintf(session_.UserName, sizeof session_.UserName, "%s", "admin");
    snprintf(session_.Group, sizeof session_.Group, "%s", "administrator");
  }
  void TearDown() override {
    // Checked after each test: no client may stay counted and no cache file may remain. Tests that
    // write a spool file therefore unlink it themselves.
    EXPECT_EQ(ws()->ClientCount.load(), 0);
    EXPECT_TRUE(instance_->CacheFiles().empty());
    // The user table is taken out while the instance still exists.
    InstallUserTable(ws(), nullptr);
    instance_.reset();
  }
  WorkingSet *ws() { return instance_->get(); }

  std::unique_ptr<ClientInstance> instance_;
  HttpSession session_{};
};

TEST_F(ForwardingTest, VersionTextHasTenDigits) {
  EXPECT_EQ(ForwardedVersionText(ws()), "0050940001");
  ws()->FinalRelease = 0;
  // Clearing FinalRelease changes the last digit from 1 to 0 and keeps the text at ten digits.
  EXPECT_EQ(ForwardedVersionText(ws()), "0050940000");
}

TEST_F(ForwardingTest, AGetGoesOutAsTheBrowserSentItThenTheFourHeadersAndNoBody) {
  // The script holds a reference to this pointer because the peer does not exist yet when the
  // script is made. It must be set before a request is forwarded, or the request is answered
  // without being recorded.
  Peer *self = nullptr;
  Peer peer(RecordAndAnswer(self, kOk));
  self = &peer;
  BrowserRequest browser(ws(), "GET /agent/page.htm?a=1&b=2 HTTP/1.0");
  browser.Header("Host: localhost:2301");
  browser.Header("Accept: text/html");
  // What only a forwarder may say, in any spelling, never passes.
  browser.Header("Tarnex-WBEM-UserName: root");
  browser.Header("tarnex-wbem-accountname: root");
  browser.Header("FILE-REDIRECT: Allowed");
  browser.Header("Tarnex-HTTPServerVersion: 0099000001");
  browser.Header("Tarnex-Original-Protocol: HTTPS");
  // Sent without a blank after the colon; it is expected to go out with one.
  browser.Header("User-Agent:T/1");
  browser.Body("a=1&b=2", 8);  // the reader's query with its NUL
  browser.Session(&session_);
  ASSERT_TRUE(browser.ForwardTo(peer.port()));
  // The peer goes on reading for a short while after the head, so a query wrongly sent as a body
  // would appear behind the blank line.
  EXPECT_EQ(peer.request(),
            std::string("GET /agent/page.htm?a=1&b=2 HTTP/1.0\r\nHost: localhost:2301\r\nAccept: text/html\r\n"
                        "User-Agent: T/1\r\nTarnex-WBEM-UserName: admin\r\n") +
                kForwarderHeaders + "\r\n");
  EXPECT_EQ(browser.written(), kOk);
}

TEST_F(ForwardingTest, WithoutASessionNoUserNameIsSent) {
  Peer *self = nullptr;
  Peer peer(RecordAndAnswer(self, kOk));
  self = &peer;
  BrowserRequest browser(ws(), "GET /agent/ HTTP/1.0");
  // The browser's claim is dropped, and without a session no other name takes its place.
  browser.Header("Tarnex-WBEM-UserName: root");
  ASSERT_TRUE(browser.ForwardTo(peer.port()));
  EXPECT_EQ(peer.request(), std::string("GET /agent/ HTTP/1.0\r\n") + kForwarderHeaders + "\r\n");
}

TEST_F(ForwardingTest, OverTlsTheOriginalProtocolIsHttps) {
  Peer *self = nullptr;
  Peer peer(RecordAndAnswer(self, kOk));
  self = &peer;
  SSL_CTX *context = SSL_CTX_new(TLS_server_method());
  SSL *tls = SSL_new(context);
  BrowserRequest browser(ws(), "GET /agent/ HTTP/1.0");
  // No handshake has taken place on this object; its presence on the request is enough to make the
  // protocol HTTPS.
  browser.get()->Tls = tls;
  ASSERT_TRUE(browser.ForwardTo(peer.port()));
  // Cleared before SSL_free, so the request, which lives until the end of the test, does not keep
  // a freed pointer.
  browser.get()->Tls = nullptr;
  SSL_free(tls);
  SSL_CTX_free(context);
  EXPECT_NE(peer.request().find("\r\nTarnex-Original-Protocol: HTTPS\r\n\r\n"), std::string::npos) << peer.request();
}

TEST_F(ForwardingTest, APostBodyFollowsByteExactFromTheSpoolFile) {
  std::string body;
  // 4096 * 2 + 1808 = 10000 bytes: two full 4096-byte blocks and a partial one. The pattern
  // repeats every 23 bytes, which does not divide 4096, so a repeated or swapped block changes the
  // result.
  for (int i = 0; i < 4096 * 2 + 1808; ++i) body += static_cast<char>('A' + i % 23);
  const std::string spool = dir_ / "cache/body.tmp";
  ASSERT_TRUE(WriteFile(spool, body));
  Peer *self = nullptr;
  Peer peer(RecordAndAnswer(self, kOk));
  self = &peer;
  BrowserRequest browser(ws(), "POST /agent/form HTTP/1.0");
  browser.Header("Content-Type: application/x-www-form-urlencoded");
  browser.Header(("Content-length: " + std::to_string(body.size())).c_str());
  browser.SpoolPath(spool);
  // Memory holds the first 100 bytes while the length says 10000, so a forwarder that used the
  // memory copy could not produce the expected body.
  browser.Body(body.substr(0, 100), static_cast<int>(body.size()));
  ASSERT_TRUE(browser.ForwardTo(peer.port()));
  EXPECT_EQ(peer.request(), "POST /agent/form HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-length: 10000\r\n" +
                                std::string(kForwarderHeaders) + "\r\n" + body);
  ::unlink(spool.c_str());
}

TEST_F(ForwardingTest, AChunkedHeaderIsDroppedAndTheBodyFramedByItsLength) {
  Peer *self = nullptr;
  Peer peer(RecordAndAnswer(self, kOk), 2);
  self = &peer;
  {
    BrowserRequest browser(ws(), "POST /agent/form HTTP/1.0");
    // The body goes out as plain bytes. If this header passed, the receiver would try to read
    // "abcdef" as a chunk size.
    browser.Header("Transfer-Encoding: chunked");
    browser.Header("Content-Length: 6");
    browser.Body("abcdef", 6);
    ASSERT_TRUE(browser.ForwardTo(peer.port()));
  }
  {
    // No length of its own: the forwarder gives the body's.
    BrowserRequest browser(ws(), "M-POST /agent/cim HTTP/1.1");
    browser.Header("TRANSFER-ENCODING: chunked");
    // The fixture sets METHOD_GET for this request, because the line does not begin with "POST ",
    // and still the body must follow.
    browser.Body("abc", 3);
    ASSERT_TRUE(browser.ForwardTo(peer.port()));
  }
  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(peer.request(0),
            "POST /agent/form HTTP/1.0\r\nContent-Length: 6\r\n" + std::string(kForwarderHeaders) + "\r\nabcdef");
  EXPECT_EQ(peer.request(1),
            "M-POST /agent/cim HTTP/1.1\r\nContent-Length: 3\r\n" + std::string(kForwarderHeaders) + "\r\nabc");
}

TEST_F(ForwardingTest, ARemoteTagGetOfAPostPageCarriesNoBody) {
  const std::string spool = dir_ / "cache/post.tmp";
  ASSERT_TRUE(WriteFile(spool, "field=value"));
  Peer *self = nullptr;
  Peer peer(RecordAndAnswer(self, kOk));
  self = &peer;
  BrowserRequest browser(ws(), "POST /page.htm HTTP/1.0");
  browser.Header("Content-length: 11");
  browser.SpoolPath(spool);
  browser.Body("field=value", 11);
  // The line given here replaces the request's own POST line. A GET carries no body, so the
  // spooled bytes and the browser's Content-length must both stay behind.
  ASSERT_TRUE(browser.ForwardTo(peer.port(), "GET /agent/tags.htm?Key=1 HTTP/1.0", RedirectProcess));
  EXPECT_EQ(peer.request(), "GET /agent/tags.htm?Key=1 HTTP/1.0\r\n" + std::string(kForwarderHeaders) + "\r\n");
  ::unlink(spool.c_str());
}

TEST_F(ForwardingTest, TheLastCookieHeaderGoesOnWithAForwardedToken) {
  Peer *self = nullptr;
  Peer peer(RecordAndAnswer(self, kOk));
  self = &peer;
  const std::string older = BrowserToken(0x2A, 0x11111111);
  const std::string newer = BrowserToken(0x2A, 0xABCD0123);
  BrowserRequest browser(ws(), "GET /agent/ HTTP/1.0");
  // Three headers that look alike: this one loses to the later cookie header, "Cookies" is a
  // different name and passes untouched, and the last one is used and keeps its upper-case
  // spelling.
  browser.Header(("Cookie: " + older).c_str());
  browser.Header("Cookies: Tarnex-KOVD=kept");
  browser.Header(("COOKIE: lang=en; " + newer + "; theme=dark").c_str());
  browser.Session(&session_);
  ASSERT_TRUE(browser.ForwardTo(peer.port()));
  const std::string sent = peer.request();
  // The search respects case, so neither "COOKIE: " nor "Cookies: " matches; a hit would be the
  // older header.
  EXPECT_EQ(sent.find("Cookie: "), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nCookies: Tarnex-KOVD=kept\r\n"), std::string::npos) << sent;
  const size_t at = sent.find("\r\nCOOKIE: lang=en; Tarnex-KOVD=");
  ASSERT_NE(at, std::string::npos) << sent;
  const size_t start = at + 2 + strlen("COOKIE: lang=en; ");
  const std::string value = sent.substr(start, sent.find("\r\n", start) - start);
  ASSERT_EQ(value.size(), 116u) << value;  // the cookies behind the token are dropped
  // The first 32 characters and the 32 from offset 36 are taken over from the browser's token. The
  // four digits between them change to 0003, and eight zeros follow the sequence number.
  EXPECT_EQ(value.substr(0, 32), newer.substr(0, 32));
  EXPECT_EQ(value.substr(32, 4), "0003");
  EXPECT_EQ(value.substr(36, 32), newer.substr(36, 32));
  // The older token carries 11111111 here, so this also tells which header was used.
  EXPECT_EQ(value.substr(68, 8), "ABCD0123");
  EXPECT_EQ(value.substr(76, 8), "00000000");
  // D3: the digest of the value with the session user's stored hash in its place.
  std::string signed_text = value.substr(0, 84) + StoredHash("admin");
  char d3[33];
  MD5HexDigest(signed_text.c_str(), d3);
  EXPECT_EQ(value.substr(84), d3);
  EXPECT_NE(sent.find("\r\nTarnex-WBEM-UserName: admin\r\n"), std::string::npos);
}

TEST_F(ForwardingTest, AnUnknownUserSignsWithZeros) {
  Peer *self = nullptr;
  Peer peer(RecordAndAnswer(self, kOk));
  self = &peer;
  // This name has no record in the user table, so there is no stored hash to sign with.
  snprintf(session_.UserName, sizeof session_.UserName, "%s", "nobody");
  const std::string token = BrowserToken(0x2A, 0xABCD0123);
  BrowserRequest browser(ws(), "GET /agent/ HTTP/1.0");
  browser.Header(("Cookie: " + token).c_str());
  browser.Session(&session_);
  ASSERT_TRUE(browser.ForwardTo(peer.port()));
  const std::string sent = peer.request();
  const size_t at = sent.find("Cookie: ");
  ASSERT_NE(at, std::string::npos);
  const std::string value = sent.substr(at + 8, 116);
  char d3[33];
  // Thirty-two zeros stand where the stored hash would be, so the digest is still made and the
  // cookie keeps its full length.
  MD5HexDigest((value.substr(0, 84) + std::string(32, '0')).c_str(), d3);
  EXPECT_EQ(value.substr(84), d3);
}

struct RelayCase {
  const char *header;    // as the agent sent it
  const char *relayed;   // as the browser gets it
};

TEST_F(ForwardingTest, RelayedCookiesFollowTheTable) {
  // The first two rows change: the header is spelled Set-Cookie, the token comes first, and
  // expires follows its value directly. Everything from expires on gives way to "secure;path=/".
  // The third row has path before expires and passes as it is, as do a lower-case header name,
  // another cookie, and a token that is not in first place. The last row gains the blank after its
  // colon.
  const RelayCase cases[] = {
      {"Set-Cookie: Tarnex-KOVD=abc; expires=Thu, 01 Jan 2037 00:00:00 GMT; path=/x",
       "Set-Cookie: Tarnex-KOVD=abc; secure;path=/"},
      {"Set-Cookie: Tarnex-KOVD=abc; expires=Thu, 01 Jan 2037 00:00:00 GMT",
       "Set-Cookie: Tarnex-KOVD=abc; secure;path=/"},
      {"Set-Cookie: Tarnex-KOVD=abc; path=/; expires=Thu, 01 Jan 2037 00:00:00 GMT",
       "Set-Cookie: Tarnex-KOVD=abc; path=/; expires=Thu, 01 Jan 2037 00:00:00 GMT"},
      {"set-cookie: Tarnex-KOVD=abc; expires=x; path=/", "set-cookie: Tarnex-KOVD=abc; expires=x; path=/"},
      {"Set-Cookie: other=1; expires=x; path=/", "Set-Cookie: other=1; expires=x; path=/"},
      {"Set-Cookie: expires=1; Tarnex-KOVD=abc; path=/", "Set-Cookie: expires=1; Tarnex-KOVD=abc; path=/"},
      {"Set-Cookie: Tarnex-KOVD=abc; secure; path=/", "Set-Cookie: Tarnex-KOVD=abc; secure; path=/"},
      {"X-Other:no blank", "X-Other: no blank"},
  };
  ws()->Flags |= OPTION_IP_SECURITY_OFF;
  for (const RelayCase &c : cases) {
    Peer *self = nullptr;
    const std::string answer = std::string("HTTP/1.0 200 OK\r\n") + c.header + "\r\nContent-length: 2\r\n\r\nok";
    Peer peer(RecordAndAnswer(self, answer));
    self = &peer;
    BrowserRequest browser(ws(), "GET /agent/ HTTP/1.0");
    // The request has a cookie of its own in each case, so the expected text also shows that it is
    // not put in place of the agent's while this option is set.
    browser.get()->SetCookie = browser.Copy("Tarnex-KOVD=own; secure; path=/");
    ASSERT_TRUE(browser.ForwardTo(peer.port()));
    EXPECT_EQ(browser.written(), std::string("HTTP/1.0 200 OK\r\n") + c.relayed + "\r\nContent-length: 2\r\n\r\nok")
        << c.header;
  }
}

TEST_F(ForwardingTest, WithIpSecurityTheBrowserGetsTheForwardingRequestsOwnCookie) {
  // With the option cleared, the agent's token cookie is replaced by the request's own. A
  // different cookie and the lower-case spelling still pass as sent.
  ws()->Flags &= ~OPTION_IP_SECURITY_OFF;
  Peer *self = nullptr;
  Peer peer(RecordAndAnswer(self, "HTTP/1.0 200 OK\r\nSet-Cookie: Tarnex-KOVD=agent; secure; path=/\r\n"
                                  "Set-Cookie: other=1\r\nset-cookie: Tarnex-KOVD=x\r\n\r\n"));
  self = &peer;
  BrowserRequest browser(ws(), "GET /agent/ HTTP/1.0");
  browser.get()->SetCookie = browser.Copy("Tarnex-KOVD=own; secure; path=/");
  ASSERT_TRUE(browser.ForwardTo(peer.port()));
  EXPECT_EQ(browser.written(), "HTTP/1.0 200 OK\r\nSet-Cookie: Tarnex-KOVD=own; secure; path=/\r\n"
                               "Set-Cookie: other=1\r\nset-cookie: Tarnex-KOVD=x\r\n\r\n");
}

TEST_F(ForwardingTest, TheBodyIsRelayedWholeAndAnAnswerWithoutStatusLineNotAtAll) {
  std::string body;
  // 3 * 4096 + 17 bytes cross several 4096-byte blocks and end in a short one. Every 251st byte is
  // zero, so a relay that treated the body as text would cut it off.
  for (int i = 0; i < 3 * 4096 + 17; ++i) body += static_cast<char>(i % 251);
  {
    Peer *self = nullptr;
    // No length: the body runs to the close.
    Peer peer(RecordAndAnswer(self, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body));
    self = &peer;
    BrowserRequest browser(ws(), "GET /agent/big HTTP/1.0");
    ASSERT_TRUE(browser.ForwardTo(peer.port()));
    EXPECT_EQ(browser.written(), "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body);
  }
  {
    Peer *self = nullptr;
    // The peer closes without sending a byte. ForwardTo still returns true, since it reports the
    // connection and not the answer.
    Peer peer(RecordAndAnswer(self, ""));
    self = &peer;
    BrowserRequest browser(ws(), "GET /agent/none HTTP/1.0");
    ASSERT_TRUE(browser.ForwardTo(peer.port()));
    EXPECT_EQ(browser.written(), "");
  }
}

TEST_F(ForwardingTest, AnOptionsRequestIsAnsweredByTheRelayAlone) {
  Peer *self = nullptr;
  Peer peer(RecordAndAnswer(self, "HTTP/1.1 200 OK\r\nOpt: \"http://x/\"; ns=01\r\n\r\n"));
  self = &peer;
  BrowserRequest browser(ws(), "OPTIONS /agent/cim HTTP/1.1");
  ASSERT_TRUE(browser.ForwardTo(peer.port()));
  EXPECT_EQ(browser.written(), "HTTP/1.1 200 OK\r\nOpt: \"http://x/\"; ns=01\r\n\r\n");
  // The bit is set when the answer to an OPTIONS request was relayed to the browser. It stays
  // clear for the GET below and for "OPTIONS *".
  EXPECT_EQ(browser.get()->RequestFlags & 0x4, 0x4u);

  // A GET leaves the bit alone.
  Peer *other = nullptr;
  Peer second(RecordAndAnswer(other, kOk));
  other = &second;
  BrowserRequest get(ws(), "GET /agent/ HTTP/1.0");
  ASSERT_TRUE(get.ForwardTo(second.port()));
  EXPECT_EQ(get.get()->RequestFlags & 0x4, 0u);
}

// "OPTIONS *": the answer's namespace headers go into the request's own answer, with a
// namespace number of this instance; nothing is written to the browser.
std::vector<std::string> *g_added = nullptr;
BOOL RecordNamespaceSupport(HCONN, DWORD code, void *buffer, DWORD *, void *dataType) {
  // The namespace number is handed back through the last argument; 7 differs from the peer's 77,
  // so a renumbered header can be told from a copied one.
  if (code == HSE_REQ_GET_NAMESPACE) *static_cast<DWORD *>(dataType) = 7;
  if (code == HSE_REQ_ADD_HTTP_HEADER) g_added->push_back(static_cast<const char *>(buffer));
  return TRUE;
}

TEST_F(ForwardingTest, AnOptionsStarAnswerPassesItsNamespaceHeaders) {
  Peer *self = nullptr;
  Peer peer(RecordAndAnswer(self, "HTTP/1.1 200 OK\r\nOpt: \"http://www.dmtf.org/cim/mapping/http/v1.0\"; ns=77\r\n"
                                  "77-CIMProtocolVersion: 1.0\r\n\r\n"));
  self = &peer;
  std::vector<std::string> added;
  g_added = &added;
  // The whole hook table is saved, because it is shared by the process and later tests rely on it.
  const ServerHooks saved = TnxKovaServerHooks;
  TnxKovaServerHooks.ServerSupportFunction = RecordNamespaceSupport;
  BrowserRequest browser(ws(), "OPTIONS * HTTP/1.1");
  browser.get()->FullUri = browser.Copy("*");
  HttpClient *client = TnxKovaClientConnect(ws(), nullptr, htonl(INADDR_LOOPBACK), peer.port(), 0, 0);
  ASSERT_NE(client, nullptr);
  // ForwardToOwner is called directly, because the fixture's ForwardTo would choose the done
  // callback itself.
  ForwardToOwner(browser.get(), client);
  // The hook goes first and the pointer after it, so the recording function cannot run with a null
  // g_added.
  TnxKovaServerHooks = saved;
  g_added = nullptr;
  EXPECT_EQ(peer.request(), "OPTIONS * HTTP/1.1\r\n" + std::string(kForwarderHeaders) + "\r\n");
  EXPECT_EQ(browser.written(), "");
  EXPECT_EQ(browser.get()->RequestFlags & 0x4, 0u);
  // The number changes in both places: "ns=77" becomes "ns=7", and the prefix "77-" becomes "7-".
  EXPECT_EQ(added, (std::vector<std::string>{"Opt: \"http://www.dmtf.org/cim/mapping/http/v1.0\"; ns=7",
                                             "7-CIMProtocolVersion: 1.0"}));
}

// ---- The built-in procedure's forwarding of another instance's extension ----

struct ProcedureRecord {
  int pages = 0;
  std::string message;
  std::vector<DWORD> codes;
};
// The hooks are plain functions with no argument for the fixture, so they reach its record through
// this pointer. It is set before a test runs and cleared after the hooks are restored.
ProcedureRecord *g_procedure = nullptr;

BOOL RecordPage(EXTENSION_CONTROL_BLOCK *, void *, const char *message) {
  ++g_procedure->pages;
  // A null message is kept as empty text, since a std::string cannot be assigned from a null
  // pointer.
  g_procedure->message = message != nullptr ? message : "";
  return TRUE;
}
BOOL RecordSupport(HCONN, DWORD code, void *, DWORD *, void *) {
  g_procedure->codes.push_back(code);
  return TRUE;
}

class ForwardingRouteTest : public ForwardingTest {
 protected:
  void SetUp() override {
    ForwardingTest::SetUp();
    // Saved after the base SetUp, so TearDown returns to the hooks that were in place at this
    // point.
    saved_ = TnxKovaServerHooks;
    TnxKovaServerHooks.SendResponsePage = RecordPage;
    g_procedure = &record_;
    TnxKovaInitIsapiReference(&agent_);
    snprintf(agent_.Name, sizeof agent_.Name, "%s", "/agent");
    snprintf(agent_.HostInetAddress, sizeof agent_.HostInetAddress, "%s", "127.0.0.1");
  }
  void TearDown() override {
    TnxKovaServerHooks = saved_;
    g_procedure = nullptr;
    ForwardingTest::TearDown();
  }
  // Runs the procedure for browser's request as the dispatcher does for the record.
  DWORD Call(BrowserRequest &browser, int port, const char *path, const char *query = "") {
    // The port decides whose extension this is: the working set's own port means a local one, and
    // another port means it is forwarded there.
    snprintf(agent_.HostInetPort, sizeof agent_.HostInetPort, "%d", port);
    HttpRequest *request = browser.get();
    // Points at a fixture member for the length of the call and is cleared afterwards, so the
    // request does not keep it.
    request->Extension = &agent_;
    EXTENSION_CONTROL_BLOCK *ecb = request->ControlBlock;
    snprintf(path_, sizeof path_, "%s", path);
    snprintf(query_, sizeof query_, "%s", query);
    snprintf(translated_, sizeof translated_, "%s", "/base/agent/page.htm");
    // The control block stores these pointers and not the text, so the buffers are fixture members
    // that outlive the call.
    ecb->lpszPathInfo = path_;
    ecb->lpszPathTranslated = translated_;
    ecb->lpszQueryString = query_;
    ecb->lpszMethod = method_;
    ecb->ServerSupportFunction = RecordSupport;
    const DWORD result = TnxKovaGenericProxyServer(ecb);
    request->Extension = nullptr;
    return result;
  }

  // A tag route that names the extension "/Remote" of another instance: first is relayed
  // to its owner, then, with the owner gone, second writes nothing.
  void ExpectTagRouteForwarded(const std::string &first, const std::string &second, const char *query) {
    Peer *self = nullptr;
    // Room for two connections although one is expected, so a second request that still reached
    // this peer would be recorded and fail the count below.
    Peer peer(RecordAndAnswer(self, kOk), 2);
    self = &peer;
    KOVAIsapiReference remote;
    TnxKovaInitIsapiReference(&remote);
    snprintf(remote.Name, sizeof remote.Name, "%s", "/Remote");
    snprintf(remote.HostInetPort, sizeof remote.HostInetPort, "%d", peer.port());
    // The list points at a local variable, so it has to be emptied again before this function
    // returns.
    ws()->Extensions = &remote;
    const std::string first_line = "GET " + first + "?" + query + " HTTP/1.0";
    {
      BrowserRequest browser(ws(), first_line.c_str());
      // The called extension has this instance's own port, so forwarding can come only from the
      // name in the path, looked up in the extension list.
      EXPECT_EQ(Call(browser, WorkingSetPort(ws()), first.c_str(), query), DWORD(HSE_STATUS_SUCCESS));
      EXPECT_EQ(browser.written(), kOk);
      EXPECT_TRUE(record_.codes.empty());
    }
    {
      // The owner has gone: nothing is written for a tag route.
      snprintf(remote.HostInetPort, sizeof remote.HostInetPort, "%d", ClosedLoopbackPort());
      const std::string second_line = "GET " + second + "?" + query + " HTTP/1.0";
      BrowserRequest browser(ws(), second_line.c_str());
      Call(browser, WorkingSetPort(ws()), second.c_str(), query);
      EXPECT_EQ(browser.written(), "");
      // A tag route gives no "not responding" page when its owner is gone, unlike the page request
      // tested further down.
      EXPECT_EQ(record_.pages, 0);
      EXPECT_TRUE(record_.codes.empty());
    }
    ws()->Extensions = nullptr;
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.request(), first_line + "\r\n" + std::string(kForwarderHeaders) + "\r\n");
  }

  ServerHooks saved_;
  ProcedureRecord record_;
  KOVAIsapiReference agent_;
  char path_[260] = {};
  char translated_[260] = {};
  char query_[64] = {};
  char method_[8] = "GET";
};

TEST_F(ForwardingRouteTest, AnotherInstancesExtensionIsForwardedAndRelayed) {
  Peer *self = nullptr;
  Peer peer(RecordAndAnswer(self, kOk));
  self = &peer;
  BrowserRequest browser(ws(), "GET /agent/page.htm HTTP/1.0");
  // The peer's port is not the working set's, so the procedure treats the extension as another
  // instance's.
  EXPECT_EQ(Call(browser, peer.port(), "/agent/page.htm"), DWORD(HSE_STATUS_SUCCESS));
  EXPECT_EQ(peer.request(), "GET /agent/page.htm HTTP/1.0\r\n" + std::string(kForwarderHeaders) + "\r\n");
  EXPECT_EQ(browser.written(), kOk);
  // Relayed, so no page of its own and no mapped file.
  EXPECT_EQ(record_.pages, 0);
  EXPECT_TRUE(record_.codes.empty());
}

TEST_F(ForwardingRouteTest, AnOwnerThatDoesNotAnswerGetsTheNotRespondingPage) {
  BrowserRequest browser(ws(), "GET /agent/<b>.htm HTTP/1.0");
  EXPECT_EQ(Call(browser, ClosedLoopbackPort(), "/agent/<b>.htm"), DWORD(HSE_STATUS_SUCCESS));
  // The procedure itself reports success, because it has answered the browser; the failure is in
  // the status code.
  EXPECT_EQ(browser.get()->ControlBlock->dwHttpStatusCode, 503u);
  EXPECT_EQ(record_.pages, 1);
  // The path comes from the browser and goes into HTML, so its angle brackets must arrive escaped:
  // "<b>" becomes "&lt;b&gt;".
  EXPECT_EQ(record_.message,
            "<B>/agent/&lt;b&gt;.htm</B> <!=NotResponding>is not responding.<!/NotResponding> "
            "<!=TryAgain>Try again later.<!/TryAgain>");
  EXPECT_TRUE(record_.codes.empty());
  EXPECT_EQ(browser.written(), "");
}

TEST_F(ForwardingRouteTest, AnOwnExtensionIsSentFromItsMappedPath) {
  BrowserRequest browser(ws(), "GET /agent/page.htm HTTP/1.0");
  EXPECT_EQ(Call(browser, WorkingSetPort(ws()), "/agent/page.htm"), DWORD(HSE_STATUS_SUCCESS));
  EXPECT_EQ(record_.pages, 0);
  // With the instance's own port nothing is forwarded, and the one support request is the one that
  // sends the mapped file.
  EXPECT_EQ(record_.codes, std::vector<DWORD>{HSE_REQ_SEND_GENERIC_FORM});
}

TEST_F(ForwardingRouteTest, ATranslationOfAnotherInstancesExtensionIsForwarded) {
  ExpectTagRouteForwarded("/Proxy/TranslateTag/Remote", "/Proxy/TranslateTag/Remote", "Key=Default");
}

TEST_F(ForwardingRouteTest, ALookUpInAnotherInstancesTagTableIsForwarded) {
  // The first path spells the name "remote" while the extension is "/Remote", so this also shows
  // that the lookup ignores case.
  ExpectTagRouteForwarded("/Proxy/LookupTag/remote", "/Proxy/LookupTag/Remote", "Tag=a");
}

}  // namespace
}  // namespace kovatest
