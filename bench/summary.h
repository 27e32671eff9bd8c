// The console output of zelk-bench, and at its end a table of each hot path
// against its reference, computed from the run just made: the project's
// time, the reference's, their ratio and the goal for the ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace zelk_bench {

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  // The table, for the paths whose benchmark and reference both ran.
  void print_summary() const;

 private:
  struct Measured {
    double ns = 0;                         // real time per iteration
    std::map<std::string, double> values;  // counters
    bool median = false;                   // from the median of repetitions
  };
  // The time of a benchmark, or one of its counters in microseconds; < 0 when it did not run.
  double ns(const std::string& name, const std::string& counter = {}) const;

  std::map<std::string, Measured> measured_;
};

}  // namespace zelk_bench
