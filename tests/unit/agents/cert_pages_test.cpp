// The certificate pages through control blocks: the administrator rule, the posted
// certificate, the same-origin refusals, viewing and removing, and the host check of
// the port-280 fetch.
#include <string>
#include <utility>
#include <vector>

#include "../security/trust_fixture.h"
#include "agents/cert_pages.h"
#include "security/user_options.h"
#include "server/header_table.h"
#include "server/server_hooks.h"
#include "services/client_settings.h"

namespace {

using kovatest::CertificatePemFor;
using kovatest::FileExists;
using kovatest::ReadFile;

// Calls the certificate page handlers directly with hand-made control blocks and checks page text,
// status and trust list. BrowserEncoded makes the form body, Call runs one handler as a member of
// a given group, and CapturePage, installed as the server's page hook, copies the page into the
// string g_page points to. Post and Form are Call with administrator rights for the two handlers.
// The hooks, trust mode and event log path are process-wide, so TearDown puts them back for the
// next test.
std::string *g_page = nullptr;
// Copies the text, as the message need not outlive the call. Outside Call g_page is null and the
// page is dropped; a second page in one call would replace the first.
BOOL CapturePage(EXTENSION_CONTROL_BLOCK *, void *, const char *message) {
  if (g_page != nullptr) *g_page = message;
  return TRUE;
}

// The text as a browser posts it from the textarea named AddZRCert.
std::string BrowserEncoded(const std::string &pem) {
  std::string out = "AddZRCert=";
  for (char c : pem) {
    if (c == '/') out += "%2F";
    else if (c == '+') out += "%2B";
    else if (c == '=') out += "%3D";
    else if (c == '\n') out += "%0D%0A";
    else if (c == ' ') out += '+';
    else out += c;
  }
  // A second field follows, so the decoder has to stop at the '&'.
  return out + "&submit=Add+Cert";
}

// Status is what the handler left in the control block for the HTTP answer; result is the
// handler's own return value.
struct Page {
  std::string text;
  DWORD status = 0;
  DWORD result = 0;
};

class CertPages : public kovatest::TrustTest {
 protected:
  void SetUp() override {
    TrustTest::SetUp();
    // Set after the base class's SetUp, so that nothing there can replace the hook.
    TnxKovaServerHooks.SendResponsePage = CapturePage;
    DebugSetEventLogPath(events_.c_str());
  }
  void TearDown() override {
    DebugSetEventLogPath(nullptr);
    TnxKovaServerHooks = kDefaultServerHooks;
    TnxKovaTrustMode = TRUST_BY_CERT;
    // Runs while the working set still exists, before the base class tears down.
    FreeClientSslContext(ws);
    TrustTest::TearDown();
  }

  // The body serves as posted data or as the query string, depending on post. A total of 0
  // declares the true body size; another value imitates a body that has not fully arrived.
  Page Call(const char *group, const std::string &body, const std::vector<std::pair<std::string, std::string>> &headers,
            bool post, DWORD total = 0) {
    kovatest::TestRequest request(ws, "someone", group);
    HttpRequest *r = request.get();
    for (const auto &[name, value] : headers)
      AddHeaderEntry(&ws->MemoryRoot, &r->MemoryGroup, &r->Headers, name.c_str(), value.c_str(), HEADER_APPEND);
    // The control block wants a writable pointer, so it gets a copy that lives until the handler
    // returns.
    std::string data = body;
    char method[] = "POST";
    EXTENSION_CONTROL_BLOCK ecb{};
    ecb.ConnID = r;
    ecb.lpszMethod = method;
    ecb.lpbData = reinterpret_cast<unsigned char *>(data.data());
    ecb.cbAvailable = static_cast<DWORD>(data.size());
    ecb.cbTotalBytes = total != 0 ? total : ecb.cbAvailable;
    Page page;
    g_page = &page.text;
    page.result = post ? AddZRCertPost(&ecb) : ProcessZRCertForm(&ecb, body.c_str());
    // The page is a local, so the pointer must not remain set after the call.
    g_page = nullptr;
    page.status = ecb.dwHttpStatusCode;
    return page;
  }
  Page Post(const std::string &body, const std::vector<std::pair<std::string, std::string>> &headers = {}) {
    return Call("administrator", body, headers, true);
  }
  Page Form(const std::string &query, const std::vector<std::pair<std::string, std::string>> &headers = {}) {
    return Call("administrator", query, headers, false);
  }
  std::string Events() { return ReadFile(events_); }

