// The request reader fed from memory: line reader, request lines, headers, server
// variables, If-Modified-Since, base64 and the spooled body.
#include "server/request_reader.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>

#include <cstring>
#include <set>
#include <string>

#include "server/connection_limits.h"
#include "tests/unit/server/reader_fixture.h"

namespace {

using kovatest::ReaderTest;

// Feeds requests to the reader as byte pieces and checks what it leaves in the request record.
// Feed queues the pieces, Parse runs the reader on request_, and a request that gets through
// reaches CountingCallback by way of the registered extension, which counts the call and copies
// the body. Other tests call a single step directly, such as ParseHttpMethod, and first give the
// request a variable table. The counter and the body copy are globals shared by the tests, so
// SetUp clears them.
int g_processed = 0;
std::string g_body;
// The body is copied during the call; a null buffer or a count of zero or less gives an empty
// string. Nothing here is locked, and Processed reads the counter as soon as Parse returns.
int CountingCallback(HttpRequest *request) {
  ++g_processed;
  g_body = request->Request != nullptr ? std::string(request->Request, request->LastReadCount > 0 ? request->LastReadCount : 0) : "";
  return 7;
}

class Reader : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    g_processed = 0;
    g_body.clear();
    kovatest::TestRequestCallback() = CountingCallback;
  }
  void TearDown() override {
    kovatest::TestRequestCallback() = nullptr;
    ReaderTest::TearDown();
  }
  // The buffer and its counters go in by address, so the reader can replace a buffer it outgrows
  // and the tests can inspect the final values in request_.
  int Parse() {
    return TnxKovaParseHttp(request_, &request_->DataInBuffer, &request_->DataInSize, &request_->BytesReceived,
                            &request_->BytesConsumed);
  }
  // Parses one request; how many times the extension was called for it.
  int Processed() {
    const int before = g_processed;
    Parse();
    return g_processed - before;
  }
  // Bytes received past the end of one line stay in the request's buffer, so successive calls walk
  // through the same input. An error turns into a marker text, and the caller can ask for the code
  // itself.
  std::string Line(int *code = nullptr) {
    char *line = nullptr;
    uint32_t length = 0;
    int c = GetHttpElement(TnxKovaConnectionLimits(request_->WorkingSet).MaxRequestHead, &request_->Socket, nullptr, root(), group(), &request_->DataInBuffer,
                           &request_->DataInSize, &request_->BytesReceived, &request_->BytesConsumed, &line, &length);
    if (code != nullptr) *code = c;
    return c == 0 ? std::string(line) : std::string("<error>");
  }
  std::string Var(const char *name) { return GetServerVariableValue(request_, name); }
};

TEST_F(Reader, LineReaderCutsAtLfAndCrlfKeepsBareCrAndStopsAtNul) {
  // The explicit length 6 keeps the NUL in the third piece. The bytes behind it are not lost but
  // come out as the next line, "ur".
  Feed({"one\r\ntw", "o\nthr\ree\n", std::string("fo\0ur\n", 6)});
  EXPECT_EQ(Line(), "one");
  EXPECT_EQ(Line(), "two");
  EXPECT_EQ(Line(), "thr\ree");
  EXPECT_EQ(Line(), "fo");
  EXPECT_EQ(Line(), "ur");
  int code = 0;
  EXPECT_EQ(Line(&code), "<error>");
  EXPECT_EQ(code, 10038);  // the peer closed; the socket is gone
  EXPECT_EQ(request_->Socket, -1);
}

TEST_F(Reader, LineAcrossReceivesSurvivesBufferGrowth) {
  std::string longLine(10000, 'x');
  std::vector<std::string> pieces;
  for (size_t i = 0; i < longLine.size(); i += 700) pieces.push_back(longLine.substr(i, 700));
  // The 10,000 characters arrive as fourteen pieces of 700 and one of 200; the line end has a
  // piece of its own, which also carries the whole next line.
  pieces.push_back("\r\nnext\n");
  Feed(pieces);
  EXPECT_EQ(Line(), longLine);
  EXPECT_GE(request_->DataInSize, 10000u);
  EXPECT_EQ(Line(), "next");
}

