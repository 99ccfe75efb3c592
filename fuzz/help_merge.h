// Shared body of the help merge fuzz targets: the input merged as the main file and as an
// agent's file in one run, then written as the output of its kind into a temporary
// configuration base.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "agents/help_aggregate.h"
#include "agents/help_records.h"
#include "agents/help_search.h"
#include "agents/help_sitemap.h"
#include "server/working_set.h"

namespace kovafuzz {

// Owns the temporary directory and working set that the merge writes its output through, made on
// first use and removed at process exit. For each input a fresh run merges the same text twice
// into one aggregation, the merge function being chosen by kind. The result is then written out
// and the run ended, which has to come last because the aggregation belongs to the run.
struct HelpFuzzBase {
  std::string base;
  std::unique_ptr<WorkingSet> ws = std::make_unique<WorkingSet>();
  std::unique_ptr<StartupParameters> parameters = std::make_unique<StartupParameters>();

  HelpFuzzBase() {
    char dir[] = "/tmp/kova-fuzz-help-XXXXXX";
    if (!mkdtemp(dir)) abort();
    base = dir;
    mkdir((base + "/homepage").c_str(), 0700);
    ws->Size = sizeof(WorkingSet);
    ws->Parameters = parameters.get();
    snprintf(parameters->WBEMDirectory, sizeof parameters->WBEMDirectory, "%s", base.c_str());
    snprintf(parameters->ExtensionBase, sizeof parameters->ExtensionBase, "%s", base.c_str());
  }
  ~HelpFuzzBase() {
    // Files go first, since rmdir removes only an empty directory; an output that was never
    // written makes unlink fail, which is ignored.
    for (const char *name : kHelpOutputNames) unlink((base + "/homepage/" + name).c_str());
    rmdir((base + "/homepage").c_str());
    rmdir(base.c_str());
  }
};

inline int FuzzHelpMerge(int32_t kind, const uint8_t *data, size_t size) {
  static HelpFuzzBase fixture;
  std::string text(reinterpret_cast<const char *>(data), size);
  HelpRun run{};
  run.Group = kNewGroup;
  HelpAggregation &agg = *HelpAggregationOf(run, kind);
  // Pass 0 merges as the main file with an empty help directory, pass 1 as an agent's file under
  // "help", so the second merge meets the entries of the first.
  for (int pass = 0; pass < 2; ++pass) {
    agg.Main = pass == 0 ? 1 : 0;
    agg.AgentName = HelpCopy(run, "/agent");
    agg.HelpDirectory = HelpCopy(run, pass == 0 ? "" : "help");
    int result = kind == HELP_CONTENTS ? MergeContentsText(run, agg, text.c_str(), "fuzz")
                 : kind == HELP_INDEX  ? MergeIndexText(run, agg, text.c_str(), "fuzz")
                                       : MergeSearchText(run, agg, text.c_str());
    agg.LastResult = result;
    agg.Main = 0;
  }
  // Only contents are grouped, and only after both passes, when entries from both sources are in
  // the tree.
  if (kind == HELP_CONTENTS) GroupSameNamedEntries(run, agg, agg.Tree);
  WriteHelpOutput(fixture.ws.get(), agg);
  HelpEndRun(run);
  return 0;
}

}  // namespace kovafuzz
