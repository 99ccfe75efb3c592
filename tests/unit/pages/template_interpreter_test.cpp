// The template interpreter: the tag forms, the lookup order, handler output read
// again, the nesting limits, form data and the output file.
#include <dirent.h>
#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

#include "pages/file_name_stack.h"
#include "pages/form_data.h"
#include "pages/managed_file.h"
#include "pages/template_interpreter.h"
#include "pages_fixture.h"

namespace kovatest {
namespace {

// Prints its argument in brackets: "[a b]", or "[]" without one.
int Echo(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) {
  const char *value = static_cast<HttpRequest *>(ecb->ConnID)->FormValue;
  print(ecb, "[%s]", value != nullptr ? value : "");
  return 0;
}
int First(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) { return print(ecb, "%s", "user-first"), 0; }
int PrintsSystemName(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) {
  return print(ecb, "%s", "<!.StringSystemName>"), 0;
}
int PrintsItselfOnce(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) { return print(ecb, "%s", "<!.Self1>"), 0; }
int PrintsItselfTwice(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) {
  return print(ecb, "%s", "<!.Self2><!.Self2>"), 0;
}

// Prints more than a tag file keeps in memory, ending in a tag of its own.
int PrintsLarge(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) {
  const std::string text = std::string(40000, 'L') + "<!.T=end>";
  return print(ecb, "%s", text.c_str()), 0;
}

const TagTableEntry kUserTable[] = {
    {"UserFirst", First},     {"T", Echo},
    {"Sys", PrintsSystemName}, {"Self1", PrintsItselfOnce},
    {"Self2", PrintsItselfTwice}, {"Large", PrintsLarge},
    {nullptr, nullptr},
};

// The streams opened for writing, by path.
std::vector<std::string> g_writeOpens;
FILE *CountingOpen(const char *path, const char *mode) {
  if (mode[0] != 'r') g_writeOpens.push_back(path);
  int flags = O_CLOEXEC | (mode[0] == 'r' ? O_RDONLY : O_WRONLY | O_CREAT | (mode[0] == 'a' ? O_APPEND : O_TRUNC));
  int fd = ::open(path, flags, 0600);
  return fd >= 0 ? fdopen(fd, mode[0] == 'r' ? "rb" : mode[0] == 'a' ? "ab" : "wb") : nullptr;
}

class TemplateTest : public PagesTest {
 protected:
  // Renders text as the extension's page.frm, asked for as page.htm; the bytes of the
  // output, or "<status N>" when the engine answered with a status.
  std::string Render(const std::string &text, const TagTableEntry *table = kUserTable) {
    EXPECT_TRUE(WriteFile(extensionBase_ + "/page.frm", text));
    return RenderPath(extensionBase_ + "/page.htm", HSE_REQ_SEND_GENERIC_FORM, table);
  }
  std::string RenderPath(const std::string &page, DWORD mode, const TagTableEntry *table = kUserTable) {
    char path[260];
    snprintf(path, sizeof path, "%s", page.c_str());
    TnxKovaServerHooks.ProcessHtmlForm(ecb(), mode, 1, path, const_cast<TagTableEntry *>(table));
    if (request_->StatusCode != 200) return "<status " + std::to_string(request_->StatusCode) + ">";
    last_ = request_->ResponsePath != nullptr ? request_->ResponsePath : "";
    return ReadFile(last_);
  }
  void Query(const char *query) { ecb()->lpszQueryString = const_cast<char *>(query); }
  std::string last_;
};

TEST_F(TemplateTest, TagForms) {
  ASSERT_TRUE(WriteFile(extensionBase_ + "/inc.frm", "INC<!.T=in>"));
  Query("N=5");
  struct Case {
    const char *page;
    const char *output;
  } cases[] = {
      {"a<!.T>b", "a[]b"},
      {"<!.T=a b>", "[a b]"},
      {"<!#inc.frm>!", "INC[in]!"},
      {"<!^N>|<!^M>|<!^M=def>|<!^N=def>", "5||def|5"},
      {"<!=Title>Default<!/Title>.", "Default."},
      {"x<!/X>y", "xy"},
      {"<!-- c --><!DOCTYPE html>", "<!-- c --><!DOCTYPE html>"},
      {"<!.Unknown>z", "z"},
      {"<!.T\n>", "<!.T\n>"},
      {"<!>e", "<!>user-firste"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(Render(c.page), c.output);
  }
}

TEST_F(TemplateTest, LookupOrderAndPrefixes) {
  // A page name that begins a row's name runs the first such row.
  EXPECT_EQ(Render("<!.StringSys>"), "testhost");
  EXPECT_EQ(Render("<!.userf>"), "user-first");
  // The empty name: the first user row, then the newest tag-stack entry.
  EXPECT_EQ(Render("<!.>"), "user-first");
  EXPECT_EQ(Render("<!.>", nullptr).rfind("function ObjectIsapiECB()\r\n{\r\nthis.cbSize = ", 0), 0u);
  // The first system row that a shortened name begins.
  EXPECT_EQ(Render("<!.ObjectIsapi>", nullptr).rfind("function ObjectIsapiECB()\r\n", 0), 0u);
  EXPECT_EQ(Render("<!.ObjectIsapiEx>", nullptr).rfind("function ObjectIsapiExtension(\r\n", 0), 0u);
  AddFormTag(request_, "UserFirst", "from-stack");
  AddFormTag(request_, "userfirst", "second");
  AddFormTag(request_, "StringSystemName", "stack-name");
  EXPECT_EQ(Render("<!.UserFirst>/<!.StringSystemName>"), "from-stack/stack-name");
  EXPECT_EQ(Render("<!.>"), "stack-name");
  // Code 2016 goes the same way: the first value stays.
  const char *name = "UserFirst";
  ecb()->ServerSupportFunction(request_, HSE_REQ_SET_FORM_TAG, const_cast<char *>(name), nullptr,
                               const_cast<char *>("third"));
  EXPECT_EQ(Render("<!.UserFirst>"), "from-stack");
}

TEST_F(TemplateTest, HandlerOutputIsReadAgainWithinBounds) {
  EXPECT_EQ(Render("<!.Sys>"), "testhost");
  const std::string once = Render("<!.Self1>");
  EXPECT_NE(once.find("<!-- Error; recursion or other error parsing "), std::string::npos);
  EXPECT_EQ(once.find("<!.Self1>"), std::string::npos);
  const std::string twice = Render("<!.Self2>");
  EXPECT_NE(twice.find("<!-- Error; recursion or other error parsing "), std::string::npos);
  EXPECT_LE(request_->FormCount, kMaxFormsPerRequest);

  // A page that includes itself shows the comment once and finishes.
  EndRequest(request_);
  request_ = NewRequest();
  const std::string self = Render("a<!#page.frm>b");
  EXPECT_EQ(self, "a<!-- Error; recursion or other error parsing " + extensionBase_ + "/page.frm -->b");
}

TEST_F(TemplateTest, TagOutputStaysInMemoryUnlessItIsLarge) {
  g_writeOpens.clear();
  SetManagedStreamOpener(CountingOpen);
  // Tags, nested tags, translations: only the page's output is a file.
  EXPECT_EQ(Render("a<!.T=1><!.Sys><!.UserFirst>b"), "a[1]testhostuser-firstb");
  EXPECT_EQ(g_writeOpens.size(), 1u);
  // Nothing of them is left to delete at the end: only the output is a temporary file.
  EXPECT_EQ(CountFileNames(request_->TempFiles), 1);
  if (!g_writeOpens.empty()) {
    EXPECT_EQ(g_writeOpens[0], last_);
  }
  // A large output becomes the tag file of its name, and is read again whole.
  g_writeOpens.clear();
  const std::string large = Render("<!.Large>!");
  SetManagedStreamOpener(nullptr);
  EXPECT_EQ(large, std::string(40000, 'L') + "[end]!");
  ASSERT_EQ(g_writeOpens.size(), 2u);
  EXPECT_NE(g_writeOpens[0], last_);
  EXPECT_FALSE(FileExists(g_writeOpens[0])) << "the tag file left with its processing";
  EXPECT_EQ(CountManagedFiles(), 0);
}

TEST_F(TemplateTest, FormDataIsDecodedOnceAndWrittenEscaped) {
  Query("a=%4G&b=%2541&c=x+y&v=%3Cb+id%3D%22q%22%3E%25s<!.T>");
  for (int i = 0; i < 3; ++i) EXPECT_STREQ(GetFormData(ecb()), "a=%4G&b=%41&c=x y&v=<b id=\"q\">%s<!.T>");
  EXPECT_STREQ(GetFormDataEx(ecb(), ""), "a=%4G&b=%41&c=x+y&v=<b+id=\"q\">%s<!.T>");
  EXPECT_STREQ(ecb()->lpszQueryString, "a=%4G&b=%2541&c=x+y&v=%3Cb+id%3D%22q%22%3E%25s<!.T>");
  EXPECT_EQ(Render("<!^b>|<!^c>|<!^v>"), "%41|x y|&lt;b id=&quot;q&quot;&gt;%s&lt;!.T&gt;");
  EXPECT_EQ(Render("<!^" + std::string(511, 'n') + "=d>"), "");

  // Decoding precedes the split at '&'.
  Query("Name=a%26b&x=1");
  request_->FormDataCopies = nullptr;
  EXPECT_EQ(Render("<!^Name>"), "a");

  // The body of a POST; other methods have none.
  char body[] = "p=1";
  ecb()->lpszMethod = const_cast<char *>("POST");
  ecb()->lpbData = reinterpret_cast<unsigned char *>(body);
  ecb()->cbAvailable = 3;
  request_->FormDataCopies = nullptr;
  EXPECT_STREQ(GetFormData(ecb()), "p=1");
  ecb()->lpszMethod = const_cast<char *>("PUT");
  request_->FormDataCopies = nullptr;
  EXPECT_EQ(GetFormData(ecb()), nullptr);
}

TEST_F(TemplateTest, OutputNamesTwinAndRetention) {
  request_->LogSocket = 23;
  request_->Thread = 1;
  ws_->Flags |= 0x2000000;  // TargetFileDelete off: outputs stay
  EXPECT_EQ(Render("one"), "one");
  const std::string cache = base_ + "/cache/USER0000/PORT08FD";
  EXPECT_EQ(last_, cache + "/page1_23.frm");

  // An output that exists already is written beside it and renamed over it.
  EXPECT_EQ(Render("two"), "two");
  EXPECT_EQ(Render("three"), "three");
  EXPECT_FALSE(FileExists(cache + "/page1_23.HHH"));
  EndRequest(request_);
  EXPECT_EQ(ReadFile(cache + "/page1_23.frm"), "three");

  // With TargetFileDelete on, nothing is left in the cache once the request ended.
  ::unlink((cache + "/page1_23.frm").c_str());
  ws_->Flags &= ~0x2000000u;
  request_ = NewRequest();
  request_->LogSocket = 23;
  request_->Thread = 1;
  EXPECT_EQ(Render("<!.T><!=A>x<!/A><!#missing.frm>"), "[]x" + std::string("<!-- Error; recursion or other error parsing ") +
                                                           extensionBase_ + "/missing.frm -->");
  EndRequest(request_);
  std::vector<std::string> left;
  if (DIR *d = opendir(cache.c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') left.push_back(e->d_name);
    }
    closedir(d);
  }
  EXPECT_TRUE(left.empty()) << left.front();
  request_ = NewRequest();

  // An output whose name cannot be made: the 404 page.
  snprintf(extension_.Name, sizeof extension_.Name, "/%s", std::string(240, 'a').c_str());
  EXPECT_EQ(Render("x"), "<status 404>");
}

TEST_F(TemplateTest, ModesDecideWhatIsInterpreted) {
  ASSERT_TRUE(WriteFile(extensionBase_ + "/plain.frm", "<!.T>"));
  // 2000 finds the file and never interprets it.
  EXPECT_EQ(RenderPath(extensionBase_ + "/plain.htm", HSE_REQ_SEND_GENERIC_FILE), "<!.T>");
  // 2013 interprets whatever it is given.
  ASSERT_TRUE(WriteFile(extensionBase_ + "/raw.txt", "<!.T=r>"));
  EXPECT_EQ(RenderPath(extensionBase_ + "/raw.txt", HSE_REQ_SEND_AS_FORM), "[r]");
  // 2001 only an .htm name with a .frm file.
  EXPECT_EQ(RenderPath(extensionBase_ + "/raw.txt", HSE_REQ_SEND_GENERIC_FORM), "<!.T=r>");
  EXPECT_EQ(RenderPath(extensionBase_ + "/missing.htm", HSE_REQ_SEND_GENERIC_FORM), "<status 404>");
}

struct Fetch {
  int port;
  std::string line;
};
std::vector<Fetch> g_fetches;
std::string g_fetchedFile;
int FakeFetch(EXTENSION_CONTROL_BLOCK *, int port, const char *requestLine, char *path) {
  g_fetches.push_back({port, requestLine});
  snprintf(path, 260, "%s", g_fetchedFile.c_str());
  return g_fetchedFile.empty() ? 404 : 200;
}

TEST_F(TemplateTest, RemoteTagsAreFetchedAndFallBackToTheLocalLookup) {
  TnxKovaServerHooks.FetchTagFile = FakeFetch;
  g_fetches.clear();
  g_fetchedFile.clear();
  // An unknown extension: the main port is asked; nothing comes, the bare name runs.
  EXPECT_EQ(Render("<!./far/T=a b\x01>"), "[a b\x01]");
  ASSERT_EQ(g_fetches.size(), 1u);
  EXPECT_EQ(g_fetches[0].port, 2301);
  EXPECT_EQ(g_fetches[0].line, "GET /Proxy/LookupTag/far?T=a%20b%01 HTTP/1.0");

  // An extension of another instance: its port; the fetched file is read as template.
  KOVAIsapiReference record;
  TnxKovaInitIsapiReference(&record);
  snprintf(record.Name, sizeof record.Name, "/other");
  snprintf(record.UrlBase, sizeof record.UrlBase, "%s", extensionBase_.c_str());
  snprintf(record.HostInetPort, sizeof record.HostInetPort, "49400");
  OSCriticalSection(CS_SERVER, "test", __LINE__);
  TnxKovaRegisterIsapiReference(ws_, &record, nullptr);
  OSEndCriticalSection(CS_SERVER, "test", __LINE__);
  g_fetchedFile = dir_ / "fetched.frm";
  ASSERT_TRUE(WriteFile(g_fetchedFile, "remote <!.T=r>"));
  request_->Language = const_cast<char *>("ENG");
  EXPECT_EQ(Render("<!./other/Tag> <!=/other/Title>d<!/Title>"), "remote [r] remote [r]");
  ASSERT_EQ(g_fetches.size(), 3u);
  EXPECT_EQ(g_fetches[1].port, 49400);
  EXPECT_EQ(g_fetches[2].line, "GET /Proxy/TranslateTag/other?Title HTTP/1.0");

  // No fetch while the named-form lock is held: the local lookup answers.
  request_->HoldsNamedFormLock = 1;
  EXPECT_EQ(Render("<!./other/T=x>"), "[x]");
  request_->HoldsNamedFormLock = 0;
  EXPECT_EQ(g_fetches.size(), 3u);
}

}  // namespace
}  // namespace kovatest