TEST_F(Reader, HeadLargerThanTheLimitIsClosedUnprocessed) {
  ws_->Limits.MaxRequestHead = 8192;
  // The head is 16 + 7 + 9000 + 4 = 9027 bytes, so it cannot fit the 8192 allowed, and the buffer
  // must not have grown beyond that either.
  Feed({"GET / HTTP/1.0\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n"});
  EXPECT_EQ(Processed(), 0);
  EXPECT_EQ(request_->Socket, -1);
  EXPECT_LE(request_->DataInSize, 8192u);
}

struct LineCase {
  const char *line;
  int method;
  const char *uri;
  const char *query;
  // The query's length plus one: 4 for "b=1", 2 for "q", and 0 without a query.
  int length;
  int major, minor;
};

TEST_F(Reader, RequestLines) {
  const LineCase cases[] = {
      {"get /a?b=1 hTTP/1.0", METHOD_GET, "/a", "b=1", 4, 1, 0},
      {"GET /a", METHOD_GET, "/a", "", 0, 0, 0},
      {"M-GET /x?q HTTP/1.1", METHOD_MGET, "/x", "q", 2, 1, 1},
      {"GET ", METHOD_GET, "", "", 0, 0, 0},
      {"FOO / HTTP/1.0", METHOD_UNKNOWN, nullptr, "", 0, 1, 0},
  };
  for (const auto &c : cases) {
    // A fresh record for each line keeps a field set by the line before from hiding one that was
    // left unset. The table comes before the parse, which stores QUERY_STRING in it.
    request_ = NewRequest();
    request_->ServerVariables = NewServerVariableTable(request_);
    ParseHttpMethod(c.line, static_cast<uint32_t>(strlen(c.line)), request_);
    EXPECT_EQ(request_->Method, c.method) << c.line;
    if (c.uri == nullptr) {
      EXPECT_EQ(request_->FullUri, nullptr) << c.line;
    } else {
      EXPECT_STREQ(request_->FullUri, c.uri) << c.line;
    }
    EXPECT_EQ(Var("QUERY_STRING"), c.query) << c.line;
    EXPECT_EQ(request_->RequestLength, c.length) << c.line;
    EXPECT_EQ(request_->MajorVersion, c.major) << c.line;
    EXPECT_EQ(request_->MinorVersion, c.minor) << c.line;
    EXPECT_STREQ(request_->RequestLine, c.line);
  }
  // "GET " has no URL: no PATH_INFO.
  EXPECT_EQ(Var("PATH_INFO"), "");
}

TEST_F(Reader, PostQueryAndPathInfo) {
  request_->ServerVariables = NewServerVariableTable(request_);
  const char *line = "POST /p?x=1 HTTP/1.0";
  ParseHttpMethod(line, static_cast<uint32_t>(strlen(line)), request_);
  EXPECT_EQ(request_->Method, METHOD_POST);
  EXPECT_STREQ(request_->PostQuery, "x=1");
  // A POST's query goes to PostQuery; Request is still null because no body has been read.
  EXPECT_EQ(request_->Request, nullptr);
  EXPECT_EQ(Var("PATH_INFO"), "/p");
  EXPECT_EQ(Var("REQUEST_METHOD"), "POST");
}

TEST_F(Reader, UnknownMethodIsProcessedWithRawBytesAndNoHeaders) {
  Feed({"FOO / HTTP/1.0\r\nCookie: a=1\r\n\r\n"});
  EXPECT_EQ(Processed(), 1);
  EXPECT_EQ(request_->Method, METHOD_UNKNOWN);
  EXPECT_EQ(request_->Cookie, nullptr);
  EXPECT_EQ(request_->MajorVersion, 1);
  // 16 bytes of request line, 11 of header and 4 of line ends make 31: the header was received and
  // sits unchanged at offset 16, though it filled no field.
  EXPECT_EQ(request_->BytesReceived, 31u);
  EXPECT_EQ(std::string(request_->DataInBuffer + 16, 11), "Cookie: a=1");
}

