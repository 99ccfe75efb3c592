// The page language from Accept-Language, and the mapping of URLs to files: default
// documents, prefixes, the length rule and URLs that do not begin with '/'.
#include "server/url_mapping.h"

#include <string>

#include "mapping_fixture.h"

namespace kovatest {
namespace {

// Checks how a request gets its page language and how its URL becomes a file path. The language
// tests first feed header texts straight to SelectLanguageFromAccept, then go through
// SelectRequestLanguage with requests from the fixture. The mapping tests lay out files in a
// temporary directory, call TnxKovaMapUrlToPath and compare PATH_TRANSLATED and, where it matters,
// MappedUrl and Error.
TEST(Language, AcceptLanguageTable) {
  // The default stays if the list names it anywhere; otherwise the first known entry wins,
  // whatever its q value. So "de-de,fr;q=0.5,en" keeps ENG because of en, but turns SPA into FRE.
  // In "de-de, fr" the blank after the comma keeps fr from matching.
  struct Case {
    const char *allHttp;
    const char *defaultLanguage;
    const char *expected;  // NULL: the default stays
  } cases[] = {
      {"HTTP_ACCEPT_LANGUAGE: de-de,fr;q=0.5,en", "ENG", nullptr},
      {"HTTP_ACCEPT_LANGUAGE: de-de,fr;q=0.5,en", "SPA", "FRE"},
      {"HTTP_ACCEPT_LANGUAGE: de-de, fr", "SPA", nullptr},
      {"HTTP_HOST: x\nHTTP_ACCEPT_LANGUAGE: EN-GB\nHTTP_X: fr", "GER", "ENG"},
      {"HTTP_ACCEPT_LANGUAGE: xx,pt-br,es", "SPA", nullptr},
      {"HTTP_ACCEPT_LANGUAGE: xx,pt-br,es", "ENG", "PT"},
      {"HTTP_ACCEPT_LANGUAGE: fr\r\nHTTP_X: de", "ENG", "FRE"},
      {"HTTP_ACCEPT_LANGUAGE: de-de", "ENG", nullptr},
      {"HTTP_HOST: x", "ENG", nullptr},
      {"", "ENG", nullptr},
  };
  for (const Case &c : cases) {
    const char *chosen = SelectLanguageFromAccept(c.allHttp, c.defaultLanguage);
    if (c.expected == nullptr) {
      EXPECT_EQ(chosen, nullptr) << c.allHttp << " / " << c.defaultLanguage;
    } else {
      ASSERT_NE(chosen, nullptr) << c.allHttp;
      EXPECT_STREQ(chosen, c.expected) << c.allHttp << " / " << c.defaultLanguage;
    }
  }
}

TEST_F(MappingTest, RequestLanguage) {
  ws_->DefaultLanguage = Pool("SPA");
  HttpRequest *request = NewRequest();
  AddHeader(request, "Accept-Language: de-de,fr;q=0.5,en");
  SelectRequestLanguage(request, nullptr);
  EXPECT_STREQ(request->Language, "FRE");
  // An extension with flag 0x10 always gets English pages.
  SelectRequestLanguage(request, Extension("/e", dir_.path(), KOVA_EXTENSION_ENGLISH_ONLY));
  EXPECT_STREQ(request->Language, "ENG");
  // Without an Accept-Language header the working set's DefaultLanguage is used.
  HttpRequest *plain = NewRequest();
  SelectRequestLanguage(plain, nullptr);
  EXPECT_STREQ(plain->Language, "SPA");
}

class UrlMappingTest : public MappingTest {
 protected:
  std::string Translated(HttpRequest *request) { return GetServerVariableValue(request, "PATH_TRANSLATED"); }
  // A null MappedUrl reads as "" here, so a test that must tell the two apart has to look at the
  // pointer itself.
  std::string Mapped(HttpRequest *request) { return request->MappedUrl != nullptr ? request->MappedUrl : ""; }
};

// The two results can differ: with only index.frm present, PATH_TRANSLATED ends in index.htm while
// MappedUrl names index.frm. A default document in either form beats an index document, and
// default.htm is the answer when nothing exists. The extension's own prefix is cut off, as are the
// first three segments of a /Proxy/ URL.
TEST_F(UrlMappingTest, DefaultDocumentsAndPrefixes) {
  struct Case {
    const char *name;
    const char *uri;
    std::vector<const char *> files;
    const char *translated;  // behind UrlBase
    const char *mapped;
  } cases[] = {
      {"/", "/", {"index.frm"}, "/index.htm", "/index.frm"},
      {"/", "/", {"index.frm", "default.htm"}, "/default.htm", "/default.htm"},
      {"/", "/", {"default.frm", "index.htm"}, "/default.htm", "/default.frm"},
      {"/", "/", {"index.htm"}, "/index.htm", "/index.htm"},
      {"/", "/", {}, "/default.htm", "/default.htm"},
      {"/", "/sub/", {"sub/index.htm"}, "/sub/index.htm", "/sub/index.htm"},
      {"/agent", "/agent", {}, "/default.htm", "/default.htm"},
      {"/agent", "/agent/", {"index.frm"}, "/index.htm", "/index.frm"},
      {"/agent", "/agent/x.htm", {}, "/x.htm", "/x.htm"},
      {"/", "/Proxy/10_1_2_3/49401/agent/x.htm", {}, "/agent/x.htm", "/agent/x.htm"},
      {"/", "/a/b.gif", {}, "/a/b.gif", "/a/b.gif"},
      // Without the '/' the file would lie in the sibling directory "<UrlBase>X".
      {"/", "X/y", {}, "/X/y", "X/y"},
      {"/", "*", {}, "/*", "*"},
  };
  int n = 0;
  for (const Case &c : cases) {
    // Each row gets its own directory, base0, base1 and so on, so that files written for one row
    // cannot serve as default documents for the next.
    std::string base = dir_ / ("base" + std::to_string(n++));
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    for (const char *file : c.files) ASSERT_TRUE(WriteFile(base + "/" + file, "x"));
    HttpRequest *request = NewRequest(c.uri);
    EXPECT_TRUE(TnxKovaMapUrlToPath(request, Extension(c.name, base)));
    EXPECT_EQ(Translated(request), base + c.translated) << c.uri;
    EXPECT_EQ(Mapped(request), c.mapped) << c.uri;
    EXPECT_EQ(request->Error, 0) << c.uri;
  }
}

// The index.htm file is needed as the alternative: with no file at all the mapping answers
// default.htm anyway, and the test could not tell whether the directory had been skipped.
TEST_F(UrlMappingTest, ADirectoryIsNoDefaultDocument) {
  ASSERT_EQ(::mkdir((dir_ / "default.htm").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(dir_ / "index.htm", "x"));
  HttpRequest *request = NewRequest("/");
  TnxKovaMapUrlToPath(request, Extension("/", dir_.path()));
  EXPECT_EQ(Translated(request), dir_ / "index.htm");
}

TEST_F(UrlMappingTest, OverLongPathsBecomeTooLong) {
  const std::string base = dir_.path();
  // The URL has 250 characters, so with the 10 added it reaches 260 before UrlBase is even
  // counted.
  HttpRequest *request = NewRequest(("/" + std::string(249, 'a')).c_str());
  TnxKovaMapUrlToPath(request, Extension("/", base));
  EXPECT_EQ(Translated(request), base + "/toolong.htm");
  EXPECT_EQ(request->Error, HSE_STATUS_URL_TOO_LONG);

  // The boundary: text + UrlBase + 10 reaching 260.
  const size_t room = kMaxMappedPath - 10 - base.size();
  // With a base of 30 characters room is 220: a URL of 219 gives 219 + 30 + 10 = 259 and is
  // mapped, one of 220 gives 260 and is refused.
  for (size_t length : {room - 1, room}) {
    HttpRequest *edge = NewRequest(("/" + std::string(length - 1, 'b')).c_str());
    TnxKovaMapUrlToPath(edge, Extension("/", base));
    bool tooLong = length >= room;
    EXPECT_EQ(Translated(edge) == base + "/toolong.htm", tooLong) << length;
    EXPECT_EQ(edge->Error, tooLong ? HSE_STATUS_URL_TOO_LONG : 0) << length;
  }
  // A directory URL counts the default document's name too.
  const size_t dirRoom = kMaxMappedPath - 10 - base.size() - strlen("default.htm");
  // With the same base of 30, the 11 characters of default.htm lower the limit to 209, so 208
  // passes and 209 does not.
  for (size_t length : {dirRoom - 1, dirRoom}) {
    // Two characters are taken off for the leading and the closing slash, which keeps the whole
    // URL at length.
    HttpRequest *edge = NewRequest(("/" + std::string(length - 2, 'c') + "/").c_str());
    TnxKovaMapUrlToPath(edge, Extension("/", base));
    bool tooLong = length >= dirRoom;
    EXPECT_EQ(Translated(edge) == base + "/toolong.htm", tooLong) << length;
    EXPECT_EQ(edge->Error, tooLong ? HSE_STATUS_URL_TOO_LONG : 0) << length;
  }
}

TEST_F(UrlMappingTest, OptionsUnknownMethodAndNoExtension) {
  HttpRequest *star = NewRequest("*", "127.0.0.1", METHOD_OPTIONS);
  EXPECT_TRUE(TnxKovaMapUrlToPath(star, Extension("/", dir_.path())));
  EXPECT_EQ(Translated(star), dir_.path() + "/*");
  // For OPTIONS the path is dropped and the result is the base directory with a slash; only "*" is
  // kept, as above.
  HttpRequest *options = NewRequest("/x", "127.0.0.1", METHOD_OPTIONS);
  TnxKovaMapUrlToPath(options, Extension("/", dir_.path()));
  EXPECT_EQ(Translated(options), dir_.path() + "/");

  // An unknown method counts as success but leaves both results unset, whereas a missing extension
  // makes the call fail.
  HttpRequest *raw = NewRequest("/x", "127.0.0.1", METHOD_UNKNOWN);
  EXPECT_TRUE(TnxKovaMapUrlToPath(raw, Extension("/", dir_.path())));
  EXPECT_EQ(Translated(raw), "");
  EXPECT_EQ(raw->MappedUrl, nullptr);

  HttpRequest *none = NewRequest("/x");
  EXPECT_FALSE(TnxKovaMapUrlToPath(none, nullptr));
  EXPECT_EQ(Translated(none), "");
}

}  // namespace
}  // namespace kovatest
