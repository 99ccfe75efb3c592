// The provider's certificate paths over a real trust list and its "certs" directory:
// EnumerateInstances numbers only the files it could read and shows each common name,
// ModifyInstance replaces the list with the certificates sent (valid ones only) and
// rebuilds "clientca.pem", a TrustByCert trust mode empties the list, and a large
// certificate travels whole out and back.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../security/trust_fixture.h"
#include "agents/cim_provider.h"
#include "agents/cim_writers.h"
#include "agents/trust_refresh.h"
#include "foundation/xml_dom.h"
#include "pages/form_data.h"
#include "server/pool_strings.h"
#include "services/client_settings.h"

namespace {

using kovatest::CertificatePemFor;
using kovatest::FileExists;
using kovatest::ReadFile;

// What one request left behind: the answer bytes, and every "name=value" text the provider handed
// to the settings hook. Post starts each request with an empty one.
struct Seen {
  std::string body;
  std::vector<std::string> options;
};
// The hooks are lambdas without captures and the callbacks get no pointer of the test's own, so
// they reach the running fixture through this global. It is set in SetUp and null again after
// TearDown.
Seen *seen = nullptr;

// An answer may arrive in several writes, so each is appended. The length comes from *size, not
// from a terminator.
BOOL FakeWrite(HCONN, void *buffer, DWORD *size, DWORD) {
  seen->body.append(static_cast<const char *>(buffer), *size);
  return TRUE;
}
// Accepts the request to send a header and drops the header text, since these tests look at
// bodies. Any other code gets FALSE.
BOOL FakeSupport(HCONN, DWORD code, void *, DWORD *, void *) {
  return code == HSE_REQ_SEND_RESPONSE_HEADER;
}

// One property of the "Trusted Certificates" instance.
struct Shown {
  // displayValue stays empty when the property has no DISPLAYPROPERTYVALUE qualifier; value is
  // still URL-escaped, as it came from the XML.
  std::string name, displayValue, value;
};

// Names starting with a dot are left out, so "." and ".." do not make an empty directory look
// used. A directory that cannot be opened also gives an empty list, and the order is whatever
// readdir returns.
std::vector<std::string> FilesIn(const std::string &directory) {
  std::vector<std::string> names;
  if (DIR *d = opendir(directory.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
  }
  return names;
}

// UnescapeUrlValue decodes in place and returns the new end, so it works on a copy and the result
// is cut at that pointer. A null return becomes an empty string, which then fails the comparison
// with the expected PEM.
std::string Decoded(const std::string &escaped) {
  std::string text = escaped;
  char *end = UnescapeUrlValue(text.data(), "+");
  return end != nullptr ? std::string(text.data(), static_cast<size_t>(end - text.data())) : std::string();
}

// Turns a PEM text into the form in which a peer sends it, using the product's own escaper. That
// allocates from the working set's pool, and group is passed by address so that the group it used
// can be released here.
std::string Escaped(const std::string &pem, WorkingSet *ws) {
  char *escaped = nullptr;
  PoolGroup group = kNewGroup;
  EscapeUrlValue(&escaped, pem.c_str(), &ws->MemoryRoot, &group, "test", __LINE__);
  // The copy has to be taken before the group is cleared, because escaped points to pool memory.
  std::string out = escaped != nullptr ? escaped : "";
  if (group != kNewGroup) TnxKovaClearPool(ws->MemoryRoot, group, "test", __LINE__);
  return out;
}

std::string ModifyRequest(const std::string &properties) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE "
         "ID=\"3\" "
         "PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL NAME=\"ModifyInstance\"><IPARAMVALUE "
         "NAME=\"ModifiedInstance\"><INSTANCE CLASSNAME=\"Tnx_Proxy\">" +
         properties + "</INSTANCE></IPARAMVALUE></IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>";
}

// The value is XML-escaped here, on top of the URL escaping that Escaped may already have applied.
// The name goes in as it is, so it must not hold markup characters.
std::string Prop(const std::string &name, const std::string &value) {
  return "<PROPERTY NAME=\"" + name + "\" TYPE=\"string\"><VALUE>" + EscapeCimText(value) +
         "</VALUE></PROPERTY>";
}

// Runs the provider against the trust list of TrustTest. Settings, passwords, options and sleeping
// are replaced by hooks, while the certificate work goes to the real list and files.
class CimCertificates : public kovatest::TrustTest {
 protected:
  void SetUp() override {
    TrustTest::SetUp();
    seen = &seen_;
    TnxKovaCimHooks.IsAdministrator = [](EXTENSION_CONTROL_BLOCK *) { return true; };
    // Every setting reads as empty. The tests here look at the certificate instance, not at
    // setting values.
    TnxKovaCimHooks.SettingValue = [](EXTENSION_CONTROL_BLOCK *, const char *, char *destination) {
      destination[0] = '\0';
      return destination;
    };
    TnxKovaCimHooks.SetPasswordHash = [](EXTENSION_CONTROL_BLOCK *, const char *, const char *) { return 0; };
    TnxKovaCimHooks.SetObjectWorkingSet = [](EXTENSION_CONTROL_BLOCK *, const char *text) {
      seen->options.emplace_back(text);
      return 1;
    };
    // ModifyInstance asks for a pause of several seconds after its work; the empty hook keeps the
    // tests from waiting.
    TnxKovaCimHooks.Sleep = [](int) {};
  }
  void TearDown() override {
    // The hooks go before seen is cleared, since they dereference it. The SSL context is freed
    // while ws still exists, so that must come before the base class's TearDown.
    ResetCimProviderHooks();
    seen = nullptr;
    FreeClientSslContext(ws);
    TrustTest::TearDown();
  }

