// The stored-archive reader over any archive bytes, asked for a few member names.
// Besides the sanitizers' findings, a copy outside the user's cache directory is a
// finding.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/foundation.h"
#include "pages/archive_member.h"
#include "pages/file_name_stack.h"
#include "pages/pages.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "tests/support/request_harness.h"

namespace {

// Writes each input to one archive path in a private temporary directory, then extracts five
// member names from it through a bare request. The working set, its parameters and the extension
// are built once and shared by all inputs, while the request and its control block are made anew
// for each. Two checks follow: the path reported for each copy, then a count of what lies in the
// directories, which also catches a file no path reported.
struct Instance {
  WorkingSet *ws = nullptr;
  StartupParameters parameters{};
  KOVAIsapiReference extension{};
  std::string top, cache;
};

Instance &TheInstance() {
  static Instance *instance = [] {
    auto *in = new Instance;
    char dir[] = "/tmp/kova-fuzz-archive-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    in->top = dir;
    in->cache = in->top + "/cache";
    mkdir(in->cache.c_str(), 0700);
    OSInitializeCriticalSections("fuzz", __LINE__);
    TnxKovaServerHooks = kDefaultServerHooks;
    InstallPageHooks();
    in->ws = TnxKovaAllocateWorkingSet("fuzz", __LINE__);
    if (in->ws == nullptr) abort();
    WorkingSet *ws = in->ws;
    // The cache must be set before the first extraction, because the expected prefix of each copy
    // is built from the same path.
    ws->ClientCache = DuplicatePoolString(in->cache.c_str(), &ws->MemoryRoot, &ws->MemoryGroup, "fuzz", __LINE__);
    in->parameters.Size = sizeof(StartupParameters);
    snprintf(in->parameters.WBEMDirectory, sizeof in->parameters.WBEMDirectory, "%s", in->top.c_str());
    ws->Parameters = &in->parameters;
    // Port 2301 is 0x08FD, which gives the PORT08FD part of the expected copy path.
    ws->Port = 2301;
    TnxKovaInitIsapiReference(&in->extension);
    snprintf(in->extension.Name, sizeof in->extension.Name, "/ext");
    return in;
  }();
  return *instance;
}

// Counts one level only and skips names starting with a dot; a directory that cannot be opened
// counts as 0.
int Entries(const std::string &directory) {
  int count = 0;
  DIR *d = opendir(directory.c_str());
  if (d == nullptr) return 0;
  while (dirent *e = readdir(d)) count += e->d_name[0] != '.' ? 1 : 0;
  closedir(d);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Instance &in = TheInstance();
  const std::string archive = in.top + "/fuzz.zip";
  FILE *f = fopen(archive.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  HttpRequest *request = kovatest::NewBareRequest(in.ws, -1, "127.0.0.1", "fuzz");
  EXTENSION_CONTROL_BLOCK ecb{};
  ecb.ConnID = request;
  request->ControlBlock = &ecb;
  request->Extension = &in.extension;
  const std::string below = in.cache + "/USER0000/PORT08FD/ext/";
  for (const char *member : {"page.frm", "/page.htm", "a/b.frm", "../x.frm", "A\\B.frm"}) {
    char copy[260];
    ExtractArchiveMember(request, archive.c_str(), member, "/ext", copy);
    // An empty path means no copy was made, so only a non-empty one has to start with the expected
    // directory.
    if (copy[0] != '\0' && std::string(copy).compare(0, below.size(), below) != 0) {
      fprintf(stderr, "a copy outside the cache: %s\n", copy);
      abort();
    }
  }
  // The top holds exactly fuzz.zip and cache, and the cache at most its one user directory.
  if (Entries(in.top) != 2 || Entries(in.cache) > 1) {
    fprintf(stderr, "a file appeared outside the cache\n");
    abort();
  }
  // Runs while the request still exists, since the release below ends its use.
  TnxKovaServerHooks.DeleteTempFiles(request);
  OSCriticalSection(CS_SERVER, "fuzz", __LINE__);
  ReleaseRequest(request);
  OSEndCriticalSection(CS_SERVER, "fuzz", __LINE__);
  return 0;
}
