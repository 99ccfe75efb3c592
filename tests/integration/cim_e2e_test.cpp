// CIM-XML group configuration through the demo host over TLS, as a peer on this machine
// sends it with the local administrator rule on: the short answers byte for byte with
// their header lines, "/CIMOM" by namespace, EnumerateInstances read by Python's XML
// parser, no stored hash in the debug file, and ModifyInstance changing the users file
// and saving an option in its ini file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../unit/security/security_fixture.h"
#include "agent_ini.h"
#include "host_process.h"
#include "loopback.h"
#include "test_certificates.h"
#include "test_env.h"

namespace {

using kovatest::ReadFile;
using kovatest::RunProgram;

// Each test starts the demo host as a separate process, posts CIM-XML to it and judges the reply
// and the files it leaves. SetUp lays down the ini file, accounts and certificate first, and the
// test body then calls Start. Request, Instance and Prop build the message, Post sends it, and
// Answer splits the reply into header and body. Lasting effects are read from the files
// themselves: StoredHash for accounts, DebugFiles for the debug text, the ini files directly. Logs
// are read only after Stop has ended the host.
const char kAcknowledged[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\n<MESSAGE "
    "ID=\"7\" "
    "PROTOCOLVERSION=\"1.0\">\n<SIMPLERSP>\n<IMETHODRESPONSE "
    "NAME=\"ApplyToAll\"/>\n</SIMPLERSP>\n</MESSAGE>\n</CIM>";

// id is the start of the message tag, name included: the default carries ID 7, and a bare MESSAGE
// leaves the attribute out. inside goes in unescaped, already built by Instance.
std::string Request(const char *element, const char *method, const std::string &inside = "",
                    const char *id = "MESSAGE ID=\"7\"") {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\n<") +
         id + " PROTOCOLVERSION=\"1.0\">\n<SIMPLEREQ>\n<" + element + " NAME=\"" + method + "\">\n" + inside +
         "</" + element + ">\n</SIMPLEREQ>\n</MESSAGE>\n</CIM>\n";
}

std::string Instance(const std::string &properties) {
  return "<IPARAMVALUE NAME=\"ModifiedInstance\">\n<INSTANCE CLASSNAME=\"Tnx_Proxy\">\n" + properties +
         "</INSTANCE>\n</IPARAMVALUE>\n";
}

// The value is not escaped here, so a caller writes an ampersand as an entity itself.
std::string Prop(const char *name, const std::string &value) {
  return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"string\"><VALUE>" + value +
         "</VALUE></PROPERTY>\n";
}

// An answer split at its blank line.
struct Answer {
  std::string head, body;
  // Cutting at end + 2 keeps the line break of the last header, which Has needs to find that line.
  // For a last header A: b, a blank line and xy, head ends with A: b and its CRLF, and body is xy.
  // Without a blank line everything is head.
  explicit Answer(const std::string &raw) {
    const size_t end = raw.find("\r\n\r\n");
    head = end == std::string::npos ? raw : raw.substr(0, end + 2);
    body = end == std::string::npos ? "" : raw.substr(end + 4);
  }
  // Matches a whole line, breaks included, so Content-length: 198 is not found in Content-length:
  // 1980. The status line has no break before it and cannot be matched this way.
  bool Has(const std::string &line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
  bool IsXml() const { return Has("Content-type: text/xml"); }
};

class CimE2e : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    if (!kovatest::HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
    ASSERT_EQ(mkdir(base_.c_str(), 0700), 0);
    ASSERT_TRUE(kovatest::WriteAgentIni(agent_,
                                        "LocalAccessEnabled=true\r\nLocalAccessType=Administrator\r\n"
                                        "ZRNameList=alpha&beta,gamma\r\n"));
    // The debug file and its settings live in the library's own base.
    ASSERT_TRUE(kovatest::WriteFile(libraryBase_ + "/homepage/debug.ini", "SSO_STE\r\n"));
    for (const char *user : {"administrator", "operator", "user"}) {
      // The account and its group share one name, and the password, such as operator-pw, goes in
      // on standard input.
      const kovatest::ProgramResult added = RunProgram(
          {KOVAHOST_PATH, "--base", base_, "--add-user", user, "--group", user}, std::string(user) + "-pw\n");
      ASSERT_EQ(added.exit_code, 0) << added.err;
    }
    // A trusted certificate whose common name needs escaping in the answer.
    kovatest::TestCa ca;
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *certificate = ca.Issue(key, "mgmt<1>&co");
    certificatePem_ = kovatest::CertificatePem(certificate);
    X509_free(certificate);
    EVP_PKEY_free(key);
    ASSERT_TRUE(kovatest::WriteFile(base_ + "/certs/mgmt.pem", certificatePem_, 0600));
  }
  void TearDown() override { Stop(); }

  void Start() {
    host_ = kovatest::Spawn(KOVAHOST_PATH, {"--base", base_, "--extension-base", agent_, "--address",
                                            "127.0.0.1", "--host-name", "cimhost", "--debug", "<i>"});
    ASSERT_GT(host_.pid, 0);
    ASSERT_TRUE(kovatest::WaitUntilListening(2381));
    // The TLS listener answers before the built-in record is registered.
    for (int attempt = 0; attempt < 100; ++attempt) {
      // Up to 100 tries with pauses of 100 ms, so at least ten seconds pass before the test fails.
      // ApplyToAll serves as the probe, and an answer that is not XML means another try.
      if (Answer(Post("/proxy/cimom", "", Request("METHODCALL", "ApplyToAll"))).IsXml()) return;
      usleep(100 * 1000);
    }
    FAIL() << "\"/proxy/cimom\" never answered";
  }
  // TearDown calls this again after a test that has already stopped the host; the cleared host_
  // makes the second call do nothing.
  void Stop() {
    if (host_.pid <= 0) return;
    kill(host_.pid, SIGTERM);
    EXPECT_EQ(kovatest::Finish(host_), 0);
    host_ = {};
  }

  // One POST over TLS from 127.0.0.1; every byte until the server closes.
  std::string Post(const std::string &url, const std::string &headers, const std::string &body) {
    // headers is spliced in as it stands, so each line in it must bring its own CRLF. The length
    // counts the bytes of body.
    const std::string request =
        "POST " + url + " HTTP/1.0\r\nHost: 127.0.0.1:2381\r\nContent-Type: application/xml\r\n" + headers +
        "Content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return RunProgram({"python3", KOVA_HTTP_EXCHANGE, "2381", "tls"}, request, 60).out;
  }

  // The properties of an answer as Python's parser reads them: "key/name" -> {shown, value}.
  std::map<std::string, std::pair<std::string, std::string>> Parsed(const std::string &body) {
    const kovatest::ProgramResult parsed = RunProgram({"python3", KOVA_CIM_ANSWER}, body);
    EXPECT_EQ(parsed.exit_code, 0) << parsed.err;
    std::map<std::string, std::pair<std::string, std::string>> out;
    std::istringstream lines(parsed.out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
      // getline yields no field after a final tab: a line with an empty fourth column splits into
      // three, and this restores the fourth. Lines without exactly four fields are dropped.
      if (line.back() == '\t') fields.emplace_back();
      if (fields.size() == 4) out[fields[0] + "/" + fields[1]] = {fields[2], fields[3]};
    }
    return out;
  }

  // Reads the accounts afresh from base_ in the test's own process, so it shows what the host has
  // written to disk by the time of the call. The buffer takes 32 digits and the ending null.
  std::string StoredHash(const char *user) {
    kovatest::SecurityInstance instance(base_);
    TnxKovaReadACL(instance.get());
    char hash[33] = "";
    LookUpUser(instance.get(), user, hash, nullptr);
    return hash;
  }

  // Joins the text of the .bug files in the cache directory, in no fixed order; without the
  // directory the result is empty.
  std::string DebugFiles() {
    std::string text;
    if (DIR *dir = opendir((libraryBase_ + "/cache").c_str())) {
      while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bug") == 0)
          text += ReadFile(libraryBase_ + "/cache/" + name);
      }
      closedir(dir);
    }
    return text;
  }

  std::string base_ = dir_ / "base";
  std::string agent_ = dir_ / "agent";
  std::string libraryBase_ = kovatest::ProcessRoot() + "/Tarnex/WBEM";
  std::string certificatePem_;
  kovatest::Host host_;
};

TEST_F(CimE2e, ShortAnswersAndTheCimomNamespace) {
  Start();
  const Answer applied(Post("/proxy/cimom", "", Request("METHODCALL", "ApplyToAll")));
  EXPECT_EQ(applied.head.rfind("HTTP/1.0 200 ", 0), 0u) << applied.head;
  EXPECT_EQ(applied.body, kAcknowledged);
  EXPECT_EQ(applied.body.size(), 198u);
  for (const char *line : {"Content-type: text/xml", "Content-length: 198", "CIMOperation: MethodCall",
                           "CIMMethod: ApplyToAll", "CIMObject: root/tarnex/Proxy"})
    EXPECT_TRUE(applied.Has(line)) << line << "\n" << applied.head;

  const Answer byNamespace(
      Post("/CIMOM", "CIMObject: root/tarnex/Proxy\r\n", Request("METHODCALL", "ApplyToAll")));
  // Dates may differ, so the expected text is the first header up to Date followed by this
  // answer's own remainder: only the lines before Date are really compared.
  EXPECT_EQ(byNamespace.head, applied.head.substr(0, applied.head.find("\r\nDate: ")) +
                                  byNamespace.head.substr(byNamespace.head.find("\r\nDate: ")))
      << "the same header";
  EXPECT_EQ(byNamespace.body, kAcknowledged);
  // One level short of the Proxy namespace, so the CIM code must not answer.
  const Answer otherNamespace(
      Post("/CIMOM", "CIMObject: root/tarnex\r\n", Request("METHODCALL", "ApplyToAll")));
  EXPECT_FALSE(otherNamespace.IsXml()) << otherNamespace.head;
  EXPECT_EQ(otherNamespace.body.find("<CIM"), std::string::npos);

  // A message without an ID is still answered, with 0 in its place.
  const Answer noId(Post("/proxy/cimom", "", Request("METHODCALL", "ApplyToAll", "", "MESSAGE")));
  EXPECT_NE(noId.body.find("<MESSAGE ID=\"0\" PROTOCOLVERSION=\"1.0\">"), std::string::npos) << noId.body;

  // An instance with no properties gives the error form of the answer.
  const Answer failed(Post("/proxy/cimom", "", Request("IMETHODCALL", "ModifyInstance", Instance(""))));
  EXPECT_EQ(failed.body.size(), 292u) << failed.body;
  EXPECT_TRUE(failed.Has("Content-length: 292")) << failed.head;
  EXPECT_NE(failed.body.find("<ERROR CODE=\"1\" DESCRIPTION=\"Error processing ModifyInstance request\"/>"),
            std::string::npos);
}

TEST_F(CimE2e, EnumerateInstancesParsesAndTheDebugFileHoldsNoHash) {
  Start();
  const std::string stored = StoredHash("administrator");
  ASSERT_EQ(stored.size(), 32u);
  const Answer answer(Post("/proxy/cimom", "", Request("IMETHODCALL", "EnumerateInstances")));
  EXPECT_TRUE(answer.Has("Content-length: " + std::to_string(answer.body.size()))) << answer.head;
  EXPECT_TRUE(answer.Has("CIMMethod: EnumerateInstances")) << answer.head;
  EXPECT_TRUE(answer.Has("CIMObject: root/tarnex/Proxy")) << answer.head;
  auto properties = Parsed(answer.body);
  // The shown text is masked but the value holds the real hash, so the answer itself contains what
  // the debug file must not.
  EXPECT_EQ(properties["Passwords/administrator"], std::make_pair(std::string("XXXXXXXX"), stored));
  EXPECT_EQ(properties["Configuration Options/LocalAccessEnabled"].second, "true");
  EXPECT_EQ(properties["Configuration Options/LocalAccessType"].second, "Administrator");
  // The ampersand stood bare in the ini file; reading it back whole shows that the answer escaped
  // it.
  EXPECT_EQ(properties["Configuration Options/ZRNameList"].second, "alpha&beta,gamma");
  EXPECT_EQ(properties["Trusted Certificates/ZRCert0"].first, "mgmt<1>&co");
  EXPECT_EQ(properties.count("Trusted Certificates/ZRCert1"), 0u);
  EXPECT_GT(properties["Trusted Certificates/ZRCert0"].second.size(), certificatePem_.size());
  Stop();
  const std::string debug = DebugFiles();
  // Without this check, an empty debug file would pass the next one.
  EXPECT_NE(debug.find("ProcessEnumerateInstances: cimxmldata="), std::string::npos)
      << "the answer is logged";
  EXPECT_EQ(debug.find(stored), std::string::npos) << "no stored hash in the debug file";
}

TEST_F(CimE2e, ModifyInstanceChangesTheUsersFileAfterItsAnswer) {
  Start();
  const std::string operatorBefore = StoredHash("operator");
  const std::string userBefore = StoredHash("user");
  // Only the first value is 32 hexadecimal digits: the second has 31, and the third ends in g.
  const std::string properties = Prop("administrator", "0123456789abcdef0123456789abcdef") +
                                 Prop("operator", "0123456789abcdef0123456789abcde") +
                                 Prop("user", "0123456789abcdef0123456789abcdeg");
  // The connection closes once the properties are applied, after the 5-second wait.
  const Answer answer(
      Post("/proxy/cimom", "", Request("IMETHODCALL", "ModifyInstance", Instance(properties))));
  // Four bytes more than the 198 of kAcknowledged, as ModifyInstance is four letters longer than
  // ApplyToAll. The reply has its success form even though two of the three changes are refused.
  EXPECT_EQ(answer.body.size(), 202u) << answer.body;
  EXPECT_TRUE(answer.Has("Content-length: 202")) << answer.head;
  EXPECT_NE(answer.body.find("<IMETHODRESPONSE NAME=\"ModifyInstance\"/>"), std::string::npos);
  // Sent in lower case, stored in upper.
  EXPECT_EQ(StoredHash("administrator"), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(StoredHash("operator"), operatorBefore);
  EXPECT_EQ(StoredHash("user"), userBefore);
  Stop();
  const std::string events = ReadFile(base_ + "/log/TNXKOVD.LOG");
  EXPECT_NE(events.find("Password Change Succeeded: for user 'administrator'"), std::string::npos) << events;
  EXPECT_NE(events.find("Password Change Failed: for user 'operator'"), std::string::npos) << events;
  EXPECT_NE(events.find("Password Change Failed: for user 'user'"), std::string::npos) << events;
  // MsgID repeats the ID that Request puts in by default.
  EXPECT_NE(events.find("HTTP Server Group Configuration task processed successfully \n(ZR MsgID=7).\n"),
            std::string::npos)
      << events;
}

TEST_F(CimE2e, ModifyInstanceSavesAnOptionInItsIniFileAndNothingElse) {
  Start();
  const std::string administrator = StoredHash("administrator");
  // Three cases: an option that is saved; an account name in different case, whose hash stays; and
  // a value that decodes to true&AnonymousAccess=on, which would read as two options in a query
  // string.
  const std::string properties = Prop("IPRestriction", "true") +
                                 Prop("Administrator", "0123456789abcdef0123456789abcdef") +
                                 Prop("Logging", "true&amp;AnonymousAccess=on");
  const Answer answer(
      Post("/proxy/cimom", "", Request("IMETHODCALL", "ModifyInstance", Instance(properties))));
  EXPECT_EQ(answer.body.size(), 202u) << answer.body;
  const std::string generated = ReadFile(base_ + "/homepage/tnxkovdx.ini");
  EXPECT_NE(generated.find("IPRestriction=true"), std::string::npos) << generated;
  // The search covers the generated files and the agent's own, so a value saved in the wrong one
  // is found too.
  for (const std::string &path :
       {base_ + "/homepage/tnxkovdx.ini", base_ + "/homepage/tnxkovd.ini", agent_ + "/tnxkovd.ini"}) {
    const std::string ini = ReadFile(path);
    EXPECT_EQ(ini.find("AnonymousAccess=on"), std::string::npos) << path << "\n" << ini;
    EXPECT_EQ(ini.find("0123456789"), std::string::npos) << path << "\n" << ini;
  }
  EXPECT_EQ(StoredHash("administrator"), administrator);
}

TEST_F(CimE2e, ModifyInstanceSavesKnownOptionsFromTheServersOwnOrigin) {
  Start();
  const auto generated = [&] {
    return ReadFile(base_ + "/homepage/tnxkovd.ini") + ReadFile(base_ + "/homepage/tnxkovdx.ini");
  };
  // If the option were already on, the check after the accepted request would prove nothing.
  ASSERT_EQ(generated().find("RequestLogging=on"), std::string::npos);
  const std::string properties = Prop("RequestLogging", "on") + Prop("password", "hunter2");
  // From another site nothing is applied.
  Post("/proxy/cimom", "Origin: https://evil.example\r\n", Request("IMETHODCALL", "ModifyInstance", Instance(properties)));
  EXPECT_EQ(generated().find("RequestLogging=on"), std::string::npos);
  // A peer that sends no Origin has its known options saved, and no other field.
  const Answer answer(Post("/proxy/cimom", "", Request("IMETHODCALL", "ModifyInstance", Instance(properties))));
  EXPECT_NE(answer.body.find("<IMETHODRESPONSE NAME=\"ModifyInstance\"/>"), std::string::npos);
  const std::string files = generated();
  EXPECT_NE(files.find("RequestLogging=on"), std::string::npos) << files;
  EXPECT_EQ(files.find("hunter2"), std::string::npos) << files;
  EXPECT_EQ(files.find("password"), std::string::npos) << files;
}

}  // namespace
