// The cost of mapping a directory URL to its default document and preparing the
// file for the response writer, against a bare stat and open of the same path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/foundation.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/plain_file.h"
#include "server/pool_strings.h"
#include "server/request_reader.h"
#include "server/url_mapping.h"
#include "server/working_set.h"

#include "ratio_reporter.h"

namespace {

// Measures what URL mapping and file preparation add to opening a directory's default document.
// Setup creates a temporary directory holding index.htm and an extension that ties the URL "/" to
// it. MapAndPrepare builds a request record, maps its URL, prepares the file and opens the
// resulting path, while BareStatAndOpen does a stat and an open on the known path. Both share one
// Setup, built on first use before either timed loop.
struct Setup {
  WorkingSet *ws = nullptr;
  KOVAIsapiReference extension{};
  std::string base;
  std::string file;

  Setup() {
    char pattern[] = "/tmp/kova-bench-XXXXXX";
    base = mkdtemp(pattern);
    file = base + "/index.htm";
    if (FILE *f = fopen(file.c_str(), "w")) {
      fputs("<p>index</p>", f);
      fclose(f);
    }
    OSInitializeCriticalSections("bench", __LINE__);
    ws = TnxKovaAllocateWorkingSet("bench", __LINE__);
    TnxKovaInitIsapiReference(&extension);
    snprintf(extension.Name, sizeof extension.Name, "/");
    snprintf(extension.UrlBase, sizeof extension.UrlBase, "%s", base.c_str());
  }
  // The file goes first because rmdir fails on a directory that is not empty.
  ~Setup() {
    unlink(file.c_str());
    rmdir(base.c_str());
  }
};

Setup &TheSetup() {
  // A static object, not a pointer, so its destructor runs at normal exit and removes the
  // temporary directory.
  static Setup setup;
  return setup;
}

void MapAndPrepare(benchmark::State &state) {
  Setup &s = TheSetup();
  for (auto _ : state) {
    PoolGroup group = kNewGroup;
    void *block = TnxKovaCallocMemory(&s.ws->MemoryRoot, &group, 1, sizeof(HttpRequest), "bench", __LINE__);
    // The record lives in pool memory and is dropped with its group at the end of the pass, with
    // no destructor call.
    HttpRequest *request = new (block) HttpRequest();
    request->MemoryGroup = group;
    request->WorkingSet = s.ws;
    request->Method = METHOD_GET;
    request->StatusCode = 200;
    request->FullUri = DuplicatePoolString("/", &s.ws->MemoryRoot, &request->MemoryGroup, "bench", __LINE__);
    // The table must exist before the mapping, because the mapped path is read back from it as
    // PATH_TRANSLATED.
    request->ServerVariables = NewServerVariableTable(request);
    TnxKovaMapUrlToPath(request, &s.extension);
    SetPoolString(&request->ResponsePath, GetServerVariableValue(request, "PATH_TRANSLATED"), &s.ws->MemoryRoot,
                  &request->MemoryGroup, "bench", __LINE__);
    // Works on the ResponsePath just set, and the open that follows reads the same field, so these
    // steps cannot change places.
    ProcessHttpFile(request);
    // The flags match the bare benchmark's, so the two opens ask for the same thing. O_NONBLOCK
    // keeps an open from waiting on a FIFO and makes no difference for this regular file.
    int fd = open(request->ResponsePath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    benchmark::DoNotOptimize(fd);
    if (fd >= 0) close(fd);
    TnxKovaClearPool(s.ws->MemoryRoot, group, "bench", __LINE__);
  }
}

void BareStatAndOpen(benchmark::State &state) {
  Setup &s = TheSetup();
  for (auto _ : state) {
    struct stat status;
    benchmark::DoNotOptimize(stat(s.file.c_str(), &status));
    int fd = open(s.file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    benchmark::DoNotOptimize(fd);
    if (fd >= 0) close(fd);
  }
}

BENCHMARK(MapAndPrepare);
BENCHMARK(BareStatAndOpen);

// Prints the two figures and their ratio after the usual report.
}  // namespace

int main(int argc, char **argv) {
  return kovabench::RunWithRatios(
      argc, argv, {{"default document: map + prepare + open / bare stat + open", "MapAndPrepare", "BareStatAndOpen"}});
}
