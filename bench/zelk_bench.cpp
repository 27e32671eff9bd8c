// zelk-bench: how long the driver's paths take in the simulator, on Google
// Benchmark. A load cycle of zelk.driver, find_device among eight cards, the
// benaphore uncontended, and a PCI configuration read through the bus
// module; the last two with the kernel's call trace on and off, to show what
// the trace costs. docs/benchmarks.md describes the runs and how to count
// instructions.
//
// Each benchmark boots a kernel of its own (one exists at a time), checks
// the answers of the calls it times, and checks afterwards that the kernel
// recorded no fault: a number measured on a driver that misbehaved would
// mean nothing, so such a benchmark reports an error instead of a time and
// zelk-bench exits with status 1.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/summary.h"
#include "platform/modules.h"
#include "shared/settings.h"
#include "sim/board/board.h"
#include "sim/kernel/device_manager.h"
#include "sim/kernel/kernel.h"
#include "sim/loader/loader.h"
#include "sim/machine/machine.h"
#include "sim/util/scratch_folder.h"

namespace zelk_bench {

bool any_failed = false;

void fail(benchmark::State& state, const std::string& what)
{
  any_failed = true;
  state.SkipWithError(what.c_str());
}

void check_clean(benchmark::State& state, sim::Kernel& kernel)
{
  if (!kernel.faults().empty())
    fail(state, "the kernel recorded faults:\n" + kernel.fault_text());
}

}  // namespace zelk_bench