TEST_F(Reader, HeadersFillFieldsAndVariables) {
  Feed({"GET /x HTTP/1.0\r\nCookie: x=1\r\nCookie: y=2\r\nAccept-Language: en\r\n"
        "Authorization: Basic dXNlcjpwYXNz\r\nConnection: keep-alive\r\n"
        "Tarnex-HTTPServerVersion: 5\r\nTarnex-HTTPServerVersion: 16\r\nFile-Redirect: 1\r\n"
        "Tarnex-WBEM-UserName: " + std::string(40, 'u') + "\r\nUser-Agent: t\r\n"
        "Tarnex-Original-Protocol: HTTPS\r\nNoColon\r\n\r\n"});
  EXPECT_EQ(Processed(), 1);
  // The variable joins repeated headers with a newline, while the field keeps the last one.
  EXPECT_EQ(Var("HTTP_COOKIE"), "x=1\ny=2");
  EXPECT_STREQ(request_->Cookie, "y=2");
  EXPECT_NE(Var("ALL_HTTP").find("HTTP_ACCEPT_LANGUAGE: en"), std::string::npos);
  // Without a colon the line is stored as sent, not turned into capitals.
  EXPECT_NE(Var("ALL_HTTP").find("HTTP_NoColon"), std::string::npos);
  EXPECT_STREQ(request_->Credentials, "user:pass");
  EXPECT_EQ(request_->KeepAlive, 1);
  // The two version headers are combined by bits, so the second does not replace the first: 5 | 16
  // is 0x15, beneath the top bit.
  EXPECT_EQ(request_->PeerFlags, 0x80000000u | 5u | 16u);
  // The 40 characters sent are cut to 32.
  EXPECT_EQ(strlen(request_->WbemUserName), 32u);
  EXPECT_EQ(Var("USER_AGENT"), "t");
  EXPECT_EQ(Var("SERVER_PROTOCOL"), "HTTPS");  // off the main port
  int lines = 0;
  for (HeaderEntry *e = request_->Headers; e != nullptr; e = e->Next) ++lines;
  EXPECT_EQ(lines, 11);  // a line without a colon is in ALL_HTTP only
}

TEST_F(Reader, KeepAliveOnlyForTheWholeValueAndProtocolKeptOnTheMainPort) {
  ws_->Port = 2301;
  Feed({"GET / HTTP/1.0\r\nConnection: Keep-Alive, TE\r\nTarnex-Original-Protocol: HTTPS\r\n\r\n"});
  EXPECT_EQ(Processed(), 1);
  EXPECT_EQ(request_->KeepAlive, 0);
  EXPECT_EQ(Var("SERVER_PROTOCOL"), "HTTP");
}

TEST_F(Reader, ServerVariableRules) {
  request_->ServerVariables = NewServerVariableTable(request_);
  // A last argument of 1 replaces the value and 0 appends to it after a newline. A null result
  // here means an unknown name or an unchanged value.
  EXPECT_NE(TnxKovaPutServerVariable(request_, "QUERY", nullptr, "v", 1), nullptr);  // prefix lookup
  EXPECT_EQ(Var("QUERY_STRING"), "v");
  EXPECT_EQ(TnxKovaPutServerVariable(request_, "QUERY_STRING", nullptr, "v", 1), nullptr);  // same value
  EXPECT_EQ(TnxKovaPutServerVariable(request_, "NO_SUCH", nullptr, "v", 1), nullptr);
  // Only the name before the colon is rewritten: x-a-b becomes X_A_B, the value c-d keeps its
  // dash, and a line without a colon stays as it is.
  TnxKovaPutServerVariable(request_, "ALL_HTTP", "HTTP_", "x-a-b: c-d", 0);
  TnxKovaPutServerVariable(request_, "ALL_HTTP", "HTTP_", "plain-text", 0);
  EXPECT_EQ(Var("ALL_HTTP"), "HTTP_X_A_B: c-d\nHTTP_plain-text");
  EXPECT_EQ(Var("REMOTE_USER"), "");
}