  // Sends one request and returns the provider's result, where non-zero means handled. The record
  // is emptied first, so after two posts seen_ describes the second one alone.
  DWORD Post(const std::string &body) {
    seen_ = Seen();
    // lpbData is a non-const pointer, so the body is copied into a member that outlives the call.
    stored_ = body;
    EXTENSION_CONTROL_BLOCK ecb{};
    ecb.cbSize = sizeof ecb;
    // The request belongs to ws, which ties the provider's certificate work to the same list the
    // tests inspect through TrustListRows.
    ecb.ConnID = request_.get();
    char method[] = "POST";
    ecb.lpszMethod = method;
    ecb.cbTotalBytes = static_cast<DWORD>(body.size());
    // The available count equals the total, so the whole body is already in memory and no
    // ReadClient is needed.
    ecb.cbAvailable = static_cast<DWORD>(body.size());
    ecb.lpbData = reinterpret_cast<unsigned char *>(stored_.data());
    ecb.WriteClient = FakeWrite;
    ecb.ServerSupportFunction = FakeSupport;
    return ProcessProxyCimomRequest(&ecb);
  }

  // The properties of the third instance of an EnumerateInstances answer.
  std::vector<Shown> EnumeratedCertificates() {
    std::vector<Shown> out;
    EXPECT_NE(Post("<CIM><MESSAGE ID=\"1\"><SIMPLEREQ><IMETHODCALL NAME=\"EnumerateInstances\"/></SIMPLEREQ>"
                   "</MESSAGE></CIM>"),
              0u);
    DOM_Document *doc = DOM_Implementation_createDocument(nullptr, nullptr, nullptr);
    EXPECT_EQ(DOM_DocumentLS_load(doc, seen_.body.data(), seen_.body.size()), 1) << seen_.body;
    DOM_NodeList *instances = DOM_Document_getElementsByTagName(doc, "INSTANCE");
    // The ASSERT macros need a function returning void, so the count is checked with EXPECT here.
    EXPECT_TRUE(instances != nullptr && instances->length == 3);
    // Index 2 is the "Trusted Certificates" instance; the passwords and the configuration options
    // come before it.
    DOM_NodeList *properties = DOM_Element_getElementsByTagName(DOM_NodeList_item(instances, 2), "PROPERTY");
    for (int p = 0; properties != nullptr && p < properties->length; ++p) {
      DOM_Node *property = DOM_NodeList_item(properties, p);
      Shown shown{DOM_Element_getAttribute(property, "NAME"), "", GetValueChildNodeString(property)};
      DOM_NodeList *qualifiers = DOM_Element_getElementsByTagName(property, "QUALIFIER");
      for (int q = 0; qualifiers != nullptr && q < qualifiers->length; ++q) {
        DOM_Node *qualifier = DOM_NodeList_item(qualifiers, q);
        // One qualifier carries the common name to display. Any other one on these properties must
        // have the value "Trusted Certificate".
        if (strcmp(DOM_Element_getAttribute(qualifier, "NAME"), "DISPLAYPROPERTYVALUE") == 0)
          shown.displayValue = GetValueChildNodeString(qualifier);
        else
          EXPECT_STREQ(GetValueChildNodeString(qualifier), "Trusted Certificate");
      }
      out.push_back(shown);
    }
    // Shown holds std::string copies, so the result stays valid once the document and its
    // attribute texts are gone.
    DOM_Document_destroyNode(doc, doc);
    return out;
  }

