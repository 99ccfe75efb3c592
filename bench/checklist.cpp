// The check list's walk: one request over a generated tree of 100,000 files in 5,000
// directories (through the search-roots seam) against `find <root> -iname <name>` over
// the same tree, printed as the ratio of elapsed times. Both walk the same directories
// and look at every name; the check list also reads the version of each match.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/foundation.h"
#include "server/working_set.h"
#include "services/checklist.h"
#include "tnxkova/checklist.h"

#include "ratio_reporter.h"

namespace {

constexpr int kTop = 50, kPerTop = 100, kFilesPerDirectory = 20;

// The tree, built once per run under $TMPDIR and removed at exit.
const std::string &Tree() {
  static std::string root;
  if (!root.empty()) return root;
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kova-checklist-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  root = pattern;
  for (int t = 0; t < kTop; ++t) {
    const std::string top = root + "/top" + std::to_string(t);
    mkdir(top.c_str(), 0755);
    for (int d = 0; d < kPerTop; ++d) {
      const std::string dir = top + "/dir" + std::to_string(d);
      mkdir(dir.c_str(), 0755);
      for (int f = 0; f < kFilesPerDirectory; ++f) {
        const bool target = (t * kPerTop + d) % 1000 == 0 && f == 0;
        const std::string file = dir + (target ? "/Target.DLL" : "/file" + std::to_string(f) + ".dat");
        if (FILE *out = fopen(file.c_str(), "w")) fclose(out);
      }
    }
  }
  atexit([] { (void)!system(("rm -rf '" + root + "'").c_str()); });
  return root;
}

int g_matches;
int CountMatches(WorkingSet *ws) {
  if (KOVACheckListState(ws) == CHECKLIST_STATE_FOUND) ++g_matches;
  return 1;
}

void BM_CheckListRequest(benchmark::State &state) {
  TnxKovaSetSearchRoots({Tree()});
  WorkingSet *ws = TnxKovaAllocateWorkingSet("bench", __LINE__);
  FileNode node{nullptr, "target.dll", 1};
  for (auto _ : state) {
    g_matches = 0;
    KOVACheckList(ws, &node, CountMatches, nullptr);
    if (g_matches != 5) state.SkipWithError("wrong number of matches");
  }
  ws->Flags |= WS_SHUT_DOWN;
  TnxKovaSignalSearchThread(ws);
  for (int i = 0; i < 500 && ws->FileSearchThread != 0; ++i) OSSleep(10);
  TnxKovaSetSearchRoots({});
}
BENCHMARK(BM_CheckListRequest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FindIname(benchmark::State &state) {
  const std::string command = "find '" + Tree() + "' -iname target.dll > /dev/null";
  for (auto _ : state) {
    if (system(command.c_str()) != 0) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_FindIname)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char **argv) {
  return kovabench::RunWithRatios(
      argc, argv, {{"check list / find -iname, one request over 100,000 files", "BM_CheckListRequest/iterations:5/real_time",
                    "BM_FindIname/iterations:5/real_time"}});
}
