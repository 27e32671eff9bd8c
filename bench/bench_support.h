// What every benchmark of zelk-bench shares: a failed check reports an
// error instead of a time and makes zelk-bench exit with status 1.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sim/kernel/kernel.h"

namespace zelk_bench {

// Set by every benchmark that reports an error; main's exit status.
extern bool any_failed;

void fail(benchmark::State& state, const std::string& what);
// Fails the benchmark when the kernel recorded a fault while it ran.
void check_clean(benchmark::State& state, sim::Kernel& kernel);

// The hot paths and their references (paths_bench.cpp).
void register_paths(std::vector<benchmark::internal::Benchmark*>& all);

}  // namespace zelk_bench