// ALL_HTTP gains a line per header: its block grows by doubling and is filled in place,
// so many headers cost a few copies, not one per line, and every line is kept in order.
TEST_F(Reader, ManyHeaderLinesAreAppendedInPlace) {
  request_->ServerVariables = NewServerVariableTable(request_);
  std::string expected;
  // The set holds addresses, not texts, so its size counts the different blocks the value has
  // lived in.
  std::set<const char *> blocks;
  for (int i = 0; i < 2000; ++i) {
    const std::string line = "x-h" + std::to_string(i) + ": v" + std::to_string(i);
    blocks.insert(TnxKovaPutServerVariable(request_, "ALL_HTTP", "HTTP_", line.c_str(), 0));
    expected += (i ? "\n" : "") + ("HTTP_X_H" + std::to_string(i) + ": v" + std::to_string(i));
  }
  EXPECT_EQ(Var("ALL_HTTP"), expected);
  // The finished text has 37,779 characters, which doubling reaches in 16 steps even from one
  // byte, so 20 is a roomy bound; a new block for each line could give up to 2000.
  EXPECT_LT(blocks.size(), 20u);
  // A replacement still takes the new value whole.
  TnxKovaPutServerVariable(request_, "ALL_HTTP", nullptr, "only", 1);
  EXPECT_EQ(Var("ALL_HTTP"), "only");
  TnxKovaPutServerVariable(request_, "ALL_HTTP", nullptr, "more", 0);
  EXPECT_EQ(Var("ALL_HTTP"), "only\nmore");
}

TEST(IfModifiedSince, NormalisesTheThreeForms) {
  // The short weekday comes from the input and is not worked out from the date: 1 January 2069 is
  // a Tuesday, yet "Thursday" gives "Thu". Two-digit years turn at 70, so 69 is 2069 and 70 is
  // 1970. Text in none of the three forms comes back unchanged.
  const std::pair<const char *, const char *> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"Thursday, 01-Jan-69 00:00:00 GMT", "Thu, 01 Jan 2069 00:00:00 GMT"},
      {"Thursday, 01-Jan-70 00:00:00 GMT", "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"yesterday around noon, roughly", "yesterday around noon, roughly"},
      {"Sun Nov  6 08-49-37 1994", "Sun Nov  6 08-49-37 1994"},
      {"short", "short"},
  };
  for (const auto &[in, out] : cases) {
    char normal[512];
    NormalizeIfModifiedSince(in, normal, sizeof normal);
    EXPECT_STREQ(normal, out) << in;
  }
  // A good date followed by 200 blanks, 230 characters in all: it comes back as it was, not
  // normalised, although the output buffer has room for it.
  std::string huge = "Sunday, 06-Nov-94 08:49:37 GMT" + std::string(200, ' ');
  char normal[512];
  NormalizeIfModifiedSince(huge.c_str(), normal, sizeof normal);
  EXPECT_EQ(std::string(normal), huge);
}

TEST(DecodeBase64, DecodesCutsAndRefusesLeadingPadding) {
  char text[] = "dXNlcjpwYXNz";
  // Source and target are the same buffer, which works because four characters shrink to three
  // bytes: 12 give 9, and the string is ended after them.
  EXPECT_EQ(DecodeBase64(text, text, static_cast<int>(strlen(text))), 9);
  EXPECT_STREQ(text, "user:pass");
  char bad[] = "=abc";
  EXPECT_EQ(DecodeBase64(bad, bad, 4), -1);
  // The two characters after the last full group of four are dropped, so the result is still 9
  // bytes.
  char extra[] = "dXNlcjpwYXNzAB";
  EXPECT_EQ(DecodeBase64(extra, extra, static_cast<int>(strlen(extra))), 9);
  char padded[] = "YQ==";
  EXPECT_EQ(DecodeBase64(padded, padded, 4), 1);
  EXPECT_STREQ(padded, "a");
}

