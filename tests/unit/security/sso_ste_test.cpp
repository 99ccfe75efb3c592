// Signed single-login and task requests: a table of requests against one signed with a
// test key at a fixed time, the trust modes, replays, the rewrite and the session.
#include <arpa/inet.h>
#include <netdb.h>

#include <map>

#include "check_fixture.h"
#include "request_harness.h"
#include "security/replay_cache.h"
#include "security/sso_ste.h"
#include "security/trust_options.h"
#include "security/user_options.h"
#include "server/header_table.h"
#include "server/request_reader.h"
#include "server/server_hooks.h"
#include "trust_fixture.h"

namespace {

using kovatest::CertificatePemFor;
using kovatest::HashOf;
using kovatest::kTrustNow;
using kovatest::MakeRecord;
using kovatest::ReadFile;
using kovatest::TrustKey;

// Writes two lower-case digits per byte, high half first: 0xAB becomes "ab". A signature of n
// bytes therefore gives a TKN of 2n digits.
std::string Hex(const unsigned char *data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

// Signs with SHA-1 and returns the signature as hex. The first EVP_DigestSign call, with no
// buffer, yields the size to allocate; the second writes the signature and sets length to the
// bytes really used.
std::string Sign(const std::string &text, EVP_PKEY *key) {
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(context, nullptr, EVP_sha1(), nullptr, key);
  EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char *>(text.data()), text.size());
  std::vector<unsigned char> signature(length);
  EVP_DigestSign(context, signature.data(), &length, reinterpret_cast<const unsigned char *>(text.data()), text.size());
  EVP_MD_CTX_free(context);
  return Hex(signature.data(), length);
}

// The parameters of one request; the TKN is made from them unless given.
struct Signed {
  // Thirty seconds before the fixed test time, which is accepted. The table below shows 600
  // seconds old and 60 seconds ahead being refused.
  std::string key = std::to_string(kTrustNow - 30);
  std::string zr = "zr1";
  std::string un = "mgmtadmin";
  std::string ua = "4";
  std::string url = "https://kovaserver:2381/page.htm?a=1&b=2";
  // Once set, this text is sent as it stands, and later changes to the other fields no longer
  // alter the signature.
  std::string tkn;  // made when empty
  EVP_PKEY *signer = nullptr;
  // Sets both the sequence and the presence of the parameters in the query. A name left out is not
  // sent, but its value still goes into the signed text.
  std::vector<std::string> order = {"TKN", "KEY", "ZR", "UN", "UA"};
  bool withUrl = true;

  // The signed text is always KEY:ZR:UN:UA:url in this sequence, whatever the order in the query.
  // That is why a reordered request still verifies. The url is signed even when withUrl keeps it
  // out of the query.
  std::string Token() const {
    if (!tkn.empty()) return tkn;
    return Sign(key + ":" + zr + ":" + un + ":" + ua + ":" + url, signer != nullptr ? signer : TrustKey());
  }
  // The url goes last and unescaped. Its own "&b=2" would otherwise look like a further parameter,
  // so nothing may be appended after it. A name in order that is missing from the map makes at()
  // throw.
  std::string Query() const {
    const std::map<std::string, std::string> values = {{"TKN", Token()}, {"KEY", key}, {"ZR", zr}, {"UN", un}, {"UA", ua}};
    std::string text;
    for (const std::string &name : order) text += (text.empty() ? "" : "&") + name + "=" + values.at(name);
    if (withUrl) text += "&url=" + url;
    return text;
  }
};

class SsoSte : public kovatest::TrustTest {
 protected:
  void SetUp() override {
    TrustTest::SetUp();
    // The clock is fixed, so default requests in different tests carry identical fields. Without
    // the reset, one test's accepted request would count as a replay in the next.
    ReplayCacheReset();
    DebugSetEventLogPath(events_.c_str());
    snprintf(ws->HostName, sizeof ws->HostName, "kovaserver");
    address_ = inet_addr("10.1.2.3");
    addresses_[0] = reinterpret_cast<char *>(&address_);
    host_.h_length = 4;
    host_.h_addrtype = AF_INET;
    host_.h_addr_list = addresses_;
    ws->HostEntity = &host_;
    // Records exist for administrator and operator and for no other user. The level tests rely on
    // this: a level whose user has no record becomes anonymous.
    ASSERT_TRUE(kovatest::WriteFile(dir_ / "TNXKOVD.ACL",
                                    kovatest::AclBytes({MakeRecord("administrator", "administrator", HashOf("administrator", "a").c_str()),
                                                        MakeRecord("operator", "operator", HashOf("operator", "o").c_str())}),
                                    0600));
    TnxKovaReadACL(ws);
    // zr1 is the default ZR of Signed, so an unchanged request finds its certificate in every
    // test.
    ASSERT_EQ(AddPem(CertificatePemFor("zr1")), TRUST_ADD_ADDED);
    TnxKovaTrustMode = TRUST_BY_CERT;
  }
  void TearDown() override {
    // The trust mode and the unverified switch are globals that outlive the fixture, so both go
    // back to their starting values here.
    TnxKovaTrustMode = TRUST_BY_CERT;
    TnxKovaTrustUnverifiedRequests = false;
    DebugSetEventLogPath(nullptr);
    // The entry points at members of this fixture and must not stay in the working set once they
    // are destroyed.
    ws->HostEntity = nullptr;
    InstallUserTable(ws, nullptr);
    TrustTest::TearDown();
  }