  // Initialised from dir_, which exists by then because base class members are built first.
  std::string events_ = dir_ / "events.log";
};

TEST_F(CertPages, OnlyAnAdministratorUsesThem) {
  Page post = Call("operator", BrowserEncoded(CertificatePemFor("zr1")), {}, true);
  EXPECT_EQ(post.status, 403u);
  EXPECT_NE(post.text.find("ACCESS DENIED - Administrator login required."), std::string::npos);
  // The form handler signals the refusal through its return value, so that is checked instead of
  // the status.
  EXPECT_EQ(Call("operator", "ViewCertFile=x", {}, false).result, DWORD{HSE_STATUS_AUTHORIZATION});
  EXPECT_TRUE(TrustListRows(ws).empty());
}

TEST_F(CertPages, APostedCertificateRoundTripsAndIsTrusted) {
  const std::string pem = CertificatePemFor("zr1");
  Page added = Post(BrowserEncoded(pem));
  EXPECT_EQ(added.status, 200u);
  EXPECT_NE(added.text.find("The certificate has been successfully added"), std::string::npos) << added.text;
  EXPECT_EQ(added.text.find("Warning:"), std::string::npos);
  ASSERT_EQ(TrustListRows(ws).size(), 1u);
  // The file is named after the common name and matches the original byte for byte: the CR LF
  // pairs from the form were turned back into LF.
  EXPECT_EQ(ReadFile(certs + "/zr1.pem"), pem);
  EXPECT_NE(Events().find("Certificate successfully added to the Trusted Certificates List.\n"), std::string::npos);

  // Under trust by name the certificate is still added, but the page warns that the mode does not
  // use it.
  TnxKovaTrustMode = TRUST_BY_NAME;
  Page warned = Post(BrowserEncoded(CertificatePemFor("zr2")));
  EXPECT_NE(warned.text.find("Trust mode needs to be changed to <i>Trust By Certificate</i>."), std::string::npos);
  // "ZR1" collides with "zr1", as the comparison ignores case.
  EXPECT_NE(Post(BrowserEncoded(CertificatePemFor("ZR1"))).text.find("Certificate already exists."), std::string::npos);
  EXPECT_NE(Post(BrowserEncoded(CertificatePemFor("old", -86400, -60))).text.find("Certificate has expired."),
            std::string::npos);
  Page invalid = Post("AddZRCert=garbage");
  EXPECT_EQ(invalid.status, 500u);
  EXPECT_NE(invalid.text.find("Invalid certificate data."), std::string::npos);
  EXPECT_EQ(Post("other=1").status, 500u);
  // Declares 100000 bytes while fewer are available, which must be refused as incomplete although
  // the certificate itself is good.
  Page cut = Call("administrator", BrowserEncoded(pem), {}, true, 100000);
  EXPECT_EQ(cut.status, 500u);
  EXPECT_NE(cut.text.find("Certificate size error."), std::string::npos);
  // Just zr1 and zr2 are listed; the duplicate, expired, garbage, missing and cut posts added
  // nothing.
  EXPECT_EQ(TrustListRows(ws).size(), 2u);
}

TEST_F(CertPages, CrossSiteChangesOfTrustAreRefused) {
  // Host and Origin share port 2381 and differ in the name, so the name alone must cause the
  // refusal.
  const std::vector<std::pair<std::string, std::string>> foreign = {{"Host", "server:2381"},
                                                                    {"Origin", "https://evil:2381"}};
  EXPECT_EQ(Post(BrowserEncoded(CertificatePemFor("zr1")), foreign).status, 403u);
  EXPECT_TRUE(TrustListRows(ws).empty());
  // The same post without these headers succeeds, which shows that the refusal came from them and
  // that a missing Origin is accepted.
  ASSERT_EQ(Post(BrowserEncoded(CertificatePemFor("zr1"))).status, 200u);
  const std::string path = certs + "/zr1.pem";
  Page removal = Form("RemoveCertFile=" + path, foreign);
  // A refused removal answers 500, unlike the 403 of a refused post; file and list entry must both
  // survive.
  EXPECT_EQ(removal.status, 500u);
  EXPECT_TRUE(FileExists(path));
  EXPECT_EQ(TrustListRows(ws).size(), 1u);
  Page removed = Form("RemoveCertFile=" + path);
  EXPECT_EQ(removed.status, 200u);
  EXPECT_NE(removed.text.find(" has been removed from the Trusted Certificates List."), std::string::npos);
  EXPECT_FALSE(FileExists(path));
  EXPECT_TRUE(TrustListRows(ws).empty());
}

TEST_F(CertPages, ViewShowsAListedCertificateWithItsFingerprintsOnly) {
  ASSERT_EQ(Post(BrowserEncoded(CertificatePemFor("zr1"))).status, 200u);
  const std::string path = certs + "/zr1.pem";
  Page view = Form("ViewCertFile=" + path);
  EXPECT_EQ(view.text.compare(0, 5, "<pre>"), 0) << view.text;
  EXPECT_NE(view.text.find("CN=zr1"), std::string::npos);
  EXPECT_NE(view.text.find("SHA-256 Fingerprint="), std::string::npos);
  EXPECT_NE(view.text.find("SHA1 Fingerprint="), std::string::npos);
  // This path is not in the trust list, so its contents are not shown.
  EXPECT_NE(Form("ViewCertFile=" + dir_ / "other.pem").text.find("Error reading certificate."), std::string::npos);
  Page two = Form("ViewCertFile=" + path + "&RemoveCertFile=" + path);
  EXPECT_EQ(two.text.compare(0, 5, "<pre>"), 0) << "the first pair only";
  // The entry is still listed, so the removal in the second pair did not run.
  EXPECT_EQ(TrustListRows(ws).size(), 1u);
}

TEST_F(CertPages, ABadHostIsNeverFetched) {
  // An empty name, a slash, a blank, a port and 256 characters: each must fail with the same page.
  for (const std::string &host : std::vector<std::string>{"", "evil/x", "a b", "host:99", std::string(256, 'a')}) {
    Page page = Form("GetZRCert=" + host);
    EXPECT_EQ(page.status, 500u) << host;
    EXPECT_NE(page.text.find("Unable to retrieve the public certificate requested."), std::string::npos);
  }
  EXPECT_NE(Events().find("Failed retrieving ZR certificate.\n"), std::string::npos);
}

TEST_F(CertPages, BodyDecodingAndPrinting) {
  std::string pem;
  // The field is found behind another one and ends at the next '&'. The decoder keeps CR LF as
  // posted.
  ASSERT_TRUE(DecodeZRCertBody("x=1&AddZRCert=a+b%2Fc%2Bd%3De%0D%0Af&g=h", &pem));
  EXPECT_EQ(pem, "a b/c+d=e\r\nf");
  // Starts with the field's name but has no '=' after it, so it is not that field.
  EXPECT_FALSE(DecodeZRCertBody("AddZRCertificate", &pem));
  std::string printed;
  // Text that is no certificate gives false, so raw markup is not printed into a page.
  EXPECT_FALSE(PrintCertificate("</textarea><!#x>", &printed));
}

}  // namespace
