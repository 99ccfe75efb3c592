// The whole request road over any bytes: one connection through the real reader
// (request line, headers, body framing and spooling) and the dispatcher, to either a
// small extension or the plain files of a document directory. Besides the sanitizers'
// findings, an answer that carries the bytes of a file outside the document directory
// is a finding. (request_reader stops at the dispatcher's door with no extension.)
//   byte 0: bits 0-5 the size of the pieces the reader receives, minus 1; bit 6: the
//   "/" extension writes its own answer, else it sends the mapped file through support
//   code 2000 as the built-in extension does; bit 7: "/agent" writes its own answer,
//   else it has no procedure.
//   the rest: what the client sends before it closes.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "foundation/foundation.h"
#include "pages/pages.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/line_reader.h"
#include "server/pool_strings.h"
#include "server/request_reader.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "tnxkova/isapi.h"
#include "tnxkova/lifecycle.h"
#include "tests/support/request_harness.h"

namespace {

// The secret file's text. Its control bytes never survive the URL filter or the
// percent-encoding of reflected request text, so a status page that repeats the request
// cannot produce it: only reading the file can.
const char kSecret[] = "KOVA\x01FUZZ\x02OUTSIDE\x03THE\x04DOCUMENT\x05DIRECTORY";

struct Feed {
  const uint8_t *data = nullptr;
  size_t left = 0;
  size_t piece = 1;
} g_feed;

int FeedReceive(int, SSL *, char *buffer, int size, int *error) {
  *error = 0;
  if (g_feed.left == 0) return 0;
  size_t n = g_feed.piece;
  if (n > g_feed.left) n = g_feed.left;
  if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
  memcpy(buffer, g_feed.data, n);
  g_feed.data += n;
  g_feed.left -= n;
  return static_cast<int>(n);
}

// The extension reads what an extension usually reads and answers briefly.
DWORD Answer(EXTENSION_CONTROL_BLOCK *ecb) {
  static const char *const names[] = {"ALL_HTTP", "QUERY_STRING", "PATH_INFO", "HTTP_COOKIE", "CONTENT_LENGTH",
                                      "SERVER_PROTOCOL", "URL", "NOT_A_VARIABLE"};
  char value[512];
  for (const char *name : names) {
    DWORD size = sizeof value;
    ecb->GetServerVariable(ecb->ConnID, const_cast<char *>(name), value, &size);
    DWORD tiny = 1;
    ecb->GetServerVariable(ecb->ConnID, const_cast<char *>(name), value, &tiny);
  }
  if (ecb->cbTotalBytes > ecb->cbAvailable) {
    char body[256];
    DWORD size = sizeof body;
    ecb->ReadClient(ecb->ConnID, body, &size);
  }
  char text[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nfuzz\r\n";
  DWORD length = sizeof text - 1;
  ecb->WriteClient(ecb->ConnID, text, &length, 0);
  return HSE_STATUS_SUCCESS;
}

// Sends the mapped file, as the built-in "/" extension does for plain files.
DWORD SendFile(EXTENSION_CONTROL_BLOCK *ecb) {
  DWORD none = 0;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_GENERIC_FILE, nullptr, &none, nullptr);
  return HSE_STATUS_SUCCESS;
}

struct Instance {
  WorkingSet *ws = nullptr;
  StartupParameters parameters{};
  std::string docs;
  KOVAIsapiReference *root_extension = nullptr;
  KOVAIsapiReference *agent_extension = nullptr;
};

void WriteText(const std::string &path, const char *text) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  fputs(text, f);
  fclose(f);
}

KOVAIsapiReference *Register(Instance &in, const char *name, const std::string &urlBase) {
  KOVAIsapiReference record;
  TnxKovaInitIsapiReference(&record);
  snprintf(record.Name, sizeof record.Name, "%s", name);
  snprintf(record.UrlBase, sizeof record.UrlBase, "%s", urlBase.c_str());
  record.HttpExtensionProc = nullptr;
  KOVAIsapiReference *registered = nullptr;
  OSCriticalSection(CS_SERVER, "fuzz", __LINE__);
  TnxKovaRegisterIsapiReference(in.ws, &record, &registered);
  OSEndCriticalSection(CS_SERVER, "fuzz", __LINE__);
  if (registered == nullptr) abort();
  return registered;
}