  HttpRequest *NewRequest(const std::string &query, int method = METHOD_GET, const char *url = "/PROXY/STE") {
    HttpRequest *r = kovatest::NewBareRequest(ws, -1, "192.168.7.8", "test");
    r->ServerVariables = NewServerVariableTable(r);
    r->Method = method;
    r->MajorVersion = 1;
    r->MinorVersion = 1;
    r->FullUri = DuplicatePoolString(url, &ws->MemoryRoot, &r->MemoryGroup, "test", __LINE__);
    r->Request = DuplicatePoolString(query.c_str(), &ws->MemoryRoot, &r->MemoryGroup, "test", __LINE__);
    requests_.push_back(r);
    return r;
  }
  // Makes a new request for each call. When the same Signed is refused the second time, the cause
  // lies in state kept outside the request.
  bool Validate(const Signed &s) { return ValidateSsoSteRequest(NewRequest(s.Query())); }
  std::string Events() { return ReadFile(events_); }
  // Frees the pools of all requests made so far. TearDown does not do this, so each test calls it
  // at its end; clearing the list keeps a second call from freeing a pool twice.
  void Release() {
    for (HttpRequest *r : requests_) TnxKovaClearPool(ws->MemoryRoot, r->MemoryGroup, "test", __LINE__);
    requests_.clear();
  }

