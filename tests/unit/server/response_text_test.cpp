// Reason phrases, status lines, header order, the response page and the DOCFORM rule.
#include "server/response_text.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Codes with a phrase of their own give that phrase. Others give the name of their class and the
// number: 299 is Success, 599 is Server Error, and anything below 100 or from 600 up, such as 99,
// 700 or -5, is Reserved.
TEST(StatusText, Table) {
  struct Case {
    int code;
    const char *text;
  } cases[] = {
      {200, "Ok"},
      {302, "Moved Temporarily"},
      {410, "Length Required"},
      {413, "Request Uri Too Large"},
      {450, "Nym Login Required"},
      {503, "Service unavailable"},
      {510, "Not Extended"},
      {299, "Status Code Class, Success, Code 299"},
      {99, "Status Code Class, Reserved, Code 99"},
      {700, "Status Code Class, Reserved, Code 700"},
      {150, "Status Code Class, Informational, Code 150"},
      {399, "Status Code Class, Redirection, Code 399"},
      {418, "Status Code Class, Client Error, Code 418"},
      {599, "Status Code Class, Server Error, Code 599"},
      {-5, "Status Code Class, Reserved, Code -5"},
  };
  for (const Case &c : cases) {
    char out[kStatusTextSize];
    EXPECT_STREQ(GetHttpStatusText(c.code, out), c.text) << c.code;
    // With no buffer the caller still gets the same text through the returned pointer.
    EXPECT_STREQ(GetHttpStatusText(c.code, nullptr), c.text) << c.code;
  }
}

TEST(StatusText, AtMost79Characters) {
  char out[kStatusTextSize];
  // The smallest int, written as a subtraction because 2147483648 does not fit an int literal. It
  // has the longest decimal form, 11 characters; after the 34 of "Status Code Class, Reserved,
  // Code " that would make 45.
  GetHttpStatusText(-2147483647 - 1, out);
  EXPECT_LT(strlen(out), 80u);
}

// The code is padded to three places, so 99 follows two blanks. HTTP/1.1 needs both the flag and a
// minor version of 1: the row with the flag and minor 0 gives 1.0, and so does the row with minor
// 1 but no flag.
TEST(StatusLine, Table) {
  struct Case {
    int status;
    bool http11;
    int minor;
    const char *line;
  } cases[] = {
      {200, false, 1, "HTTP/1.0 200 Ok"},
      {410, false, 0, "HTTP/1.0 410 Length Required"},
      {299, false, 0, "HTTP/1.0 299 Status Code Class, Success, Code 299"},
      {99, false, 0, "HTTP/1.0  99 Status Code Class, Reserved, Code 99"},
      {700, false, 0, "HTTP/1.0 700 Status Code Class, Reserved, Code 700"},
      {200, true, 1, "HTTP/1.1 200 Ok"},
      {510, true, 0, "HTTP/1.0 510 Not Extended"},
  };
  for (const Case &c : cases) EXPECT_EQ(FormatStatusLine(c.status, c.http11, c.minor), c.line);
}

// Extra headers come last, in the order given. One with an empty value (X-Empty) or an empty name
// is dropped whole, so four entries give two lines.
TEST(HeaderLines, OrderWithEverything) {
  ResponseHeaderFacts facts;
  facts.status = 200;
  facts.date = "Thu, 01 Jan 1970 00:00:00 GMT";
  facts.hasBody = true;
  facts.contentType = "text/html";
  facts.contentLength = 1024;
  facts.setCookie = "Tarnex-KOVD=abc";
  facts.extraHeaders = {{"X-One", "1"}, {"X-Empty", ""}, {"", "v"}, {"X-Two", "2"}};
  std::vector<std::string> expected = {
      "Date: Thu, 01 Jan 1970 00:00:00 GMT", "Server: TarnexHTTPServer/5.94", "Content-type: text/html",
      "Content-length: 1024", "Set-Cookie: Tarnex-KOVD=abc", "X-One: 1", "X-Two: 2"};
  EXPECT_EQ(ResponseHeaderLines(facts), expected);
}