// One instance for the whole run: a document directory with a page and a text, a
// secret file beside it, a cache for spooled bodies.
Instance &TheInstance() {
  static Instance *instance = [] {
    signal(SIGPIPE, SIG_IGN);
    auto *in = new Instance;
    char dir[] = "/tmp/kova-fuzz-road-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    const std::string top = dir;
    in->docs = top + "/docs";
    mkdir(in->docs.c_str(), 0700);
    mkdir((top + "/cache").c_str(), 0700);
    mkdir((in->docs + "/agent").c_str(), 0700);
    WriteText(top + "/secret.txt", kSecret);
    WriteText(in->docs + "/index.htm", "<html><body>index</body></html>\n");
    WriteText(in->docs + "/a.txt", "a text\n");
    WriteText(in->docs + "/agent/x.htm", "<p>agent</p>\n");

    OSInitializeCriticalSections("fuzz", __LINE__);
    TnxKovaServerHooks = kDefaultServerHooks;
    // The page engine renders the status and .htm pages the road reaches, so the
    // outside-file check covers them too.
    InstallPageHooks();
    in->ws = TnxKovaAllocateWorkingSet("fuzz", __LINE__);
    if (in->ws == nullptr) abort();
    WorkingSet *ws = in->ws;
    ws->ClientCache =
        DuplicatePoolString((top + "/cache").c_str(), &ws->MemoryRoot, &ws->MemoryGroup, "fuzz", __LINE__);
    ws->RequestLog = DuplicatePoolString((top + "/cache").c_str(), &ws->MemoryRoot, &ws->MemoryGroup, "fuzz", __LINE__);
    in->parameters.Size = sizeof(StartupParameters);
    snprintf(in->parameters.KOVAName, sizeof in->parameters.KOVAName, "fuzz");
    snprintf(in->parameters.WBEMDirectory, sizeof in->parameters.WBEMDirectory, "%s", top.c_str());
    ws->Parameters = &in->parameters;
    ws->Flags = 0x80;  // no URL serialisation: one request at a time anyway
    // The main port: local requests that come forwarded (the version header) reach the
    // extensions; the others get the HTTPS redirection page.
    ws->Port = 2301;
    in->root_extension = Register(*in, "/", in->docs);
    in->agent_extension = Register(*in, "/agent", in->docs + "/agent");
    TnxKovaSetReceiveFunction(FeedReceive);
    return in;
  }();
  return *instance;
}

HttpRequest *NewRequest(WorkingSet *ws, int fd) { return kovatest::NewSocketRequest(ws, fd, "fuzz"); }

void Release(HttpRequest *request) { kovatest::ReleaseSocketRequest(request, "fuzz"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Instance &in = TheInstance();
  in.root_extension->HttpExtensionProc = (data[0] & 0x40) ? Answer : SendFile;
  in.agent_extension->HttpExtensionProc = (data[0] & 0x80) ? Answer : nullptr;
  g_feed.data = data + 1;
  g_feed.left = size - 1;
  g_feed.piece = static_cast<size_t>(data[0] & 0x3f) + 1;

  // The answer goes into a socket pair and is read back once the request is over; the
  // pages of this directory are small enough to fit the pair's buffer.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  int buffer_size = 1 << 20;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  // The client's bytes come through the feed; its end of the socket says at once that it
  // sends nothing more, so that the server's graceful close does not wait.
  shutdown(pair[1], SHUT_WR);
  HttpRequest *request = NewRequest(in.ws, pair[0]);
  TnxKovaParseHttp(request, &request->DataInBuffer, &request->DataInSize, &request->BytesReceived,
                   &request->BytesConsumed);
  Release(request);

  std::string answer;
  fcntl(pair[1], F_SETFL, O_NONBLOCK);
  char piece[65536];
  for (;;) {
    ssize_t n = recv(pair[1], piece, sizeof piece, 0);
    if (n <= 0) break;
    answer.append(piece, static_cast<size_t>(n));
  }
  close(pair[1]);
  // A request that names the secret may see its own text again in a status page; only
  // an answer to a request that never named it proves the file was read.
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  if (input.find(kSecret) == std::string_view::npos && answer.find(kSecret) != std::string::npos) {
    fprintf(stderr, "request_road: a file outside the document directory was served\n");
    abort();
  }
  return 0;
}
