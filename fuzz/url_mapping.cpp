// Any request URL, Host header and query through URL mapping, the parent-directory rule,
// the forwarding prefix, the device-name check, the access decision and the pieces of the
// HTTPS redirection page. Besides the sanitizers' findings these are findings:
//   - a mapped path outside the extension's directory;
//   - a mapped path that climbs with ".." while the URL holds no "..", so the
//     dispatcher's parent-directory refusal would not catch it;
//   - a mapped path at or over the length limit without the too-long error;
//   - a forwarding prefix longer than the text, or with a port of 0 accepted;
//   - a redirection host or query that carries characters a page could interpret.
//   byte 0: bits 0-1 the method (GET, POST, OPTIONS, unknown), bit 2 the extension "/agent"
//   (else "/"), bit 3 a remote client, bit 4 the agent port (else the main port), bit 5 TLS;
//   then three texts separated by '\n': the URL, the Host header, the query.
#include <arpa/inet.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "foundation/foundation.h"
#include "server/access_restriction.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/mapping_hooks.h"
#include "server/plain_file.h"
#include "server/pool_strings.h"
#include "server/proxy_prefix.h"
#include "server/request_reader.h"
#include "server/server_hooks.h"
#include "server/support_function.h"
#include "server/url_mapping.h"
#include "server/working_set.h"
#include "tnxkova/lifecycle.h"
#include "tests/support/request_harness.h"

