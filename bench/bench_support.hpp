// Shared by the benchmark programs: a reporter that keeps each benchmark's
// time per iteration (so figures can be printed as ratios against baselines of
// the same run), the background context, and setup checks that end the run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/context.hpp"
#include "core/error.hpp"

namespace benchsupport {

inline const core::Context& bg() {
  static core::Context ctx;
  return ctx;
}

// A failed setup step makes every figure meaningless: report it and stop.
inline void check(const core::Status& st) {
  if (!st) {
    fmt::print(stderr, "bench setup failed: {}\n", st.error().message());
    std::exit(1);
  }
}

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
  // Prints op's time per iteration over base's as "<what> N.NNx"; nothing when either did not run.
  void printRatio(std::string_view what, const std::string& op, const std::string& base) const {
    auto a = perIteration.find(op), b = perIteration.find(base);
    if (a == perIteration.end() || b == perIteration.end() || b->second <= 0) return;
    fmt::print("{:<58} {:6.2f}x  ({} vs {})\n", what, a->second / b->second, op, base);
  }
};

// A benchmark program's whole run: the benchmarks named on the command line (all by
// default) through a RatioReporter, then `figures` prints what they add up to.
inline int runBenchmarks(int argc, char** argv, const std::function<void(RatioReporter&)>& figures) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  figures(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchsupport
