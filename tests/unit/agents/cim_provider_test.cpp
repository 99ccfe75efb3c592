// The CIM-XML provider through a control block: the short answers byte for byte with
// their header, the dispatch rules, the body read by length across the in-memory part,
// the message id, what ModifyInstance hands on (and what it skips), and the
// EnumerateInstances answer's shape and escaping.
#include "agents/cim_provider.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/cim_writers.h"
#include "foundation/xml_dom.h"
#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/working_set.h"
#include "tests/support/request_harness.h"
#include "tests/support/test_env.h"

namespace {

// What the fake control block's callbacks saw, and what the hooks were asked.
struct Seen {
  // One entry for each header sent, so the count also tells how many answers a request produced.
  std::vector<std::string> headers;
  std::string body;
  std::vector<std::string> passwords;  // "user=hash"
  std::vector<std::string> options;
  std::vector<int> sleeps;
  // Read by the IsAdministrator hook at the time of the call, so a test can change it between
  // posts. Assigning a new Seen turns it back on.
  bool administrator = true;
  std::string rest;  // what ReadClient hands out
  size_t restAt = 0;
};
// Lets callbacks and hooks without captures reach the running fixture's record; null outside a
// test.
Seen *seen = nullptr;

BOOL FakeWrite(HCONN, void *buffer, DWORD *size, DWORD) {
  seen->body.append(static_cast<const char *>(buffer), *size);
  return TRUE;
}

// Keeps the header as a C string, so it can be compared as a whole with what Header builds. Other
// codes are refused.
BOOL FakeSupport(HCONN, DWORD code, void *, DWORD *, void *header) {
  if (code != HSE_REQ_SEND_RESPONSE_HEADER) return FALSE;
  seen->headers.emplace_back(static_cast<const char *>(header));
  return TRUE;
}

BOOL FakeRead(HCONN, void *buffer, DWORD *size) {
  // Hands out at most 1000 bytes a call, as a socket would.
  const size_t n = std::min<size_t>({*size, 1000, seen->rest.size() - seen->restAt});
  // With 1500 bytes left and 4096 asked for, the first call copies 1000, the second 500, and the
  // third copies none and returns FALSE.
  memcpy(buffer, seen->rest.data() + seen->restAt, n);
  seen->restAt += n;
  *size = static_cast<DWORD>(n);
  return n > 0 ? TRUE : FALSE;
}

// Gives each setting a value that can be recognised in the answer: a 32-digit hash for the
// administrator, a text full of markup characters for one exclude list, and "v-" plus the name for
// the rest. The destination must have room for 260 characters.
char *FakeSetting(EXTENSION_CONTROL_BLOCK *, const char *name, char *destination) {
  if (strcmp(name, "administrator") == 0) strcpy(destination, "0123456789ABCDEF0123456789ABCDEF");
  else if (strcmp(name, "AdministratorIPExclude") == 0) strcpy(destination, "a&b<c>\"d\"");
  else snprintf(destination, 260, "v-%s", name);
  return destination;
}

// Replaces every provider hook with a recording one, so the tests compare what the provider asked
// for without touching real settings or passwords.
class CimProvider : public kovatest::HermeticTest {
 protected:
  void SetUp() override {
    seen = &seen_;
    TnxKovaCimHooks.IsAdministrator = [](EXTENSION_CONTROL_BLOCK *) { return seen->administrator; };
    TnxKovaCimHooks.SettingValue = FakeSetting;
    TnxKovaCimHooks.SetPasswordHash = [](EXTENSION_CONTROL_BLOCK *, const char *user, const char *hash) {
      seen->passwords.push_back(std::string(user) + "=" + hash);
      return 1;
    };
    TnxKovaCimHooks.SetObjectWorkingSet = [](EXTENSION_CONTROL_BLOCK *, const char *text) {
      seen->options.emplace_back(text);
      return 1;
    };
    // Records the pause instead of waiting, so a test can check both its length and its absence.
    TnxKovaCimHooks.Sleep = [](int ms) { seen->sleeps.push_back(ms); };
  }
  void TearDown() override {
    ResetCimProviderHooks();
    seen = nullptr;
  }

  // Posts body with the first `inMemory` bytes in lpbData (all when npos).
  DWORD Post(const std::string &body, size_t inMemory = std::string::npos) {
    // lpbData points to the complete body, but cbAvailable declares just the first part; the
    // provider has to fetch the remainder through ReadClient. The record is not emptied here, so a
    // test that posts twice resets seen_ itself.
    stored_ = body;
    // Brings npos down to the body size, which also keeps substr below from throwing. The rest is
    // then empty.
    if (inMemory > body.size()) inMemory = body.size();
    seen_.rest = body.substr(inMemory);
    seen_.restAt = 0;
    EXTENSION_CONTROL_BLOCK ecb{};
    ecb.cbSize = sizeof ecb;
    char method[] = "POST";
    ecb.lpszMethod = method;
    ecb.cbTotalBytes = static_cast<DWORD>(body.size());
    ecb.cbAvailable = static_cast<DWORD>(inMemory);
    ecb.lpbData = reinterpret_cast<unsigned char *>(stored_.data());
    ecb.WriteClient = FakeWrite;
    ecb.ServerSupportFunction = FakeSupport;
    ecb.ReadClient = FakeRead;
    return ProcessProxyCimomRequest(&ecb);
  }

  Seen seen_;
  std::string stored_;
};

// The id argument is the start of the MESSAGE element with its attributes, so passing plain
// "MESSAGE" gives a request without an id.
std::string Request(const char *element, const char *method, const std::string &inside = "",
                    const char *id = "MESSAGE ID=\"7\"") {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><") + id +
         " PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><" + element + " NAME=\"" + method + "\">" + inside + "</" + element +
         "></SIMPLEREQ></MESSAGE></CIM>";
}

std::string Instance(const std::string &properties, const char *className = "Tnx_Proxy") {
  return std::string("<IPARAMVALUE NAME=\"ModifiedInstance\"><INSTANCE CLASSNAME=\"") + className + "\">" + properties +
         "</INSTANCE></IPARAMVALUE>";
}

// The value is inserted as it is, so callers write the entities themselves, as in "a&amp;b" for
// the decoded text "a&b".
std::string Prop(const char *name, const char *value) {
  return std::string("<PROPERTY NAME=\"") + name + "\" TYPE=\"string\"><VALUE>" + value + "</VALUE></PROPERTY>";
}

// Builds the complete expected header, including the blank line at its end. The length is the size
// of the body alone.
std::string Header(const char *method, size_t length) {
  return "Content-type: text/xml\r\nContent-length: " + std::to_string(length) +
         "\r\nCIMOperation: MethodCall\r\nCIMMethod: " + method + "\r\nCIMObject: root/tarnex/Proxy\r\n\r\n";
}

const char kApplyToAll7[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\n<MESSAGE ID=\"7\" "
    "PROTOCOLVERSION=\"1.0\">\n<SIMPLERSP>\n<IMETHODRESPONSE NAME=\"ApplyToAll\"/>\n</SIMPLERSP>\n</MESSAGE>\n</CIM>";

// Besides the exact answer this checks that ApplyToAll sets nothing: it is acknowledged and no
// option is handed on.
TEST_F(CimProvider, ApplyToAllIsAcknowledgedByteForByte) {
  EXPECT_NE(Post(Request("METHODCALL", "ApplyToAll")), 0u);
  EXPECT_EQ(seen_.body, kApplyToAll7);
  EXPECT_EQ(seen_.body.size(), 198u);
  ASSERT_EQ(seen_.headers.size(), 1u);
  EXPECT_EQ(seen_.headers[0], Header("ApplyToAll", 198));
  EXPECT_TRUE(seen_.options.empty());
}

// With at least one property the answer is the 202-byte success and a pause of 5000 ms is
// requested. An instance without properties gets the 292-byte error and no pause.
TEST_F(CimProvider, ModifyInstanceShortAnswers) {
  EXPECT_NE(Post(Request("IMETHODCALL", "ModifyInstance", Instance(Prop("Logging", "true")))), 0u);
  EXPECT_EQ(seen_.body.size(), 202u);
  EXPECT_NE(seen_.body.find("<IMETHODRESPONSE NAME=\"ModifyInstance\"/>"), std::string::npos);
  EXPECT_EQ(seen_.headers, std::vector<std::string>{Header("ModifyInstance", 202)});
  EXPECT_EQ(seen_.sleeps, std::vector<int>{5000});

  // The record is reset because Post does not do it; otherwise the second body would be appended
  // to the first.
  seen_ = Seen();
  EXPECT_NE(Post(Request("IMETHODCALL", "ModifyInstance", Instance(""))), 0u);
  EXPECT_EQ(seen_.body.size(), 292u);
  EXPECT_NE(seen_.body.find("<ERROR CODE=\"1\" DESCRIPTION=\"Error processing ModifyInstance request\"/>"),
            std::string::npos);
  EXPECT_EQ(seen_.headers, std::vector<std::string>{Header("ModifyInstance", 292)});
  EXPECT_TRUE(seen_.sleeps.empty());
}

// Handled and answered are separate results. No call element, a call without a name or malformed
// XML gives zero. A caller who is not an administrator, or an unknown method, gives non-zero with
// nothing sent. The last two rows show that an ApplyToAll in either the outer or the nested call
// element is enough for an answer.
TEST_F(CimProvider, Dispatch) {
  struct Case {
    std::string body;
    bool administrator;
    bool handled;   // non-zero result
    bool answered;  // a text/xml answer
  } cases[] = {
      {"", true, false, false},
      {"<CIM><MESSAGE ID=\"1\"/></CIM>", true, false, false},
      {"<CIM><METHODCALL/></CIM>", true, false, false},
      {"<CIM><METHODCALL NAME=\"ApplyToAll\"></CIM>", true, false, false},
      {Request("METHODCALL", "applytoall"), true, true, true},
      {Request("METHODCALL", "ApplyToAll"), false, true, false},
      {Request("METHODCALL", "Unknown"), true, true, false},
      {Request("METHODCALL", "ApplyToAll", "<IMETHODCALL NAME=\"Unknown\"/>"), true, true, true},
      {Request("IMETHODCALL", "Unknown", "<METHODCALL NAME=\"ApplyToAll\"/>"), true, true, true},
  };
  for (const Case &k : cases) {
    // The reset has to come before the administrator flag is set, because a new Seen has the flag
    // on.
    seen_ = Seen();
    seen_.administrator = k.administrator;
    EXPECT_EQ(Post(k.body) != 0, k.handled) << k.body;
    EXPECT_EQ(!seen_.headers.empty(), k.answered) << k.body;
    EXPECT_EQ(!seen_.body.empty(), k.answered) << k.body;
  }
}

// Either quote character is accepted and a sign is kept. A missing, cut-off or non-numeric id
// gives 0, and so does 99999999999, which does not fit an int, while 2147483647, the largest
// 32-bit int, is returned unchanged.
TEST(CimMessageId, Table) {
  struct Case {
    const char *body;
    int id;
  } cases[] = {
      {"<MESSAGE ID=\"7\">", 7},         {"<MESSAGE ID='123'>", 123},  {"<MESSAGE ID=\"-4\">", -4},
      {"<MESSAGE ID=\"x\">", 0},         {"no id", 0},                  {"<MESSAGE ID=\"", 0},
      {"<MESSAGE ID=\"99999999999\">", 0}, {"<MESSAGE ID=\"2147483647\">", 2147483647},
  };
  // The length is passed separately, as the function takes the body by length.
  for (const Case &k : cases) EXPECT_EQ(GetCimMessageId(k.body, strlen(k.body)), k.id) << k.body;
}

// A missing id does not stop the request; the answer carries 0 in its place.
TEST_F(CimProvider, ABodyWithoutMessageIdIsAnsweredWithZero) {
  EXPECT_NE(Post(Request("METHODCALL", "ApplyToAll", "", "MESSAGE")), 0u);
  EXPECT_NE(seen_.body.find("<MESSAGE ID=\"0\" PROTOCOLVERSION"), std::string::npos);
}

TEST_F(CimProvider, TheBodyIsReadWholeByLength) {
  // 200 KB with only the first 48 KiB in memory: the rest comes through ReadClient.
  const std::string big(200 * 1024, 'q');
  // 49152 bytes are in memory and more than 155000 remain. FakeRead hands out at most 1000 at a
  // time, so the provider must loop over at least 156 reads.
  EXPECT_NE(Post(Request("IMETHODCALL", "ModifyInstance", Instance(Prop("Big", big.c_str()) + Prop("Logging", "on"))),
                 48 * 1024),
            0u);
  ASSERT_EQ(seen_.options.size(), 2u);
  // The value is cut to 256 characters before it is handed on.
  EXPECT_EQ(seen_.options[0], "Big=" + std::string(256, 'q'));
  // Logging stands behind the long value, so it can appear here just when the body was read
  // through to its end.
  EXPECT_EQ(seen_.options[1], "Logging=on");
  for (const std::string &option : seen_.options) EXPECT_EQ(option.find("StubData"), std::string::npos);

  // A body that stops short, or one above the limit, is unreadable.
  seen_ = Seen();
  std::string request = Request("METHODCALL", "ApplyToAll");
  stored_ = request;
  // One byte above the limit is enough for a zero result without an answer, even though the whole
  // body is in memory.
  EXPECT_EQ(Post(std::string(CIM_MAX_BODY + 1, ' ')), 0u);
  EXPECT_TRUE(seen_.body.empty());
}

// Passwords match on the exact lower-case name, and "short" shows that their value is not checked
// for length here. "Administrator" and "USER" become neither password nor option. Names containing
// "=", values containing "&" or a line break, and nameless properties are skipped, while an empty
// value goes on as "Empty=".
TEST_F(CimProvider, ModifyInstanceHandsOnWhatItShould) {
  const std::string hash = "0123456789abcdef0123456789abcdef";
  // Once decoded, the Logging value is "true&AnonymousAccess=on". Handed on as it stands, it would
  // read as a second setting, so the whole property must be missing from the options.
  const std::string properties = Prop("administrator", hash.c_str()) + Prop("operator", "short") +
                                 Prop("Administrator", hash.c_str()) + Prop("USER", hash.c_str()) +
                                 Prop("IPRestriction", "true") + Prop("Logging", "true&amp;AnonymousAccess=on") +
                                 Prop("A=B", "x") + Prop("Line", "a&#10;b") +
                                 "<PROPERTY><VALUE>nameless</VALUE></PROPERTY>" +
                                 "<PROPERTY NAME=\"Empty\"></PROPERTY>" + Prop("ZRNameList", "a,b") + Prop("Names", "a&amp;b");
  EXPECT_NE(Post(Request("IMETHODCALL", "ModifyInstance", Instance(properties))), 0u);
  EXPECT_EQ(seen_.passwords, (std::vector<std::string>{"administrator=" + hash, "operator=short"}));
  EXPECT_EQ(seen_.options, (std::vector<std::string>{"IPRestriction=true", "Empty=", "ZRNameList=a,b"}));
}

// The class name is compared with regard to case, so "tnx_proxy" is passed over. When no instance
// matches, the request still counts as handled but nothing is sent.
TEST_F(CimProvider, OnlyTnxProxyInstancesOncePerMethodCall) {
  const std::string two = Instance(Prop("Logging", "1")) + Instance(Prop("Other", "2"), "tnx_proxy");
  EXPECT_NE(Post(Request("IMETHODCALL", "ModifyInstance", two)), 0u);
  EXPECT_EQ(seen_.options, std::vector<std::string>{"Logging=1"});
  EXPECT_EQ(seen_.headers.size(), 1u);

  seen_ = Seen();
  EXPECT_NE(Post(Request("IMETHODCALL", "ModifyInstance", Instance(Prop("Logging", "1"), "tnx_proxy"))), 0u);
  EXPECT_TRUE(seen_.options.empty());
  EXPECT_TRUE(seen_.body.empty());

  // Two method-call elements: every instance is processed for each of them.
  seen_ = Seen();
  // The nested call is named "x", yet the instance is applied and answered for it as well, which
  // gives two options and two headers.
  EXPECT_NE(Post(Request("METHODCALL", "ModifyInstance", Instance(Prop("Logging", "1")) + "<METHODCALL NAME=\"x\"/>")),
            0u);
  EXPECT_EQ(seen_.options, (std::vector<std::string>{"Logging=1", "Logging=1"}));
  EXPECT_EQ(seen_.headers.size(), 2u);
}

// Checks the answer twice: as raw text for its fixed beginning, its end and its escaping, and
// parsed by the DOM for instances, properties and qualifiers.
TEST_F(CimProvider, EnumerateInstancesAnswer) {
  EXPECT_NE(Post(Request("IMETHODCALL", "EnumerateInstances")), 0u);
  ASSERT_EQ(seen_.headers.size(), 1u);
  // The announced length must equal the bytes actually written, since this answer has no fixed
  // size.
  EXPECT_EQ(seen_.headers[0], Header("EnumerateInstances", seen_.body.size()));
  EXPECT_EQ(seen_.body.rfind("<?xml version=\"1.0\"?>\n\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\n<MESSAGE ID=\"7\" "
                             "PROTOCOLVERSION=\"1.0\">\n<SIMPLERSP>\n<IMETHODRESPONSE NAME=\"EnumerateInstances\">\n"
                             "<IRETURNVALUE>\n<VALUE.NAMEDINSTANCE>\n<INSTANCE CLASSNAME=\"Tnx_Proxy\">\n"
                             "<QUALIFIER NAME=\"DISPLAYNAME\" TYPE=\"string\">\n<VALUE>Settings</VALUE>\n</QUALIFIER>\n"
                             "<INSTANCENAME CLASSNAME=\"Tnx_Proxy\">\n<KEYBINDING NAME=\"Passwords\">\n",
                             0),
            0u);
  EXPECT_NE(seen_.body.find("</IRETURNVALUE>\n</IMETHODRESPONSE>\n</SIMPLERSP>\n</MESSAGE>\n</CIM>"),
            std::string::npos);

  DOM_Document *doc = DOM_Implementation_createDocument(nullptr, nullptr, nullptr);
  ASSERT_EQ(DOM_DocumentLS_load(doc, seen_.body.data(), seen_.body.size()), 1);
  DOM_NodeList *instances = DOM_Document_getElementsByTagName(doc, "INSTANCE");
  ASSERT_NE(instances, nullptr);
  // The loop below indexes three instances, so a different count has to stop the test here.
  ASSERT_EQ(instances->length, 3);
  const char *keys[] = {"Passwords", "Configuration Options", "Trusted Certificates"};
  std::vector<std::string> names, displays, values;
  for (int i = 0; i < 3; ++i) {
    DOM_Node *instance = DOM_NodeList_item(instances, i);
    EXPECT_STREQ(DOM_Element_getAttribute(
                     DOM_NodeList_item(DOM_Element_getElementsByTagName(instance, "KEYBINDING"), 0), "NAME"),
                 keys[i]);
    DOM_NodeList *properties = DOM_Element_getElementsByTagName(instance, "PROPERTY");
    for (int p = 0; properties != nullptr && p < properties->length; ++p) {
      DOM_Node *property = DOM_NodeList_item(properties, p);
      names.emplace_back(DOM_Element_getAttribute(property, "NAME"));
      values.emplace_back(GetValueChildNodeString(property));
      DOM_NodeList *qualifiers = DOM_Element_getElementsByTagName(property, "QUALIFIER");
      std::string shown;
      // Joins the qualifiers in document order as "name:value;", so one string comparison covers
      // their number, order and content, as in "DISPLAYNAME:Trust Mode;" followed by the
      // description.
      for (int q = 0; q < qualifiers->length; ++q)
        shown += std::string(DOM_Element_getAttribute(DOM_NodeList_item(qualifiers, q), "NAME")) + ":" +
                 GetValueChildNodeString(DOM_NodeList_item(qualifiers, q)) + ";";
      displays.push_back(shown);
    }
  }
  const std::vector<std::string> expected_names = {
      "administrator", "operator", "user", "AnonymousAccess", "LocalAccessEnabled", "LocalAccessType", "Logging",
      "SecurityError", "SecurityInformation", "IPRestriction", "AdministratorIPExclude", "OperatorIPExclude",
      "UserIPExclude", "AdministratorIPInclude", "OperatorIPInclude", "UserIPInclude", "TrustMode", "ZRNameList"};
  EXPECT_EQ(names, expected_names);
  // Stops the test before the fixed indexes below are used; 16, for example, is TrustMode.
  ASSERT_EQ(displays.size(), expected_names.size());
  // The text to display is masked, while the property's value carries the stored hash, as
  // values[0] shows.
  EXPECT_EQ(displays[0], "DISPLAYNAME:Administrator Password;DISPLAYPROPERTYVALUE:XXXXXXXX;");
  EXPECT_EQ(displays[5], "DISPLAYNAME:Local Acess Type;");
  EXPECT_EQ(displays[16],
            "DISPLAYNAME:Trust Mode;DESCRIPTION:Selecting TRUSTBYCERT will delete all certificates currently existing "
            "on the target machines.;");
  EXPECT_EQ(values[0], "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(values[10], "a&b<c>\"d\"");  // escaped on the wire, decoded back
  EXPECT_EQ(values[3], "v-AnonymousAccess");
  // Looks at the raw body, since the parsed value cannot show how the characters were written.
  EXPECT_NE(seen_.body.find("<VALUE>a&amp;b&lt;c&gt;&quot;d&quot;</VALUE>"), std::string::npos);
  DOM_Document_destroyNode(doc, doc);
}

TEST(CimWriters, CutsApplyToTheRawTextAndValuesGoWhole) {
  std::string answer;
  // 255 letters plus "&x" make 257 characters. The cut to 256 keeps the "&" and drops the "x", and
  // escaping comes afterwards, so the entity is written whole even though the result is longer
  // than 256.
  AppendCimPropertyStart(nullptr, &answer, (std::string(255, 'n') + "&x").c_str());
  EXPECT_EQ(answer, "<PROPERTY NAME=\"" + std::string(255, 'n') + "&amp;\" PROPAGATED=\"true\" TYPE=\"string\">\n");
  answer.clear();
  const std::string long_value(5000, 'v');
  // A value has no such cut: all 5000 characters are written.
  AppendCimPropertyValue(nullptr, &answer, long_value.c_str());
  EXPECT_EQ(answer, "<VALUE>" + long_value + "</VALUE>\n</PROPERTY>\n");
}

// The provider's own writer is the settings form, which applies each text it is
// handed, however often one request hands one over.
TEST(CimSettingsWriter, EveryTextIsAppliedByTheSettingsForm) {
  // This is a plain TEST without a fixture, so it prepares its own surroundings. The critical
  // sections are initialised before the working set is allocated.
  kovatest::TempDir dir;
  OSInitializeCriticalSections("test", __LINE__);
  // Puts the provider's own functions back into the hooks, because the real settings writer is
  // what is tested here.
  ResetCimProviderHooks();
  WorkingSet *ws = TnxKovaAllocateWorkingSet("test", __LINE__);
  ASSERT_NE(ws, nullptr);
  HttpRequest *request = kovatest::NewBareRequest(ws, -1, "127.0.0.1", "test");
  EXTENSION_CONTROL_BLOCK ecb{};
  ecb.cbSize = sizeof ecb;
  ecb.ConnID = request;
  EXPECT_EQ(TnxKovaCimHooks.SetObjectWorkingSet(&ecb, "RedirectQueryString=x"), 1);
  EXPECT_EQ(TnxKovaCimHooks.SetObjectWorkingSet(&ecb, "RedirectQueryString=y"), 1);
  ASSERT_NE(request->RedirectQueryString, nullptr);
  // The second text is appended to the first, giving "xy", which shows that both calls reached the
  // form and neither was dropped as a repeat.
  EXPECT_STREQ(request->RedirectQueryString, "xy");
  // Releases the pool group that belongs to the request, after the last look at its fields.
  TnxKovaClearPool(ws->MemoryRoot, request->MemoryGroup, "test", __LINE__);
}

}  // namespace