  // Reads the stored file of each row in list order, so comparing with a list of PEM texts checks
  // content and order together.
  std::vector<std::string> StoredFiles() {
    std::vector<std::string> texts;
    for (const TrustedCertificate &row : TrustListRows(ws)) texts.push_back(ReadFile(row.StoredPath));
    return texts;
  }

  kovatest::TestRequest request_{ws, "administrator", "administrator"};
  Seen seen_;
  std::string stored_;
};

// Five certificates are added, three of their files are then spoiled, and the two left must appear
// as ZRCert0 and ZRCert1. The rows themselves stay in the list; just the files change.
TEST_F(CimCertificates, EnumerateNumbersTheReadableFilesAndShowsTheirCommonNames) {
  // What is done to each listed certificate's file before the answer is built.
  enum Damage { NONE, DELETED, EMPTIED, OVERSIZED };
  const std::map<std::string, Damage> damage = {{"zr-a", NONE},
                                                {"zr-gone", DELETED},
                                                {"zr-empty", EMPTIED},
                                                {"zr-huge", OVERSIZED},
                                                {"x<y&z \"q\"", NONE}};
  std::map<std::string, std::string> pems;
  for (const auto &[cn, kind] : damage) {
    pems[cn] = CertificatePemFor(cn);
    ASSERT_EQ(AddPem(pems[cn]), TRUST_ADD_ADDED) << cn;
  }
  std::vector<std::string> expected;
  // The expected names are collected in row order, so the test does not depend on the order in
  // which the map added them. at() throws for a common name that the list did not keep exactly as
  // given.
  for (const TrustedCertificate &row : TrustListRows(ws)) {
    switch (damage.at(row.CN)) {
      case NONE:
        expected.push_back(row.CN);
        break;
      case DELETED:
        ASSERT_EQ(unlink(row.StoredPath.c_str()), 0);
        break;
      case EMPTIED:
        ASSERT_TRUE(kovatest::WriteFile(row.StoredPath, "", 0600));
        break;
      case OVERSIZED:
        // The file still begins with the valid certificate; the 65536 characters added behind it
        // are what sets it apart from a readable one.
        ASSERT_TRUE(kovatest::WriteFile(row.StoredPath, pems[row.CN] + std::string(64 * 1024, '#'), 0600));
        break;
    }
  }
  ASSERT_EQ(expected.size(), 2u);

  const std::vector<Shown> shown = EnumeratedCertificates();
  ASSERT_EQ(shown.size(), expected.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].name, "ZRCert" + std::to_string(i));
    EXPECT_EQ(shown[i].displayValue, expected[i]);
    EXPECT_EQ(Decoded(shown[i].value), pems[expected[i]]) << expected[i];
    // PEM text has line breaks, so a raw newline here would mean that the value was not
    // URL-escaped.
    EXPECT_EQ(shown[i].value.find('\n'), std::string::npos) << "the value travels escaped";
  }
  // Checked on the raw body, because the parsed value above looks the same to the test once the
  // DOM has decoded the entities.
  EXPECT_NE(seen_.body.find("<VALUE>x&lt;y&amp;z &quot;q&quot;</VALUE>"), std::string::npos);
}