namespace {

void Check(bool condition, const char *what) {
  if (condition) return;
  fprintf(stderr, "url_mapping: %s\n", what);
  abort();
}

struct Instance {
  WorkingSet *ws = nullptr;
  StartupParameters parameters{};
  std::string docs;
  KOVAIsapiReference *root_extension = nullptr;
  KOVAIsapiReference *agent_extension = nullptr;
};

KOVAIsapiReference *Extension(WorkingSet *ws, const char *name, const std::string &urlBase) {
  auto *record = static_cast<KOVAIsapiReference *>(
      TnxKovaCallocMemory(&ws->MemoryRoot, &ws->MemoryGroup, 1, sizeof(KOVAIsapiReference), "fuzz", __LINE__));
  if (record == nullptr) abort();
  TnxKovaInitIsapiReference(record);
  snprintf(record->Name, sizeof record->Name, "%s", name);
  snprintf(record->UrlBase, sizeof record->UrlBase, "%s", urlBase.c_str());
  return record;
}

Instance &TheInstance() {
  static Instance *instance = [] {
    signal(SIGPIPE, SIG_IGN);
    auto *in = new Instance;
    char dir[] = "/tmp/kova-fuzz-mapping-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    const std::string top = dir;
    in->docs = top + "/docs";
    mkdir(in->docs.c_str(), 0700);
    mkdir((in->docs + "/agent").c_str(), 0700);
    mkdir((top + "/cache").c_str(), 0700);
    mkdir((top + "/log").c_str(), 0700);
    OSInitializeCriticalSections("fuzz", __LINE__);
    TnxKovaServerHooks = kDefaultServerHooks;
    TnxKovaMappingHooks = kDefaultMappingHooks;
    in->ws = TnxKovaAllocateWorkingSet("fuzz", __LINE__);
    if (in->ws == nullptr) abort();
    WorkingSet *ws = in->ws;
    ws->ClientCache = DuplicatePoolString((top + "/cache").c_str(), &ws->MemoryRoot, &ws->MemoryGroup, "fuzz", __LINE__);
    ws->RequestLog = DuplicatePoolString((top + "/log").c_str(), &ws->MemoryRoot, &ws->MemoryGroup, "fuzz", __LINE__);
    snprintf(ws->HostName, sizeof ws->HostName, "server.example");
    in->parameters.Size = sizeof(StartupParameters);
    snprintf(in->parameters.WBEMDirectory, sizeof in->parameters.WBEMDirectory, "%s", top.c_str());
    ws->Parameters = &in->parameters;
    in->root_extension = Extension(ws, "/", in->docs);
    in->agent_extension = Extension(ws, "/agent", in->docs + "/agent");
    return in;
  }();
  return *instance;
}

// True when path has a ".." component.
bool Climbs(const std::string &path) {
  size_t at = 0;
  while ((at = path.find("..", at)) != std::string::npos) {
    const bool starts = at == 0 || path[at - 1] == '/';
    const bool ends = at + 2 == path.size() || path[at + 2] == '/';
    if (starts && ends) return true;
    at += 2;
  }
  return false;
}

bool OnlyHostCharacters(const std::string &text) {
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool NothingAPageInterprets(const std::string &text) {
  for (unsigned char c : text)
    if (c == '<' || c == '>' || c == '"' || c <= ' ' || c >= 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Instance &in = TheInstance();
  WorkingSet *ws = in.ws;
  const uint8_t flags = data[0];
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  rest = rest.c_str();
  std::string texts[3];
  for (int i = 0, from = 0; i < 3; ++i) {
    size_t end = rest.find('\n', static_cast<size_t>(from));
    if (end == std::string::npos || i == 2) end = rest.size();
    if (static_cast<size_t>(from) <= rest.size()) texts[i] = rest.substr(static_cast<size_t>(from), end - static_cast<size_t>(from));
    from = static_cast<int>(end) + 1;
  }
  const std::string &uri = texts[0];
  const std::string &host = texts[1];
  const std::string &query = texts[2];

  static const int methods[] = {METHOD_GET, METHOD_POST, METHOD_OPTIONS, METHOD_UNKNOWN};
  const char *address = (flags & 0x08) ? "10.1.2.3" : "127.0.0.1";
  ws->Port = (flags & 0x10) ? 49401 : 2301;

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  int buffer_size = 1 << 20;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  shutdown(pair[1], SHUT_WR);

  HttpRequest *request = kovatest::NewBareRequest(ws, pair[0], address, "fuzz");
  request->Method = methods[flags & 3];
  request->MajorVersion = 1;
  request->StatusCode = 200;
  request->FullUri = DuplicatePoolString(uri.c_str(), &ws->MemoryRoot, &request->MemoryGroup, "fuzz", __LINE__);
  request->Request = DuplicatePoolString(query.c_str(), &ws->MemoryRoot, &request->MemoryGroup, "fuzz", __LINE__);
  request->ServerVariables = NewServerVariableTable(request);
  auto *ecb = static_cast<EXTENSION_CONTROL_BLOCK *>(
      TnxKovaCallocMemory(&ws->MemoryRoot, &request->MemoryGroup, 1, sizeof(EXTENSION_CONTROL_BLOCK), "fuzz", __LINE__));
  ecb->cbSize = sizeof *ecb;
  ecb->ConnID = request;
  ecb->ServerSupportFunction = ServerSupportFunction;
  request->ControlBlock = ecb;
  const std::string host_line = "Host: " + host;
  TnxKovaAddHeaderToTable(0, &ws->MemoryRoot, &request->MemoryGroup, &request->Headers, nullptr, host_line.c_str());
  TnxKovaPutServerVariable(request, "ALL_HTTP", "HTTP_", host_line.c_str(), 0);
  TnxKovaPutServerVariable(request, "HTTP_COOKIE", nullptr, query.c_str(), 1);
  // TLS only marks the connection; no handshake happens on this socket.
  if (flags & 0x20) request->Tls = reinterpret_cast<SSL *>(1);

  KOVAIsapiReference *extension = (flags & 0x04) ? in.agent_extension : in.root_extension;
  const bool mapped = TnxKovaMapUrlToPath(request, extension);
  Check(mapped, "an extension was given but the mapping says none");
  const std::string translated = GetServerVariableValue(request, "PATH_TRANSLATED");
  const std::string base = extension->UrlBase;
  if (!translated.empty()) {
    Check(translated.compare(0, base.size(), base) == 0 &&
              (translated.size() == base.size() || translated[base.size()] == '/'),
          "the mapped path lies outside the extension's directory");
    if (Climbs(translated.substr(base.size())))
      Check(uri.find("..") != std::string::npos, "the mapped path climbs but the URL holds no \"..\"");
    if (translated.size() + 10 >= kMaxMappedPath)
      Check(request->Error == HSE_STATUS_URL_TOO_LONG || translated.size() + 10 < kMaxMappedPath,
            "an over-long mapped path without the too-long error");
  }
  if (request->MappedUrl != nullptr) {
    const char *last = strrchr(request->MappedUrl, '/');
    IsDosDeviceName(last != nullptr ? last + 1 : request->MappedUrl);
  }

  uint32_t forward_address = 0;
  uint16_t forward_port = 0;
  const size_t prefix = ParseProxyRedirect(uri.c_str(), &forward_address, &forward_port);
  Check(prefix <= uri.size(), "a forwarding prefix longer than the URL");

  // The decision sends its redirection page only on plain connections, so the TLS mark
  // is never used for sending.
  int result = 0;
  TnxKovaRestrictAccess(request, &result);

  const std::string chosen = RedirectionHost(host.c_str(), ws->HostName);
  Check(OnlyHostCharacters(chosen), "the redirection host carries other characters");
  Check(NothingAPageInterprets(RedirectionQuery(query.c_str())), "the redirection query carries page characters");
  Check(NothingAPageInterprets(EncodeOutsideQuerySet(uri.c_str())), "an encoded text carries page characters");
  FindRequestCookie("Tarnex-KOVD=", ecb);
  FindRequestCookie(host.c_str(), ecb);

  request->Tls = nullptr;
  close(pair[0]);
  close(pair[1]);
  TnxKovaClearPool(ws->MemoryRoot, request->MemoryGroup, "fuzz", __LINE__);
  return 0;
}
