// Console output of a benchmark program followed by ratio lines: each ratio is our time
// per iteration over a reference's, both measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kovabench {

struct Ratio {
  std::string text;       // what the line says, e.g. "pool/heap one allocation and its free"
  std::string ours;       // benchmark name of our side
  std::string reference;  // benchmark name of the reference
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Ratio &r : ratios_) {
      auto ours = times_.find(r.ours);
      auto reference = times_.find(r.reference);
      if (ours == times_.end() || reference == times_.end() || reference->second <= 0) continue;
      std::printf("%-60s %.2f\n", r.text.c_str(), ours->second / reference->second);
    }
  }

 private:
  std::vector<Ratio> ratios_;
  std::map<std::string, double> times_;
};

// The whole main of a benchmark program that prints these ratios.
inline int RunWithRatios(int argc, char **argv, std::vector<Ratio> ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(ratios));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kovabench