// Of five ZRCert properties two hold currently valid certificates. The old entry, the expired one,
// the future one and the plain text must all be missing afterwards.
TEST_F(CimCertificates, ModifyInstanceReplacesTheListWithTheValidCertificatesSent) {
  const std::string old = CertificatePemFor("zr-old");
  ASSERT_EQ(AddPem(old), TRUST_ADD_ADDED);
  // The path is noted now, because the request removes the row that holds it.
  const std::string oldFile = TrustListRows(ws).at(0).StoredPath;
  const std::string one = CertificatePemFor("zr-one"), two = CertificatePemFor("zr-two");
  // The two numbers are offsets in seconds from now: this one ran from 60 days ago until
  // yesterday, and the next starts tomorrow.
  const std::string expired = CertificatePemFor("zr-expired", -86400L * 60, -86400L);
  const std::string future = CertificatePemFor("zr-future", 86400L, 86400L * 60);

  // The name "zrcert2" checks that the prefix is matched without regard to case, and the Logging
  // property in between checks that certificates need not be adjacent.
  EXPECT_NE(Post(ModifyRequest(Prop("ZRCert0", Escaped(one, ws)) + Prop("Logging", "true") +
                               Prop("ZRCert1", Escaped(expired, ws)) + Prop("zrcert2", Escaped(two, ws)) +
                               Prop("ZRCert3", Escaped(future, ws)) + Prop("ZRCert4", "not a certificate"))),
            0u);
  EXPECT_EQ(ListedNames(), (std::vector<std::string>{"zr-one", "zr-two"}));
  EXPECT_EQ(StoredFiles(), (std::vector<std::string>{one, two}));
  EXPECT_FALSE(FileExists(oldFile));
  const std::string ca = ReadFile(dir_ / "clientca.pem");
  EXPECT_NE(ca.find(one), std::string::npos);
  EXPECT_NE(ca.find(two), std::string::npos);
  // Both texts are known to be in the file, so a size equal to their sum leaves no room for the
  // old or the refused certificates.
  EXPECT_EQ(ca.size(), one.size() + two.size()) << ca;
  EXPECT_EQ(seen_.options, std::vector<std::string>{"Logging=true"}) << "certificates are no options";
}

// The trust mode is compared with regard to case: "TrustByCert" and "TrustByCertificate" empty the
// list, "trustbycert" does not. The option is handed on in every case.
TEST_F(CimCertificates, TrustByCertEmptiesTheListThenSetsTheOption) {
  struct Case {
    const char *value;
    bool empties;
  } cases[] = {
      {"TrustByCertificate", true}, {"TrustByCert", true}, {"trustbycert", false},
      {"TrustByName", false},       {"TrustAll", false},
  };
  for (const Case &c : cases) {
    // All cases share one list, and those that do not empty it leave two certificates for the next
    // round.
    RemoveAllTrustedCertificates(ws);
    ASSERT_EQ(AddPem(CertificatePemFor("zr-1")), TRUST_ADD_ADDED);
    ASSERT_EQ(AddPem(CertificatePemFor("zr-2")), TRUST_ADD_ADDED);
    // Builds "clientca.pem" beforehand, so that its absence after the request shows a removal and
    // not a file that was never written.
    InitializeClientSSLContext(ws);
    ASSERT_TRUE(FileExists(dir_ / "clientca.pem"));

    EXPECT_NE(Post(ModifyRequest(Prop("TrustMode", c.value))), 0u) << c.value;
    EXPECT_EQ(seen_.options, std::vector<std::string>{std::string("TrustMode=") + c.value});
    EXPECT_EQ(TrustListRows(ws).empty(), c.empties) << c.value;
    // The directory is checked apart from the list, since an empty list could still leave
    // certificate files behind.
    EXPECT_EQ(FilesIn(certs).empty(), c.empties) << c.value;
    EXPECT_EQ(FileExists(dir_ / "clientca.pem"), !c.empties)
        << "removed certificates stop being trusted: " << c.value;
  }
}

TEST_F(CimCertificates, ALargeCertificateTravelsWholeOutAndBack) {
  // The 1500-character OU and the 4096-bit key make the PEM text long, and a start one hour ago
  // makes the certificate valid now.
  X509 *certificate =
      kovatest::MakeCertificate({{"O", "Test"}, {"OU", std::string(1500, 'u')}, {"CN", "zr-large"}}, -3600,
                                86400L * 30, kovatest::TrustKey4096());
  const std::string pem = kovatest::PemOf(certificate);
  X509_free(certificate);
  // Guards the purpose of the test: with a shorter PEM text the round trip below would prove
  // nothing about large values.
  ASSERT_GT(pem.size(), 2047u);
  ASSERT_EQ(AddPem(pem), TRUST_ADD_ADDED);

  const std::vector<Shown> shown = EnumeratedCertificates();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_GT(shown[0].value.size(), 2000u);
  EXPECT_EQ(Decoded(shown[0].value), pem);

  // The peer pushes what it read back; the list is replaced by the same certificate.
  EXPECT_NE(Post(ModifyRequest(Prop("ZRCert0", shown[0].value))), 0u);
  // One name, not two, shows that the pushed certificate replaced the list instead of being added
  // to it.
  EXPECT_EQ(ListedNames(), std::vector<std::string>{"zr-large"});
  EXPECT_EQ(StoredFiles(), std::vector<std::string>{pem});
  EXPECT_EQ(ReadFile(dir_ / "clientca.pem"), pem);
}

}  // namespace