// On a 401 the challenge goes ahead of Date, and the content lines are left out even though a
// body, a type and a length are all set.
TEST(HeaderLines, Unauthorized) {
  ResponseHeaderFacts facts;
  facts.status = 401;
  facts.realm = "TarnexKOVDRealm";
  facts.date = "D";
  facts.hasBody = true;
  facts.contentType = "text/html";
  facts.contentLength = 10;
  std::vector<std::string> expected = {"WWW-Authenticate: Basic realm=\"TarnexKOVDRealm\"", "Date: D",
                                       "Server: TarnexHTTPServer/5.94"};
  EXPECT_EQ(ResponseHeaderLines(facts), expected);
}

// Without hasBody the type and length are ignored, which leaves Date and Server. With a body of
// length 0 the type line is sent but no length line.
TEST(HeaderLines, NoBodyNoContentLines) {
  ResponseHeaderFacts facts;
  facts.date = "D";
  facts.contentType = "text/html";
  facts.contentLength = 10;
  EXPECT_EQ(ResponseHeaderLines(facts).size(), 2u);
  facts.hasBody = true;
  facts.contentLength = 0;
  std::vector<std::string> expected = {"Date: D", "Server: TarnexHTTPServer/5.94", "Content-type: text/html"};
  EXPECT_EQ(ResponseHeaderLines(facts), expected);
}

TEST(ResponsePage, TemplateShape) {
  std::string page = kResponsePageTemplate;
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(page.rfind("<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML//EN\">\r\n<!.DOCFORM=tnxhsrf><html>", 0), 0u);
  EXPECT_NE(page.find("<!.StringHttpRequest=Response><hr>"), std::string::npos);
  // 14 is the length of the two closing tags, 7 characters each.
  EXPECT_EQ(page.substr(page.size() - 14), "</body></html>");
  // The first line feed must come directly after the first carriage return; later line ends are
  // not looked at.
  EXPECT_EQ(page.find('\n') - 1, page.find('\r'));
  std::string name;
  EXPECT_EQ(FindDocFormName(page, &name), DocFormKind::kNamed);
  EXPECT_EQ(name, "tnxhsrf");
}

// A name has one to eight letters, digits, underscores or hyphens. Eight characters pass; nine are
// refused rather than cut to eight. The keyword matches in either case, and the end of the text
// closes a name as well as ">" does.
TEST(DocForm, NameRule) {
  struct Case {
    const char *text;
    DocFormKind kind;
    const char *name;
  } cases[] = {
      {"<html>no form</html>", DocFormKind::kNone, ""},
      {"<!.DOCFORM=abcdefgh>", DocFormKind::kNamed, "abcdefgh"},
      {"x<!.docform=Ab_-9>y", DocFormKind::kNamed, "Ab_-9"},
      {"<!.DOCFORM=abcdefghi>", DocFormKind::kRefused, ""},
      {"<!.DOCFORM=../x>", DocFormKind::kRefused, ""},
      {"<!.DOCFORM=../../ab>", DocFormKind::kRefused, ""},
      {"<!.DOCFORM=a/b>", DocFormKind::kRefused, ""},
      {"<!.DOCFORM=a b>", DocFormKind::kRefused, ""},
      {"<!.DOCFORM=>", DocFormKind::kRefused, ""},
      {"<!.DOCFORM=abc", DocFormKind::kNamed, "abc"},
  };
  for (const Case &c : cases) {
    // A fresh string for each case, so the comparison below also shows that a refused or absent
    // form leaves no name behind.
    std::string name;
    EXPECT_EQ(FindDocFormName(c.text, &name), c.kind) << c.text;
    EXPECT_EQ(name, c.name) << c.text;
  }
}

}  // namespace