namespace {

using zelk_bench::check_clean;
using zelk_bench::fail;

// With the trace on, every call adds a record: the trace is emptied, off the
// clock, this often so that a long run does not fill memory.
constexpr int64_t kTraceBatch = 1 << 16;

void empty_trace_now_and_then(benchmark::State& state, sim::Kernel& kernel, int64_t done)
{
  if (done % kTraceBatch != 0)
    return;
  state.PauseTiming();
  kernel.trace().clear();
  state.ResumeTiming();
}

// A settings file that sets every key the driver reads, so that a load
// takes the whole settings path.
constexpr const char* kSettings =
    "accelerant zelk.accelerant\nprimary 10DE_0110_010000\ndumprom false\nlogmask 0x0\n"
    "memory 0\ntv_output 0\nhardcursor true\nusebios true\nswitchhead false\n"
    "force_pci false\nunhide_fw false\npgm_panel true\ndma_acc true\nvga_on_tv false\n"
    "force_sync false\n";

// Eight GeForce FX 5200 on a PCI expansion bus, each with its own 16 MiB
// register and framebuffer windows: as many cards as the driver takes.
sim::MachineDesc eight_cards()
{
  sim::MachineDesc machine;
  machine.name = "eight cards";
  for (uint8_t i = 0; i < 8; ++i) {
    const uint32_t window = 0xC0000000u + i * 0x02000000u;
    sim::PciDeviceDesc card =
        sim::display_card({2, i, 0}, 0x10DE, 0x0322, 11, window, window + 0x01000000u, 16u << 20);
    card.origin = "eight cards";
    machine.devices.push_back(card);
  }
  return machine;
}

// ---------------------------------------------------------------------------
// Loading the driver

// Constructing and destroying a kernel on the built-in machine.
void kernel_boot(benchmark::State& state)
{
  const sim::MachineDesc machine = sim::default_machine();
  for (auto _ : state) {
    sim::KernelOptions kernel_options;
    kernel_options.machine = machine;
    auto kernel = sim::boot(std::move(kernel_options));
    benchmark::DoNotOptimize(kernel);
  }
}

// load, init_hardware, init_driver, publish, uninit_driver, unload: all of a
// driver's life but its devices' use. The entry points cannot be timed on
// their own: init_driver needs the fresh globals of a new load. load_unload
// is the part of the cycle that is the loader's.
void load_cycle(benchmark::State& state, bool entry_points)
{
  sim::Result<sim::ScratchFolder> scratch = sim::ScratchFolder::create("zelk-bench");
  if (!scratch)
    return fail(state, scratch.error().message());
  std::ofstream(scratch->path() / ZELK_SETTINGS_NAME) << kSettings;

  sim::KernelOptions kernel_options;
  kernel_options.machine = sim::default_machine();
  kernel_options.settings_dir = scratch->path();
  auto booted = sim::boot(std::move(kernel_options));
  if (!booted)
    return fail(state, booted.error().message());
  sim::Kernel& kernel = **booted;
  sim::DeviceManager devices(kernel);

  std::optional<std::string> failure;
  auto note = [&](const std::string& what) {
    if (!failure)
      failure = what;
  };
  int64_t done = 0;
  for (auto _ : state) {
    if (sim::Status loaded = devices.load(ZELK_DRIVER_PATH); !loaded) {
      note("load: " + loaded.error().message());
      break;
    }
    if (entry_points) {
      if (devices.init_hardware() != B_OK)
        note("init_hardware did not find the built-in machine's cards");
      if (devices.init_driver() != B_OK)
        note("init_driver failed");
      if (devices.publish().size() != 2)
        note("publish did not give the built-in machine's two cards");
      devices.uninit_driver();
    }
    devices.unload();
    empty_trace_now_and_then(state, kernel, ++done);
  }
  if (failure)
    return fail(state, *failure);
  check_clean(state, kernel);
  state.SetLabel(entry_points ? "the built-in machine (two cards), a settings file with every key"
                              : "mapping, relocating and binding zelk.driver, then unmapping it");
}

// ---------------------------------------------------------------------------
// find_device

// With eight cards published, the name of the last card (the driver
// compares it with all eight), or a name like theirs but of none of them
// (eight comparisons too, each running as far into the name).
void find_device(benchmark::State& state, bool hit)
{
  sim::KernelOptions kernel_options;
  kernel_options.machine = eight_cards();
  auto booted = sim::boot(std::move(kernel_options));
  if (!booted)
    return fail(state, booted.error().message());
  sim::Kernel& kernel = **booted;
  sim::DeviceManager devices(kernel);
  sim::Result<status_t> started = devices.start(ZELK_DRIVER_PATH);
  if (!started || *started != B_OK)
    return fail(state, "the driver does not start on eight cards" +
                           (started ? std::string() : ": " + started.error().message()));
  const std::vector<std::string> nodes = devices.nodes();
  if (nodes.size() != 8)
    return fail(state, "the driver published " + std::to_string(nodes.size()) + " of eight cards");
  auto* find = devices.entry_points().find_device;
  const std::string path = hit ? nodes.back() : "graphics/10DE_0322_020800";
  const char* text = path.c_str();

  bool answered_right = true;
  int64_t done = 0;
  for (auto _ : state) {
    device_hooks* hooks = find(text);
    benchmark::DoNotOptimize(hooks);
    answered_right = answered_right && (hooks != nullptr) == hit;
    empty_trace_now_and_then(state, kernel, ++done);
  }
  devices.stop();
  if (!answered_right)
    return fail(state, "find_device " + std::string(hit ? "refused " : "answered ") + path);
  check_clean(state, kernel);
  state.SetLabel(std::string(hit ? "eight cards, the last one: " : "eight cards, none of them: ") + path);
}

// ---------------------------------------------------------------------------
// With the kernel's call trace on and off

// How many calls the trace recorded per iteration, counted since the last
// time it was emptied.
void count_traced_calls(benchmark::State& state, sim::Kernel& kernel, int64_t done)
{
  const int64_t since_emptied = done % kTraceBatch == 0 ? kTraceBatch : done % kTraceBatch;
  state.counters["traced_per_call"] =
      static_cast<double>(kernel.trace().calls().size()) / static_cast<double>(since_emptied);
}

void benaphore(benchmark::State& state, bool traced)
{
#ifndef ZELK_BENAPHORE_ADDON
  (void)traced;
  fail(state, "built without the test add-on benaphore.addon (configure with ZELK_TESTS=ON)");
#else
  auto booted = sim::boot();
  if (!booted)
    return fail(state, booted.error().message());
  sim::Kernel& kernel = **booted;
  auto loaded = sim::load_image(ZELK_BENAPHORE_ADDON, [](std::string_view symbol) {
    return sim::Kernel::kernel_export(std::string(symbol));
  });
  if (!loaded)
    return fail(state, loaded.error().message());
  auto entry = [&](const char* symbol) { return (*loaded)->symbol(symbol); };
  auto* init = reinterpret_cast<status_t (*)()>(entry("benaphore_test_init"));
  auto* lock = reinterpret_cast<void (*)()>(entry("benaphore_test_lock"));
  auto* unlock = reinterpret_cast<void (*)()>(entry("benaphore_test_unlock"));
  auto* uninit = reinterpret_cast<void (*)()>(entry("benaphore_test_uninit"));
  if (!init || !lock || !unlock || !uninit)
    return fail(state, "benaphore.addon lacks an entry point");
  if (init() != B_OK)
    return fail(state, "benaphore_test_init failed");

  kernel.trace().set_enabled(traced);
  kernel.trace().clear();
  int64_t done = 0;
  for (auto _ : state) {
    lock();
    unlock();
    if (traced)
      empty_trace_now_and_then(state, kernel, ++done);
  }
  if (traced)
    count_traced_calls(state, kernel, done);
  kernel.trace().set_enabled(true);
  uninit();
  loaded->reset();
  check_clean(state, kernel);
  state.SetLabel("uncontended lock and unlock");
#endif
}

// The configuration read a driver makes through the PCI bus module: the
// vendor and device ids of the GeForce2 MX at 01:00.0.
void pci_config_read(benchmark::State& state, bool traced)
{
  sim::KernelOptions kernel_options;
  kernel_options.machine = sim::default_machine();
  auto booted = sim::boot(std::move(kernel_options));
  if (!booted)
    return fail(state, booted.error().message());
  sim::Kernel& kernel = **booted;

  auto* get_module =
      reinterpret_cast<status_t (*)(const char*, module_info**)>(sim::Kernel::kernel_export("get_module"));
  auto* put_module = reinterpret_cast<status_t (*)(const char*)>(sim::Kernel::kernel_export("put_module"));
  if (!get_module || !put_module)
    return fail(state, "the kernel exports no get_module or put_module");
  pci_module_info* pci = nullptr;
  if (get_module(B_PCI_MODULE_NAME, reinterpret_cast<module_info**>(&pci)) != B_OK)
    return fail(state, "get_module(" B_PCI_MODULE_NAME ") failed");

  const uint32_t expected = 0x011010DE;
  bool right = true;
  kernel.trace().set_enabled(traced);
  kernel.trace().clear();
  int64_t done = 0;
  for (auto _ : state) {
    const uint32_t value = pci->read_pci_config(1, 0, 0, 0, 4);
    right = right && value == expected;
    if (traced)
      empty_trace_now_and_then(state, kernel, ++done);
  }
  if (traced)
    count_traced_calls(state, kernel, done);
  kernel.trace().set_enabled(true);
  put_module(B_PCI_MODULE_NAME);
  if (!right)
    return fail(state, "read_pci_config did not read 10DE:0110 at 01:00.0");
  check_clean(state, kernel);
  state.SetLabel("dword 0 of 01:00.0");
}

}  // namespace