TEST_F(Reader, BodySpooledOverReceivesWithTrailingBytesDropped) {
  // Half of the body comes with the head and half in the next receive; the length of 10 ends it
  // just before TRAILING.
  Feed({"POST /p HTTP/1.0\r\nContent-length: 10\r\n\r\n01234", "56789TRAILING"});
  EXPECT_EQ(Processed(), 1);
  EXPECT_EQ(g_body, "0123456789");
  EXPECT_EQ(request_->SpoolTotal, 10);
  EXPECT_EQ(request_->Request[10], '\0');
  struct stat info {};
  ASSERT_EQ(stat(request_->SpoolPath, &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 10);
  // The variable keeps the blank that follows the colon.
  EXPECT_EQ(Var("CONTENT_LENGTH"), " 10");
}

TEST_F(Reader, LargeBodyKeepsItsFirstPartInMemoryAndAllInTheSpool) {
  const int total = 100000;
  std::string body(total, 'b');
  // Two marks on either side of the 49152-byte boundary: L is the last byte held in memory, while
  // N is found only in the spool, Request having a NUL in its place.
  body[49151] = 'L';
  body[49152] = 'N';
  std::vector<std::string> pieces = {"POST / HTTP/1.0\r\nContent-length: 100000\r\n\r\n"};
  for (int i = 0; i < total; i += 3000) pieces.push_back(body.substr(i, 3000));
  Feed(pieces);
  EXPECT_EQ(Processed(), 1);
  EXPECT_EQ(request_->LastReadCount, 49152);
  EXPECT_EQ(request_->Request[49151], 'L');
  EXPECT_EQ(request_->Request[49152], '\0');
  EXPECT_EQ(kovatest::ReadFile(request_->SpoolPath), body);
}

TEST_F(Reader, NoContentLengthNoSpool) {
  Feed({"POST / HTTP/1.0\r\n\r\n"});
  EXPECT_EQ(Processed(), 1);
  EXPECT_EQ(request_->SpoolPath, nullptr);
}

TEST_F(Reader, BadContentLengthsAreRefusedWithNoFile) {
  // In order: a negative length, trailing letters, a number of twenty digits, two differing
  // values, and a length above the limit of 1000 set below.
  const char *cases[] = {"Content-length: -5\r\n", "Content-length: 12abc\r\n",
                         "Content-length: 99999999999999999999\r\n", "Content-length: 3\r\nContent-length: 4\r\n",
                         "Content-length: 2000\r\n"};
  ws_->Limits.MaxRequestBody = 1000;
  for (const char *headers : cases) {
    request_ = NewRequest();
    g_processed = 0;
    Feed({std::string("POST / HTTP/1.0\r\n") + headers + "\r\nabcd"});
    EXPECT_EQ(Processed(), 0) << headers;
    EXPECT_EQ(g_processed, 0) << headers;
    EXPECT_EQ(request_->SpoolPath, nullptr) << headers;
  }
  // Even with the largest setting, a length past the 32-bit field is refused.
  ws_->Limits.MaxRequestBody = 0xFFFFFFFFu;
  request_ = NewRequest();
  g_processed = 0;
  // 3000000000 is below the configured 4294967295 but above 2147483647, the most a signed 32-bit
  // field can hold.
  Feed({"POST / HTTP/1.0\r\nContent-length: 3000000000\r\n\r\nabcd"});
  EXPECT_EQ(Processed(), 0);
  EXPECT_EQ(request_->SpoolPath, nullptr);
  request_ = NewRequest();
  // A repeated header is accepted when both values are the same number, even with an extra blank
  // before one of them.
  Feed({"POST / HTTP/1.0\r\nContent-length: 4\r\nContent-length:  4\r\n\r\nabcd"});
  EXPECT_EQ(Processed(), 1);
  EXPECT_EQ(g_body, "abcd");
}

// Bodies are framed by Content-length alone: any Transfer-Encoding closes the
// connection like a bad Content-length, before or after one, with nothing spooled.
TEST_F(Reader, TransferEncodingIsRefusedLikeABadContentLength) {
  // The rows vary the letter case, the blank after the colon, the order of the two headers and the
  // method; the GET has no body at all and is still refused.
  const char *cases[] = {
      "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
      "POST / HTTP/1.0\r\nContent-length: 4\r\ntransfer-encoding: chunked\r\n\r\nabcd",
      "POST / HTTP/1.0\r\nTRANSFER-ENCODING:identity\r\nContent-length: 4\r\n\r\nabcd",
      "GET /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  for (const char *text : cases) {
    request_ = NewRequest();
    g_processed = 0;
    Feed({text});
    EXPECT_EQ(Processed(), 0) << text;
    EXPECT_EQ(g_processed, 0) << text;
    EXPECT_EQ(request_->SpoolPath, nullptr) << text;
    EXPECT_EQ(request_->Socket, -1) << text;
  }
  // A header that only looks alike is no refusal.
  request_ = NewRequest();
  Feed({"GET /a HTTP/1.0\r\nX-Transfer-Encoding: chunked\r\n\r\n"});
  EXPECT_EQ(Processed(), 1);
}

TEST_F(Reader, GetKeepsItsQueryLengthDespiteContentLength) {
  // RequestLength is the two query characters plus one. The 500 bytes are never fed, so this also
  // shows that a GET does not wait for them.
  Feed({"GET /a?xy HTTP/1.0\r\nContent-length: 500\r\n\r\n"});
  EXPECT_EQ(Processed(), 1);
  EXPECT_EQ(request_->RequestLength, 3);
}

TEST_F(Reader, PeerCloseMidBodyIsNotProcessed) {
  // Four of the ten bytes arrive, then the feed reports a closed peer; the part received must not
  // be counted as a body.
  Feed({"POST / HTTP/1.0\r\nContent-length: 10\r\n\r\n0123"});
  EXPECT_EQ(Processed(), 0);
  EXPECT_EQ(request_->LastReadCount, 0);
}

TEST_F(Reader, FailedSpoolWriteHoldsNoBody) {
  // The cache directory is gone: the spool cannot be opened.
  ws_->ClientCache = DuplicatePoolString("/nonexistent/dir", root(), &ws_->MemoryGroup, "test", __LINE__);
  Feed({"POST / HTTP/1.0\r\nContent-length: 4\r\n\r\nabcd"});
  // The dispatcher answers the incomplete body itself; the extension never sees it.
  EXPECT_EQ(Processed(), 0);
  EXPECT_EQ(request_->LastReadCount, 0);
  EXPECT_EQ(request_->Request, nullptr);
  EXPECT_NE(request_->SpoolError, 0);
}

TEST_F(Reader, FailedSpoolWriteMidBodyHoldsNoBody) {
  // Files of this process may grow to 4 bytes: the body's write fails part-way.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  // By default SIGXFSZ ends the process; with the signal ignored, the write fails with EFBIG
  // instead, and that is the error checked below.
  const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The first 4 bytes are written; the write of the next receive fails.
  Feed({"POST / HTTP/1.0\r\nContent-length: 10\r\n\r\n0123", "456789"});
  // The result is held until the limit and the handler are restored, because a failing check would
  // otherwise print its message under the 4-byte limit, which matters when the output goes to a
  // file.
  const int processed = Processed();
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(processed, 0);
  EXPECT_EQ(request_->SpoolError, EFBIG);
  EXPECT_EQ(request_->LastReadCount, 0);
  EXPECT_EQ(request_->Request, nullptr);
  EXPECT_EQ(request_->SpoolFile, -1);
}

}  // namespace
