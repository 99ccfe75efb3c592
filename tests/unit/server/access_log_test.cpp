// The access-log line: format and masking.
#include "server/access_log.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace {

TEST(AccessLogLine, Format) {
  AccessLogFacts facts;
  facts.clientAddress = inet_addr("127.0.0.1");
  facts.socket = 7;
  facts.status = 200;
  facts.extensionName = "/agent";
  facts.sessionUser = "admin";
  facts.sessionGroup = "Administrator";
  facts.userGroup = "Administrator";
  facts.requestLine = "GET /agent/x.htm HTTP/1.0";
  EXPECT_EQ(FormatAccessLogLine(facts),
            "0100007F[  7] 200 /agent admin:Administrator Administrator GET /agent/x.htm HTTP/1.0\r\n");
}

// Missing texts keep their separators. The widths are minimums: 99 gains a blank, and socket 1234
// is not cut.
TEST(AccessLogLine, MissingTextsAreEmpty) {
  AccessLogFacts facts;
  facts.clientAddress = inet_addr("10.1.2.3");
  facts.socket = 1234;
  facts.status = 99;
  facts.requestLine = "FOO /";
  EXPECT_EQ(FormatAccessLogLine(facts), "0302010A[1234]  99  :  FOO /\r\n");
}

// A value is masked when its whole name matches, in any case, up to the next &, semicolon or
// blank. Control characters become %XX, so a request cannot break the log line.
TEST(AccessLogLine, Masking) {
  struct Case {
    const char *line;
    const char *logged;
  } cases[] = {
      {"GET /a HTTP/1.0", "GET /a HTTP/1.0"},
      {"GET /login?user=bob&password=s3cret HTTP/1.0", "GET /login?user=bob&password=*** HTTP/1.0"},
      {"GET /l?PassWord=x&ConfPassword=y&tkn=z&a=1", "GET /l?PassWord=***&ConfPassword=***&tkn=***&a=1"},
      {"GET /tnxopts.htm?Login=x;password=p;a=1 HTTP/1.0", "GET /tnxopts.htm?Login=x;password=***;a=1 HTTP/1.0"},
      {"GET /l?mypassword=v&password HTTP/1.0", "GET /l?mypassword=v&password HTTP/1.0"},
      {"GET /a\rb HTTP/1.0", "GET /a%0Db HTTP/1.0"},
      {"GET /a\x7f\x01 HTTP/1.0", "GET /a%7F%01 HTTP/1.0"},
      {"GET /l?password=a\rb&c=\n HTTP/1.0", "GET /l?password=***&c=%0A HTTP/1.0"},
      {"GET /l?&&password=", "GET /l?&&password=***"},
  };
  for (const Case &c : cases) EXPECT_EQ(MaskRequestLine(c.line), c.logged) << c.line;
}

}  // namespace
