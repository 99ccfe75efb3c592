// A 20 KiB template with 100 function tags rendered by the page engine into the
// user's cache, against reading and writing the same bytes plainly; the last line
// prints the ratio.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/foundation.h"
#include "pages/pages.h"
#include "server/extension_registry.h"
#include "server/http_request.h"
#include "server/pool_strings.h"
#include "server/server_hooks.h"
#include "server/working_set.h"
#include "ratio_reporter.h"
#include "tests/support/request_harness.h"

namespace {

// Times the page engine on a template full of function tags against a plain read and write loop
// over the same file. Fixture writes the template and sets up the working set, hooks and extension
// once, and both benchmarks share it. Render calls the form hook with a tag table whose one
// function prints a fixed word, then cleans up the request, all inside the timed loop. PlainCopy
// gives the baseline that main divides by.
int Value(EXTENSION_CONTROL_BLOCK *ecb, TagPrint print, int) { return print(ecb, "%s", "value"), 0; }
// The name matches the tag text in the template. The table is passed without a count, and the null
// entry marks its end.
const TagTableEntry kTable[] = {{"Value", Value}, {nullptr, nullptr}};

struct Fixture {
  WorkingSet *ws = nullptr;
  StartupParameters parameters{};
  KOVAIsapiReference extension{};
  std::string top, page, plainOut;
  Fixture() {
    char dir[] = "/tmp/kova-bench-template-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    top = dir;
    mkdir((top + "/ext").c_str(), 0700);
    mkdir((top + "/cache").c_str(), 0700);
    std::string text;
    const std::string filler(196, 'x');
    // Each line is 196 filler bytes plus 10 for the tag and newline, so 100 lines make 20600
    // bytes.
    for (int i = 0; i < 100; ++i) text += filler + "<!.Value>\n";
    page = top + "/ext/page.frm";
    FILE *f = fopen(page.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    plainOut = top + "/plain.out";
    OSInitializeCriticalSections("bench", __LINE__);
    // This assignment replaces the whole hook table, so it must come before InstallPageHooks or it
    // would overwrite what that call installs.
    TnxKovaServerHooks = kDefaultServerHooks;
    InstallPageHooks();
    ws = TnxKovaAllocateWorkingSet("bench", __LINE__);
    ws->ClientCache = DuplicatePoolString((top + "/cache").c_str(), &ws->MemoryRoot, &ws->MemoryGroup, "bench", __LINE__);
    parameters.Size = sizeof parameters;
    snprintf(parameters.WBEMDirectory, sizeof parameters.WBEMDirectory, "%s", top.c_str());
    // The working set keeps a pointer to this member, so the Fixture has to outlive it.
    ws->Parameters = &parameters;
    ws->Port = 2301;
    TnxKovaInitIsapiReference(&extension);
    extension.Name[0] = '/';
    snprintf(extension.UrlBase, sizeof extension.UrlBase, "%s/ext", top.c_str());
  }
};

Fixture &TheFixture() {
  // Never deleted, so the pointers into it stay valid until the process ends. The first benchmark
  // to run builds it, before its timed loop.
  static Fixture *fixture = new Fixture;
  return *fixture;
}

void Render(benchmark::State &state) {
  Fixture &f = TheFixture();
  for (auto _ : state) {
    HttpRequest *request = kovatest::NewBareRequest(f.ws, -1, "127.0.0.1", "bench");
    // The request points at this local, so the request has to be released before the pass ends.
    EXTENSION_CONTROL_BLOCK ecb{};
    ecb.ConnID = request;
    ecb.lpszMethod = const_cast<char *>("GET");
    ecb.lpszQueryString = const_cast<char *>("");
    request->ControlBlock = &ecb;
    request->Extension = &f.extension;
    request->StatusCode = 200;
    char path[260];
    // The path asks for page.htm, while the file written by the fixture is page.frm.
    snprintf(path, sizeof path, "%s/ext/page.htm", f.top.c_str());
    TnxKovaServerHooks.ProcessHtmlForm(&ecb, HSE_REQ_SEND_GENERIC_FORM, 1, path, const_cast<TagTableEntry *>(kTable));
    // Cleanup runs from files to record: the first two hooks still take the request, so releasing
    // it comes last. CS_FORM is left before CS_SERVER is entered, so this code never holds both.
    TnxKovaServerHooks.DeleteTempFiles(request);
    OSCriticalSection(CS_FORM, "bench", __LINE__);
    TnxKovaServerHooks.CloseManagedFiles(request);
    OSEndCriticalSection(CS_FORM, "bench", __LINE__);
    OSCriticalSection(CS_SERVER, "bench", __LINE__);
    ReleaseRequest(request);
    OSEndCriticalSection(CS_SERVER, "bench", __LINE__);
  }
}
BENCHMARK(Render);

void PlainCopy(benchmark::State &state) {
  Fixture &f = TheFixture();
  char buffer[8192];
  for (auto _ : state) {
    int in = open(f.page.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(f.plainOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ssize_t n;
    // The 20600 bytes take reads of 8192, 8192 and 4216, and a fourth returns 0 and ends the loop.
    while ((n = read(in, buffer, sizeof buffer)) > 0) {
      if (write(out, buffer, static_cast<size_t>(n)) != n) break;
    }
    close(in);
    close(out);
    // Removing the output makes each pass pay for creating a file, not just for truncating one.
    unlink(f.plainOut.c_str());
  }
}
BENCHMARK(PlainCopy);

}  // namespace

int main(int argc, char **argv) {
  return kovabench::RunWithRatios(argc, argv, {{"template/plain 20 KiB page with 100 tags", "Render", "PlainCopy"}});
}