  std::string events_ = dir_ / "events.log";
  uint32_t address_ = 0;
  char *addresses_[2] = {nullptr, nullptr};
  hostent host_{};
  std::vector<HttpRequest *> requests_;
};

TEST_F(SsoSte, EachRequestIsJudgedWithItsReason) {
  struct Case {
    const char *what;
    Signed s;
    const char *reason;  // NULL: valid
  };
  std::vector<Case> cases;
  // Each case starts from a valid default and changes one thing, so a refusal can be traced to
  // that change.
  auto add = [&](const char *what, auto change, const char *reason) {
    Signed s;
    change(s);
    cases.push_back({what, s, reason});
  };
  add("valid", [](Signed &) {}, nullptr);
  add("reordered", [](Signed &s) { s.order = {"UA", "ZR", "KEY", "UN", "TKN"}; }, nullptr);
  add("UN missing", [](Signed &s) { s.order = {"TKN", "KEY", "ZR", "UA"}; }, "Invalid parameters.");
  add("no url", [](Signed &s) { s.withUrl = false; }, "Missing URL parameter.");
  // The expected text stops at the bracket because what follows it depends on the case.
  add("KEY 600 s old", [](Signed &s) { s.key = std::to_string(kTrustNow - 600); }, "Failed KEY validation (");
  add("KEY in the future", [](Signed &s) { s.key = std::to_string(kTrustNow + 60); }, "Failed KEY validation (");
  add("UA 0", [](Signed &s) { s.ua = "0"; }, "Invalid User Access level (0).");
  add("UA 5", [](Signed &s) { s.ua = "5"; }, "Invalid User Access level (5).");
  // The level is read as a number, so "04" lies in the accepted range while 0 and 5 fall outside
  // it.
  add("UA 04", [](Signed &s) { s.ua = "04"; }, nullptr);
  add("the server's address", [](Signed &s) { s.url = "http://10.1.2.3/x.htm"; }, nullptr);
  // The host is compared without regard to case, and a domain or port may follow the server's
  // name.
  add("a name with its domain", [](Signed &s) { s.url = "https://KOVASERVER.example.com:2381/"; }, nullptr);
  add("another host", [](Signed &s) { s.url = "https://other/x.htm"; }, "Failed system name validation.");
  add("a longer name", [](Signed &s) { s.url = "https://kovaserver10/x.htm"; }, "Failed system name validation.");
  add("an address with more digits", [](Signed &s) { s.url = "https://10.1.2.34/x.htm"; },
      "Failed system name validation.");
  add("no //", [](Signed &s) { s.url = "kovaserver/x.htm"; }, "Failed system name validation.");
  add("a flipped signature byte", [](Signed &s) {
        // The real token is made first and then altered. Swapping one digit for another keeps the
        // length and the hex form valid, so it is the signature check itself that has to refuse
        // it.
        s.tkn = s.Token();
        s.tkn[10] = s.tkn[10] == '0' ? '1' : '0';
      },
      "Failed signature validation.");
  // Dropping the first digit leaves an odd count, which cannot be split into whole bytes.
  add("an odd-length TKN", [](Signed &s) { s.tkn = s.Token().substr(1); }, "Failed signature validation.");
  add("a bad digit", [](Signed &s) { s.tkn = "zz" + s.Token().substr(2); }, "Failed signature validation.");
  // One digit more than the 1024 of a 4096-bit signature. It is refused as a bad parameter, before
  // any signature check.
  add("1025 digits", [](Signed &s) { s.tkn = std::string(1025, 'a'); }, "Invalid parameters.");
  add("ZR not trusted", [](Signed &s) { s.zr = "zr9"; }, "Failed opening certificate file.");
  add("another key", [](Signed &s) { s.signer = kovatest::TrustKey4096(); }, "Failed signature validation.");
  for (const Case &c : cases) {
    // Several cases, such as "valid" and "reordered", sign the same five fields. Without the reset
    // the second would be refused as already used.
    ReplayCacheReset();
    EXPECT_EQ(Validate(c.s), c.reason == nullptr) << c.what;
    if (c.reason != nullptr) {
      // A refusal is logged as a heading with the client's address, a line break and then the
      // reason, so the search covers both parts together.
      EXPECT_NE(Events().find(std::string("Invalid Secure Task Execution or Single Login request from 192.168.7.8 \n") +
                              c.reason),
                std::string::npos)
          << c.what << "\n"
          << Events();
    }
  }
  Release();
}

TEST_F(SsoSte, WithoutKeyExpirationAnOldKeyPasses) {
  ws->Flags |= OPTION_KEY_EXPIRATION_OFF;
  Signed s;
  s.key = std::to_string(kTrustNow - 600);
  EXPECT_TRUE(Validate(s));
  ws->Flags &= ~OPTION_KEY_EXPIRATION_OFF;
  Release();
}

TEST_F(SsoSte, CertificatesOfEveryKindOfValidity) {
  // The two numbers bound the validity in seconds around the test's present: this one ended a
  // minute ago, and the next begins in a minute.
  ASSERT_EQ(AddPem(CertificatePemFor("zrold", -86400, -60), false), TRUST_ADD_ADDED);
  ASSERT_EQ(AddPem(CertificatePemFor("zryoung", 60, 86400), false), TRUST_ADD_ADDED);
  ASSERT_EQ(AddPem(CertificatePemFor("zr4096", -60, 86400, kovatest::TrustKey4096())), TRUST_ADD_ADDED);
  Signed old, young, big;
  old.zr = "zrold";
  young.zr = "zryoung";
  big.zr = "zr4096";
  big.signer = kovatest::TrustKey4096();
  EXPECT_FALSE(Validate(old));
  EXPECT_FALSE(Validate(young));
  // 4096 bits are 512 bytes, hence 1024 digits, the longest TKN that still passes the parameter
  // check.
  ASSERT_EQ(big.Token().size(), 1024u);
  EXPECT_TRUE(Validate(big));
  EXPECT_NE(Events().find("\nExpired certificate. \n"), std::string::npos);
  EXPECT_NE(Events().find("\nFailed Not-Before-Date certificate validation. \n"), std::string::npos);
  Release();
}

TEST_F(SsoSte, TrustByNameAndByAllNeedTheCertificateUnlessUnverifiedIsOn) {
  // Mixes the separators on purpose: a comma with a space, then a semicolon. The entry ZR1 must
  // also match the request's lower-case zr1.
  ASSERT_EQ(TnxKovaConfigureUserOptions(ws, "ZRNameList", "zrx, ZR1;other"), 1);
  TnxKovaTrustMode = TRUST_BY_NAME;
  Signed good;
  EXPECT_TRUE(Validate(good)) << "listed in other case, signed";
  Signed unsignedListed;
  unsignedListed.zr = "zrx";
  // Two digits that cannot be a signature, so this request can pass only where verification is not
  // demanded.
  unsignedListed.tkn = "00";
  EXPECT_FALSE(Validate(unsignedListed)) << "no certificate for zrx";
  TnxKovaTrustUnverifiedRequests = true;
  // The TKN refused a moment ago is accepted now, so a refusal does not use a request up.
  EXPECT_TRUE(Validate(unsignedListed));
  EXPECT_NE(Events().find("Unverified Secure Task Execution or Single Login request accepted from 192.168.7.8 (TrustByName).\n"),
            std::string::npos)
      << Events();
  Signed unlisted;
  unlisted.zr = "nobody";
  unlisted.tkn = "01";
  // Still refused with unverified requests allowed, because in this mode the name has to be on the
  // list first.
  EXPECT_FALSE(Validate(unlisted));
  EXPECT_NE(Events().find("\nFailed server name validation. \n"), std::string::npos);

  TnxKovaTrustMode = TRUST_BY_ALL;
  // Each further attempt gets its own TKN, which keeps the replay check from deciding the result.
  unlisted.tkn = "02";
  EXPECT_TRUE(Validate(unlisted));
  TnxKovaTrustUnverifiedRequests = false;
  unlisted.tkn = "03";
  EXPECT_FALSE(Validate(unlisted)) << "TrustByAll needs the certificate too";
  Signed forged;
  // Well-formed digits that are no signature. zr1 has a certificate, so they are checked against
  // it and fail.
  forged.tkn = std::string(512, 'a');
  EXPECT_FALSE(Validate(forged)) << "a listed certificate is always checked";
  TnxKovaConfigureUserOptions(ws, "ZRNameList", "");
  Release();
}

TEST_F(SsoSte, ASignedRequestServesOnce) {
  Signed s;
  EXPECT_TRUE(Validate(s));
  EXPECT_FALSE(Validate(s));
  EXPECT_NE(Events().find("\nRequest already used. \n"), std::string::npos);
  // A copy of the same request whose TKN is then put in upper case. The digits stand for the same
  // bytes, so the replay check must recognise it.
  Signed upper = s;
  upper.tkn = s.Token();
  for (char &c : upper.tkn) c = static_cast<char>(toupper(c));
  EXPECT_FALSE(Validate(upper)) << "another hex case is the same request";
  Release();
}

TEST_F(SsoSte, AValidTaskRequestIsRewrittenAndGetsItsUserAndCookie) {
  Signed s;
  s.ua = "3";
  HttpRequest *r = NewRequest(s.Query());
  ASSERT_TRUE(ValidateSsoSteRequest(r));
  // Follows validation: the request moves from /PROXY/STE to the path in its url, and the host and
  // query are dropped, leaving "/page.htm". The user and cookie are set afterwards.
  RewriteSteRequest(r);
  GenerateSSOSTEUserToken(r);
  EXPECT_EQ(r->Method, METHOD_GET);
  EXPECT_STREQ(r->FullUri, "/page.htm");
  EXPECT_STREQ(r->SessionUserName, "operator");
  EXPECT_STREQ(r->UserGroup, "operator");
  ASSERT_NE(r->SetCookie, nullptr);
  EXPECT_NE(std::string(r->SetCookie).find("Tarnex-KOVD="), std::string::npos);
  // The new cookie is also placed among the incoming values, as a server variable and as a Cookie
  // header, so that code handling this same request already finds the token.
  EXPECT_EQ(std::string(GetServerVariableValue(r, "HTTP_COOKIE")), r->SetCookie);
  bool header = false;
  for (HeaderEntry *e = r->Headers; e != nullptr; e = e->Next)
    header = header || (strcmp(e->Name, "Cookie") == 0 && strcmp(e->Value, r->SetCookie) == 0);
  EXPECT_TRUE(header);
  EXPECT_STREQ(SteParameter(r, "UA"), "3");

  Signed post;
  // Level 2 is valid, but SetUp wrote no record for it, so the request passes and runs as
  // anonymous. The method stays POST through the rewrite.
  post.ua = "2";
  HttpRequest *p = NewRequest(post.Query(), METHOD_POST);
  ASSERT_TRUE(ValidateSsoSteRequest(p));
  RewriteSteRequest(p);
  GenerateSSOSTEUserToken(p);
  EXPECT_EQ(p->Method, METHOD_POST);
  EXPECT_STREQ(p->SessionUserName, "anonymous") << "a level without a record is anonymous";

  Signed odd;
  odd.ua = "04";
  // The literal is split because a hex escape takes every digit that follows: "\x01b" would be one
  // character.
  odd.un = "a\x01" "b";
  HttpRequest *o = NewRequest(odd.Query());
  ASSERT_TRUE(ValidateSsoSteRequest(o));
  // The level "04" passes validation but leads to the anonymous user. The control character in UN
  // comes back as '?', so the stored name is printable.
  GenerateSSOSTEUserToken(o);
  EXPECT_STREQ(o->SessionUserName, "anonymous");
  EXPECT_STREQ(SteParameter(o, "UN"), "a?b");
  Release();
}

}  // namespace
