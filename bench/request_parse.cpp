// Request parsing to the dispatcher hand-off, fed from memory, against the
// http_parser library on the same bytes; each case is printed as a ratio.
#include <http_parser.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/foundation.h"
#include "server/http_request.h"
#include "server/line_reader.h"
#include "server/request_reader.h"
#include "server/server.h"

#include "ratio_reporter.h"

namespace {

// Times the server's request parser and http_parser on the same three request texts and reports
// each pair as a ratio. ParseKova installs a receive function that copies from a string, so the
// parser runs its normal receive path with no network traffic. That function has no context
// argument, so the text and read position travel through two globals which ParseKova must set
// before parsing. ParsePeer hands the whole text to http_parser in one call. The texts are globals
// because the registered cases keep pointers to them.
const std::string kShortGet = "GET / HTTP/1.0\r\n\r\n";
const std::string kBrowserGet =
    "GET /tnxlogin.htm?RedirectUrl=/&RedirectQueryString= HTTP/1.1\r\n"
    "Host: 127.0.0.1:2301\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://127.0.0.1:2301/\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: Tarnex-KOVD=0123456789ABCDEF0123456789ABCDEF; lang=eng; theme=dark\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "\r\n";
// The declared length is 0, so the request is complete at the blank line and no body bytes follow.
const std::string kPostHead =
    "POST /Proxy/Verify?x=1 HTTP/1.0\r\n"
    "Content-type: application/x-www-form-urlencoded\r\n"
    "Content-length: 0\r\n"
    "Tarnex-HTTPServerVersion: 594\r\n"
    "User-Agent: TnxKOVA\r\n"
    "\r\n";

const std::string *g_feed = nullptr;
size_t g_offset = 0;
// Copies the smaller of what is left and what the caller asked for, then advances the offset. With
// the 18-byte short GET and a 10-byte buffer, successive calls return 10, 8 and 0, each with error
// 0.
int FeedReceive(int, SSL *, char *buffer, int size, int *error) {
  *error = 0;
  size_t left = g_feed->size() - g_offset;
  size_t n = left < static_cast<size_t>(size) ? left : static_cast<size_t>(size);
  memcpy(buffer, g_feed->data() + g_offset, n);
  g_offset += n;
  return static_cast<int>(n);
}

struct Instance {
  WorkingSet *ws = nullptr;
  int socket = -1;
  Instance() {
    OSInitializeCriticalSections("bench", __LINE__);
    ws = TnxKovaAllocateWorkingSet("bench", __LINE__);
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    socket = pair[0];
    TnxKovaSetReceiveFunction(FeedReceive);
  }
};

void ParseKova(benchmark::State &state, const std::string *text) {
  // Built on the first call and shared by the three cases, so the working set and socket pair are
  // set up once, outside the timed loop.
  static Instance instance;
  g_feed = text;
  for (auto _ : state) {
    // Each pass starts from kNewGroup. The allocation takes the variable by address, and the value
    // it leaves there ties the record to the group cleared below.
    PoolGroup group = kNewGroup;
    auto *request = static_cast<HttpRequest *>(
        TnxKovaCallocMemory(&instance.ws->MemoryRoot, &group, 1, sizeof(HttpRequest), "bench", __LINE__));
    request->MemoryGroup = group;
    request->WorkingSet = instance.ws;
    request->Socket = instance.socket;
    // Descriptor 0 is a valid file, so a zeroed field would not mean that no file is open.
    request->SpoolFile = -1;
    // Rewinds the feed. Without this, every pass after the first would receive 0 bytes and time an
    // empty input.
    g_offset = 0;
    benchmark::DoNotOptimize(TnxKovaParseHttp(request, &request->DataInBuffer, &request->DataInSize,
                                              &request->BytesReceived, &request->BytesConsumed));
    // The record itself was allocated under this group, so nothing may use request after this
    // call.
    TnxKovaClearPool(instance.ws->MemoryRoot, group, "bench", __LINE__);
  }
  // The total over the run: 1000 iterations of the 18-byte text count as 18000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

// http_parser treats a nonzero result from a data callback as an error and stops, so all three
// return 0 to let it reach the end.
int OnHeaderField(http_parser *, const char *, size_t) { return 0; }
int OnHeaderValue(http_parser *, const char *, size_t) { return 0; }
int OnUrl(http_parser *, const char *, size_t) { return 0; }

void ParsePeer(benchmark::State &state, const std::string *text) {
  http_parser_settings settings;
  // Clears every callback, so it has to run before the three assignments.
  http_parser_settings_init(&settings);
  settings.on_url = OnUrl;
  settings.on_header_field = OnHeaderField;
  settings.on_header_value = OnHeaderValue;
  for (auto _ : state) {
    // A new parser each pass keeps the state left by the previous message out of the next one.
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    benchmark::DoNotOptimize(http_parser_execute(&parser, &settings, text->data(), text->size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

// Prints the usual table, then each case's time as a ratio to http_parser's.
}  // namespace

BENCHMARK_CAPTURE(ParseKova, short_get, &kShortGet)->Name("kova/short_get");
BENCHMARK_CAPTURE(ParseKova, browser_get, &kBrowserGet)->Name("kova/browser_get");
BENCHMARK_CAPTURE(ParseKova, post_head, &kPostHead)->Name("kova/post_head");
BENCHMARK_CAPTURE(ParsePeer, short_get, &kShortGet)->Name("http_parser/short_get");
BENCHMARK_CAPTURE(ParsePeer, browser_get, &kBrowserGet)->Name("http_parser/browser_get");
BENCHMARK_CAPTURE(ParsePeer, post_head, &kPostHead)->Name("http_parser/post_head");

int main(int argc, char **argv) {
  std::vector<kovabench::Ratio> ratios;
  // The names put together here must equal those registered above, for example "kova/" plus
  // "short_get" for the first case.
  for (const char *name : {"short_get", "browser_get", "post_head"}) {
    ratios.push_back({std::string(name) + " TnxKovaParseHttp / http_parser_execute", std::string("kova/") + name,
                      std::string("http_parser/") + name});
  }
  return kovabench::RunWithRatios(argc, argv, ratios);
}