// zelk-bench's one option of its own, --iterations=N: every benchmark runs
// exactly N iterations, once, as instruction counts under callgrind need.
std::optional<int64_t> fixed_iterations(int& argc, char** argv)
{
  std::optional<int64_t> iterations;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--iterations=", 0) == 0) {
      char* end = nullptr;
      const long long n = std::strtoll(arg.c_str() + 13, &end, 10);
      if (*end == '\0' && n > 0)
        iterations = n;
      else
        iterations = 0;  // refused below
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  return iterations;
}

int main(int argc, char** argv)
{
  const std::optional<int64_t> iterations = fixed_iterations(argc, argv);
  if (iterations && *iterations == 0) {
    std::fprintf(stderr, "%s: --iterations takes a whole number above 0\n", argv[0]);
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 2;

  std::vector<benchmark::internal::Benchmark*> all = {
      benchmark::RegisterBenchmark("kernel_boot", kernel_boot),
      benchmark::RegisterBenchmark("load_unload", load_cycle, false),
      benchmark::RegisterBenchmark("load_cycle", load_cycle, true),
      benchmark::RegisterBenchmark("find_device/hit", find_device, true),
      benchmark::RegisterBenchmark("find_device/miss", find_device, false),
      benchmark::RegisterBenchmark("benaphore/trace_on", benaphore, true),
      benchmark::RegisterBenchmark("benaphore/trace_off", benaphore, false),
      benchmark::RegisterBenchmark("pci_config_read/trace_on", pci_config_read, true),
      benchmark::RegisterBenchmark("pci_config_read/trace_off", pci_config_read, false),
  };
  zelk_bench::register_paths(all);
  if (iterations)
    for (benchmark::internal::Benchmark* b : all)
      b->Iterations(*iterations);

  zelk_bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return zelk_bench::any_failed ? 1 : 0;
}
