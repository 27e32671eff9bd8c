/*
 * Collects the benchmark results as they are reported and turns them into a table of ratios.
 * ReportRuns passes each batch on to the console output, then stores times and counters in
 * measured_ under the run's name. print_summary looks up both names of each kPairs row there
 * through ns(), so it has to be called after the benchmarks have run. A row with either side
 * missing is left out.
 */
#include "bench/summary.h"

#include <cstdio>

namespace zelk_bench {
namespace {

// A path and its reference: benchmark names, the counter read instead of the
// time when one is named, and the goal for the ratio.
struct Pair {
  const char* path;
  const char* project;
  const char* reference;
  const char* counter;
  double goal;
};

// The names must equal the reported run names in full, suffixes such as /manual_time included: a
// name that matches nothing drops its row without a message.
const Pair kPairs[] = {
    {"benaphore lock+unlock, trace off", "benaphore/trace_off", "reference/std_mutex", "", 2},
    {"benaphore lock+unlock, trace on", "benaphore/trace_on", "reference/std_mutex", "", 10},
    {"control request, no area added", "control_request/areas:0", "reference/direct_copies", "", 50},
    {"control request, 100 areas added", "control_request/areas:100", "reference/direct_copies", "", 50},
    {"the same, record in a team area", "control_request_in_area/areas:0", "reference/direct_copies", "", 50},
    {"the same, in an area, 100 added", "control_request_in_area/areas:100", "reference/direct_copies", "",
     50},
    {"vertical blank -> waiter, 1 waiter", "vblank_wake/waiters:1/manual_time",
     "reference/futex_wake/waiters:1/manual_time", "last_us", 1.5},
    {"the same, 10 waiters, last", "vblank_wake/waiters:10/manual_time",
     "reference/futex_wake/waiters:10/manual_time", "last_us", 1.5},
    {"the same, 100 waiters, last", "vblank_wake/waiters:100/manual_time",
     "reference/futex_wake/waiters:100/manual_time", "last_us", 1.5},
    {"the same, 1000 waiters, first", "vblank_wake/waiters:1000/manual_time",
     "reference/futex_wake/waiters:1000/manual_time", "first_us", 1.5},
    {"the same, 1000 waiters, last", "vblank_wake/waiters:1000/manual_time",
     "reference/futex_wake/waiters:1000/manual_time", "last_us", 1.5},
    {"trapped register read", "trapped_register/read", "reference/sigsegv/read", "", 1.1},
    {"trapped register write", "trapped_register/write", "reference/sigsegv/write", "", 1.1},
    {"card's first open + last free", "open_free", "reference/open_free_calls", "", 1.2},
};

// The unit is chosen before rounding: 1500 gives "1.50 us", but 999.96 gives "1000.0 ns".
std::string duration(double ns)
{
  char text[32];
  if (ns >= 1e6)
    std::snprintf(text, sizeof(text), "%.2f ms", ns / 1e6);
  else if (ns >= 1e3)
    std::snprintf(text, sizeof(text), "%.2f us", ns / 1e3);
  else
    std::snprintf(text, sizeof(text), "%.1f ns", ns);
  return text;
}

}  // namespace

void SummaryReporter::ReportRuns(const std::vector<Run>& runs)
{
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.error_occurred)
      continue;
    const bool median = run.run_type == Run::RT_Aggregate;
    if (median && run.aggregate_name != "median")
      continue;
    std::string name = run.run_name.str();
    Measured& m = measured_[name];
    // Repetitions and their median share one run name and so one entry. Without a median, the last
    // repetition stored wins.
    if (m.median && !median)
      continue;  // the median of the repetitions stands for them
    m.median = median;
    // The adjusted time is in the run's own unit; dividing by units per second gives seconds. For
    // 2.5 us: 2.5 / 1e6 * 1e9 = 2500 ns.
    m.ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    for (const auto& [counter, value] : run.counters)
      m.values[counter] = value.value;
  }
}

double SummaryReporter::ns(const std::string& name, const std::string& counter) const
{
  auto it = measured_.find(name);
  if (it == measured_.end())
    return -1;
  if (counter.empty())
    return it->second.ns;
  auto value = it->second.values.find(counter);
  // Counters are in microseconds, so 12.5 becomes 12500 ns; a missing counter gives -1, like a
  // missing benchmark.
  return value == it->second.values.end() ? -1 : value->second * 1000.0;
}

void SummaryReporter::print_summary() const
{
  bool header = false;
  for (const Pair& pair : kPairs) {
    const double project = ns(pair.project, pair.counter);
    const double reference = ns(pair.reference, pair.counter);
    // A zero reference is refused too, since it is the divisor below.
    if (project < 0 || reference <= 0)
      continue;
    // The header waits for the first usable row, so a run without one prints no table.
    if (!header) {
      std::printf("\n| %-36s | %10s | %10s | %8s | %6s |\n", "path", "project", "reference", "ratio", "goal");
      std::printf("|%s|%s|%s|%s|%s|\n", std::string(38, '-').c_str(), std::string(12, '-').c_str(),
                  std::string(12, '-').c_str(), std::string(10, '-').c_str(), std::string(8, '-').c_str());
      header = true;
    }
    const double ratio = project / reference;
    // The mark compares the unrounded ratio: 1.504 against a goal of 1.5 prints as 1.50x, yet with
    // "!".
    std::printf("| %-36s | %10s | %10s | %7.2fx | %s%4.1fx |\n", pair.path, duration(project).c_str(),
                duration(reference).c_str(), ratio, ratio <= pair.goal ? " " : "!", pair.goal);
  }
  std::fflush(stdout);
}

}  // namespace zelk_bench
