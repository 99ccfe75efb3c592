// The same-origin test of state-changing requests: Origin, else Referer, against Host.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "request_harness.h"
#include "server/header_table.h"
#include "server/same_origin.h"
#include "server/working_set.h"
#include "security_fixture.h"

namespace {

struct Case {
  const char *what;
  std::vector<std::pair<const char *, const char *>> headers;
  bool same;
};

class SameOrigin : public kovatest::HermeticTest {};

TEST_F(SameOrigin, OriginOrRefererMustNameTheHostHeader) {
  const Case cases[] = {
      {"neither Origin nor Referer", {{"Host", "server:2381"}}, true},
      {"neither, and no Host", {}, true},
      {"the same origin", {{"Host", "server:2381"}, {"Origin", "https://server:2381"}}, true},
      {"host without case", {{"host", "SERVER:2381"}, {"origin", "https://server:2381"}}, true},
      {"default ports", {{"Host", "server"}, {"Origin", "https://server:443"}}, true},
      {"Host with the scheme's default", {{"Host", "server:80"}, {"Origin", "http://server"}}, true},
      {"a Referer with a path", {{"Host", "server:2381"}, {"Referer", "https://server:2381/tnxlogin.htm?a=b"}}, true},
      {"Origin wins over Referer", {{"Host", "s:1"}, {"Origin", "http://s:1"}, {"Referer", "http://evil/"}}, true},
      {"IPv6", {{"Host", "[::1]:2381"}, {"Origin", "https://[::1]:2381"}}, true},
      {"another host", {{"Host", "server:2381"}, {"Origin", "https://evil:2381"}}, false},
      {"another port", {{"Host", "server:2381"}, {"Origin", "https://server:2382"}}, false},
      {"a default port against another", {{"Host", "server:2381"}, {"Origin", "https://server"}}, false},
      {"Origin null", {{"Host", "server"}, {"Origin", "null"}}, false},
      {"no Host", {{"Origin", "https://server"}}, false},
      {"an unparsable Origin", {{"Host", "server"}, {"Origin", "server"}}, false},
      {"another scheme", {{"Host", "server"}, {"Origin", "ftp://server"}}, false},
      {"user info", {{"Host", "server"}, {"Referer", "http://server@evil/"}}, false},
      {"a bad port", {{"Host", "server:99999"}, {"Origin", "http://server:99999"}}, false},
      {"a foreign Referer", {{"Host", "server"}, {"Referer", "http://evil/server"}}, false},
  };
  kovatest::SecurityInstance ws{dir_.path()};
  for (const Case &c : cases) {
    // Each case gets a new request, because headers are appended and those of an earlier case
    // would otherwise take part in the comparison.
    HttpRequest *request = kovatest::NewBareRequest(ws.get(), -1, "127.0.0.1", "test");
    for (const auto &[name, value] : c.headers)
      AddHeaderEntry(&ws->MemoryRoot, &request->MemoryGroup, &request->Headers, name, value, HEADER_APPEND);
    EXPECT_EQ(IsSameOriginRequest(request), c.same) << c.what;
    TnxKovaClearPool(ws->MemoryRoot, request->MemoryGroup, "test", __LINE__);
  }
}

TEST_F(SameOrigin, AStateChangeNeedsAPostOfTheSameOrigin) {
  // Both conditions are needed. The GET without Origin would pass the origin test and fails on its
  // method alone, the cross-origin POST fails on its origin alone, and M-POST does not count as a
  // POST.
  const struct {
    const char *what;
    int32_t method;
    const char *line;
    const char *origin;
    bool change;
  } cases[] = {
      {"a same-origin POST", METHOD_POST, "POST /x HTTP/1.1", "https://server:2381", true},
      {"a POST of a client without Origin and Referer", METHOD_POST, "POST /x HTTP/1.1", nullptr, true},
      {"a GET", METHOD_GET, "GET /x?a=b HTTP/1.1", "https://server:2381", false},
      {"a GET without Origin and Referer", METHOD_GET, "GET /x?a=b HTTP/1.1", nullptr, false},
      {"M-POST", METHOD_MPOST, "M-POST /x HTTP/1.1", nullptr, false},
      {"a cross-origin POST", METHOD_POST, "POST /x HTTP/1.1", "https://evil:2381", false},
  };
  kovatest::SecurityInstance ws{dir_.path()};
  // A missing request is answered with false, not dereferenced.
  EXPECT_FALSE(IsSameOriginPost(nullptr));
  for (const auto &c : cases) {
    HttpRequest *request = kovatest::NewBareRequest(ws.get(), -1, "127.0.0.1", "test");
    // The bare request has not been read from a connection, so the method and the request line are
    // filled in by hand. The line points at a string literal, so it must not be written to.
    request->Method = c.method;
    request->RequestLine = const_cast<char *>(c.line);
    AddHeaderEntry(&ws->MemoryRoot, &request->MemoryGroup, &request->Headers, "Host", "server:2381", HEADER_APPEND);
    // A null origin leaves the header out altogether; an empty header would be a different case,
    // since the request passes only when Origin is absent.
    if (c.origin != nullptr)
      AddHeaderEntry(&ws->MemoryRoot, &request->MemoryGroup, &request->Headers, "Origin", c.origin, HEADER_APPEND);
    EXPECT_EQ(IsSameOriginPost(request), c.change) << c.what;
    TnxKovaClearPool(ws->MemoryRoot, request->MemoryGroup, "test", __LINE__);
  }
}

}  // namespace
