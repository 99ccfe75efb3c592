// Index merging: an index file of 20,000 keywords against one of 2,000 of the same shape
// (each keyword with one topic, in the alphabetical order index files are written in).
// The small file is merged ten times per iteration, so both sides handle 20,000
// keywords; the ratio of their times is the ratio of time per keyword, near 1 while the
// insertion stays linear.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "agents/help_records.h"
#include "agents/help_sitemap.h"

#include "ratio_reporter.h"

namespace {

const std::string &IndexText(int keywords) {
  static std::map<int, std::string> texts;
  std::string &text = texts[keywords];
  if (text.empty()) {
    text = "<html><body>\r\n<ul>\r\n";
    char line[256];
    for (int i = 0; i < keywords; ++i) {
      snprintf(line, sizeof line,
               "<li><object type=\"text/sitemap\">\r\n<param name=\"Name\" value=\"keyword %06d\">\r\n"
               "<param name=\"Name\" value=\"Topic %06d\">\r\n<param name=\"Local\" value=\"topic%06d.htm\">\r\n"
               "</object>\r\n",
               i, i, i);
      text += line;
    }
    text += "</ul>\r\n</body></html>\r\n";
  }
  return text;
}

void MergeOnce(const std::string &text) {
  HelpRun run{};
  run.Group = kNewGroup;
  HelpAggregation &agg = *HelpAggregationOf(run, HELP_INDEX);
  agg.AgentName = HelpCopy(run, "/agent");
  agg.HelpDirectory = HelpCopy(run, "help");
  if (MergeIndexText(run, agg, text.c_str(), "bench") != 0) std::abort();
  benchmark::DoNotOptimize(agg.Tree);
  HelpEndRun(run);
}

void BM_MergeIndex20000(benchmark::State &state) {
  const std::string &text = IndexText(20000);
  for (auto _ : state) MergeOnce(text);
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_MergeIndex20000)->Unit(benchmark::kMillisecond);

void BM_MergeIndex2000x10(benchmark::State &state) {
  const std::string &text = IndexText(2000);
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) MergeOnce(text);
  }
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_MergeIndex2000x10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  return kovabench::RunWithRatios(
      argc, argv, {{"index merge, time per keyword: 20,000 / 2,000 keywords", "BM_MergeIndex20000", "BM_MergeIndex2000x10"}});
}
