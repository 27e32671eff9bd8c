// A small benchmark harness: each benchmark does its setup, then hands a
// body to measure(), which calls it a few times to warm up and then times a
// fixed number of calls, several runs over, and reports the median time per
// call. Times are reported, never compared with a limit.
//
// run_suite() is the command line: --filter <text> runs the benchmarks whose
// name contains the text, --runs <n> sets the number of timed runs, --scale
// <x> multiplies every iteration count, --list names the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelk_bench {

// Keeps the compiler from dropping a computation whose result is unused.
template <class T>
inline void keep(const T& value)
{
  asm volatile("" : : "r,m"(value) : "memory");
}

struct Options {
  int runs = 5;
  double scale = 1.0;
  std::string filter;
};

struct Result {
  std::string name;
  uint64_t iterations = 0;
  std::vector<double> ns_per_op;  // one per timed run
  std::string note;               // what the numbers say beyond the time

  double median() const
  {
    std::vector<double> sorted = ns_per_op;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    return n == 0 ? 0.0 : n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  double min() const { return *std::min_element(ns_per_op.begin(), ns_per_op.end()); }
  double max() const { return *std::max_element(ns_per_op.begin(), ns_per_op.end()); }
};

// The timed loop, kept out of line under its own name so that a profiler
// can count exactly its instructions (callgrind --toggle-collect).
template <class Body>
[[gnu::noinline]] void timed_loop(Body& body, uint64_t iterations)
{
  for (uint64_t i = 0; i < iterations; ++i)
    body();
}

// Calls between() before every run, untimed (to drop what a run piled up),
// then body() iterations times under the clock.
template <class Body, class Between>
Result measure(const std::string& name, uint64_t iterations, const Options& options, Body&& body,
               Between&& between)
{
  using clock = std::chrono::steady_clock;
  Result result;
  result.name = name;
  result.iterations = std::max<uint64_t>(
      1, static_cast<uint64_t>(std::llround(static_cast<double>(iterations) * options.scale)));
  between();
  timed_loop(body, std::max<uint64_t>(1, result.iterations / 10));  // warm-up
  for (int run = 0; run < options.runs; ++run) {
    between();
    const auto start = clock::now();
    timed_loop(body, result.iterations);
    const auto end = clock::now();
    const double ns = std::chrono::duration<double, std::nano>(end - start).count();
    result.ns_per_op.push_back(ns / static_cast<double>(result.iterations));
  }
  return result;
}

template <class Body>
Result measure(const std::string& name, uint64_t iterations, const Options& options, Body&& body)
{
  return measure(name, iterations, options, std::forward<Body>(body), [] {});
}

// One benchmark: its name and the function that sets up, measures (under
// that name) and tears down. It returns no result when it could not run or
// what it measured misbehaved, after saying why.
struct Benchmark {
  std::string name;
  std::function<std::optional<Result>(const std::string& name, const Options&)> run;
};

inline void print_header()
{
  std::printf("%-40s %12s %14s %14s %14s\n", "benchmark", "iterations", "median ns/op", "min ns/op",
              "max ns/op");
}

inline void print(const Result& r)
{
  std::printf("%-40s %12llu %14.1f %14.1f %14.1f\n", r.name.c_str(),
              static_cast<unsigned long long>(r.iterations), r.median(), r.min(), r.max());
  if (!r.note.empty())
    std::printf("    %s\n", r.note.c_str());
  std::fflush(stdout);
}

inline void usage(const char* program)
{
  std::fprintf(stderr,
               "usage: %s [--filter <text>] [--runs <n>] [--scale <x>] [--list]\n"
               "  --filter <text>  run only the benchmarks whose name contains <text>\n"
               "  --runs <n>       timed runs per benchmark, the median is reported (default 5)\n"
               "  --scale <x>      multiply every iteration count by <x> (e.g. 0.01 under valgrind)\n"
               "  --list           print the benchmark names and exit\n",
               program);
}

// The benchmarks whose name contains the filter text run, in table order.
inline int run_suite(int argc, char** argv, const std::vector<Benchmark>& benchmarks)
{
  Options options;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    char* end = nullptr;
    if (arg == "--filter" && has_value) {
      options.filter = argv[++i];
    } else if (arg == "--runs" && has_value) {
      options.runs = static_cast<int>(std::strtol(argv[++i], &end, 10));
      if (*end != '\0' || options.runs < 1) {
        std::fprintf(stderr, "%s: --runs takes a whole number of at least 1\n", argv[0]);
        return 2;
      }
    } else if (arg == "--scale" && has_value) {
      options.scale = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(options.scale > 0)) {
        std::fprintf(stderr, "%s: --scale takes a number above 0\n", argv[0]);
        return 2;
      }
    } else if (arg == "--list") {
      list = true;
    } else {
      usage(argv[0]);
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }

  std::vector<const Benchmark*> chosen;
  for (const Benchmark& b : benchmarks)
    if (b.name.find(options.filter) != std::string::npos)
      chosen.push_back(&b);
  if (chosen.empty()) {
    std::fprintf(stderr, "%s: no benchmark name contains \"%s\"\n", argv[0], options.filter.c_str());
    return 2;
  }
  if (list) {
    for (const Benchmark* b : chosen)
      std::printf("%s\n", b->name.c_str());
    return 0;
  }

  print_header();
  int failed = 0;
  for (const Benchmark* b : chosen) {
    if (std::optional<Result> r = b->run(b->name, options))
      print(*r);
    else
      ++failed;
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace zelk_bench
