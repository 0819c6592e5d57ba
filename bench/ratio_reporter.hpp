// A console reporter that keeps each benchmark's time per iteration, so a
// program can print its figures as ratios against baselines of the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace benchsupport {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> perIteration;     // benchmark name -> real time per iteration, in its unit
  std::map<std::string, double> cpuPerIteration;  // the same in CPU time of the benchmark's thread
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      perIteration[r.benchmark_name()] = r.GetAdjustedRealTime();
      cpuPerIteration[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }
};

}  // namespace benchsupport
