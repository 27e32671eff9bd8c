// zelk-bench: how long the driver's paths take in the simulator. A load
// cycle of zelk.driver, find_device among eight cards, the benaphore
// uncontended, and a PCI configuration read through the bus module; the
// last two with the kernel's call trace on and off, to show what the trace
// costs. docs/benchmarks.md describes the runs and how to count instructions.
//
// Each benchmark boots a kernel of its own (one exists at a time) and checks
// afterwards that the kernel recorded no fault: a number measured on a
// driver that misbehaved would mean nothing.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "platform/modules.h"
#include "shared/settings.h"
#include "sim/kernel/device_manager.h"
#include "sim/kernel/kernel.h"
#include "sim/loader/loader.h"
#include "sim/machine/machine.h"
#include "sim/util/scratch_folder.h"

namespace {

using zelk_bench::Benchmark;
using zelk_bench::measure;
using zelk_bench::Options;
using zelk_bench::Result;

void complain(const std::string& benchmark, const std::string& what)
{
  std::fprintf(stderr, "%s: %s\n", benchmark.c_str(), what.c_str());
}

// The benchmark failed when the kernel recorded a fault while it ran.
bool clean(const std::string& benchmark, sim::Kernel& kernel)
{
  if (kernel.faults().empty())
    return true;
  complain(benchmark, "the kernel recorded faults:\n" + kernel.fault_text());
  return false;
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

std::optional<Result> kernel_boot(const std::string& name, const Options& options)
{
  const sim::MachineDesc machine = sim::default_machine();
  Result r = measure(name, 200, options, [&] {
    sim::KernelOptions kernel_options;
    kernel_options.machine = machine;
    auto kernel = sim::Kernel::boot(std::move(kernel_options));
    zelk_bench::keep(kernel);
  });
  r.note = "constructing and destroying a kernel on the built-in machine";
  return r;
}

// load, init_hardware, init_driver, publish, uninit_driver, unload: all of a
// driver's life but its devices' use. The entry points cannot be timed on
// their own: init_driver needs the fresh globals of a new load. load_unload
// is the part of the cycle that is the loader's.
std::optional<Result> load_cycle(const std::string& name, const Options& options, bool entry_points)
{
  std::optional<sim::ScratchFolder> scratch;
  try {
    scratch.emplace("zelk-bench");
  } catch (const std::runtime_error& e) {
    complain(name, e.what());
    return std::nullopt;
  }
  std::ofstream(scratch->path() / ZELK_SETTINGS_NAME) << kSettings;

  sim::KernelOptions kernel_options;
  kernel_options.machine = sim::default_machine();
  kernel_options.settings_dir = scratch->path();
  auto booted = sim::Kernel::boot(std::move(kernel_options));
  if (!booted) {
    complain(name, booted.error().message());
    return std::nullopt;
  }
  sim::Kernel& kernel = **booted;
  sim::DeviceManager devices(kernel);

  std::optional<std::string> failure;
  auto fail = [&](const std::string& what) {
    if (!failure)
      failure = what;
  };
  Result r = measure(
      name, entry_points ? 300 : 1000, options,
      [&] {
        if (sim::Status loaded = devices.load(ZELK_DRIVER_PATH); !loaded)
          return fail("load: " + loaded.error().message());
        if (entry_points) {
          if (devices.init_hardware() != B_OK)
            fail("init_hardware did not find the built-in machine's cards");
          if (devices.init_driver() != B_OK)
            fail("init_driver failed");
          if (devices.publish().size() != 2)
            fail("publish did not give the built-in machine's two cards");
          devices.uninit_driver();
        }
        devices.unload();
      },
      [&] { kernel.trace().clear(); });
  if (failure) {
    complain(name, *failure);
    return std::nullopt;
  }
  if (!clean(name, kernel))
    return std::nullopt;
  r.note = entry_points ? "the built-in machine (two cards), a settings file with every key"
                        : "mapping, relocating and binding zelk.driver, then unmapping it";
  return r;
}

// ---------------------------------------------------------------------------
// find_device

// With eight cards published, the name of the last card (the driver
// compares it with all eight), or a name like theirs but of none of them
// (eight comparisons too, each running as far into the name).
std::optional<Result> find_device(const std::string& name, const Options& options, bool hit)
{
  sim::KernelOptions kernel_options;
  kernel_options.machine = eight_cards();
  auto booted = sim::Kernel::boot(std::move(kernel_options));
  if (!booted) {
    complain(name, booted.error().message());
    return std::nullopt;
  }
  sim::Kernel& kernel = **booted;
  sim::DeviceManager devices(kernel);
  sim::Result<status_t> started = devices.start(ZELK_DRIVER_PATH);
  if (!started || *started != B_OK) {
    complain(name, "the driver does not start on eight cards" +
                       (started ? std::string() : ": " + started.error().message()));
    return std::nullopt;
  }
  const std::vector<std::string> nodes = devices.nodes();
  if (nodes.size() != 8) {
    complain(name, "the driver published " + std::to_string(nodes.size()) + " of eight cards");
    return std::nullopt;
  }
  auto* find = devices.entry_points().find_device;
  const std::string path = hit ? nodes.back() : "graphics/10DE_0322_020800";
  const char* text = path.c_str();

  bool answered_right = true;
  Result r = measure(name, 2000000, options, [&] {
    device_hooks* hooks = find(text);
    zelk_bench::keep(hooks);
    answered_right = answered_right && (hooks != nullptr) == hit;
  });
  devices.stop();
  if (!answered_right) {
    complain(name, "find_device " + std::string(hit ? "refused " : "answered ") + path);
    return std::nullopt;
  }
  if (!clean(name, kernel))
    return std::nullopt;
  r.note = std::string(hit ? "eight cards, the last one: " : "eight cards, none of them: ") + path;
  return r;
}

// ---------------------------------------------------------------------------
// With the kernel's call trace on and off

// What the last run recorded with the trace on, per iteration.
std::string traced_calls(sim::Kernel& kernel, const Result& r)
{
  char text[96];
  std::snprintf(text, sizeof text, "%.1f kernel calls traced per iteration",
                static_cast<double>(kernel.trace().calls().size()) / static_cast<double>(r.iterations));
  return text;
}

std::optional<Result> benaphore(const std::string& name, const Options& options, bool traced)
{
#ifndef ZELK_BENAPHORE_ADDON
  complain(name, "built without the test add-on benaphore.addon (configure with ZELK_TESTS=ON)");
  (void)options;
  (void)traced;
  return std::nullopt;
#else
  auto booted = sim::Kernel::boot();
  if (!booted) {
    complain(name, booted.error().message());
    return std::nullopt;
  }
  sim::Kernel& kernel = **booted;
  auto loaded = sim::load_image(ZELK_BENAPHORE_ADDON, [](std::string_view symbol) {
    return sim::Kernel::kernel_export(std::string(symbol));
  });
  if (!loaded) {
    complain(name, loaded.error().message());
    return std::nullopt;
  }
  auto entry = [&](const char* symbol) { return (*loaded)->symbol(symbol); };
  auto* init = reinterpret_cast<status_t (*)()>(entry("benaphore_test_init"));
  auto* lock = reinterpret_cast<void (*)()>(entry("benaphore_test_lock"));
  auto* unlock = reinterpret_cast<void (*)()>(entry("benaphore_test_unlock"));
  auto* uninit = reinterpret_cast<void (*)()>(entry("benaphore_test_uninit"));
  if (!init || !lock || !unlock || !uninit) {
    complain(name, "benaphore.addon lacks an entry point");
    return std::nullopt;
  }
  if (init() != B_OK) {
    complain(name, "benaphore_test_init failed");
    return std::nullopt;
  }

  kernel.trace().set_enabled(traced);
  Result r = measure(
      name, traced ? 200000 : 2000000, options,
      [&] {
        lock();
        unlock();
      },
      [&] { kernel.trace().clear(); });
  r.note = "uncontended lock and unlock" + (traced ? ", " + traced_calls(kernel, r) : "");
  kernel.trace().set_enabled(true);
  uninit();
  loaded->reset();
  if (!clean(name, kernel))
    return std::nullopt;
  return r;
#endif
}

// The configuration read a driver makes through the PCI bus module: the
// vendor and device ids of the GeForce2 MX at 01:00.0.
std::optional<Result> pci_config_read(const std::string& name, const Options& options, bool traced)
{
  sim::KernelOptions kernel_options;
  kernel_options.machine = sim::default_machine();
  auto booted = sim::Kernel::boot(std::move(kernel_options));
  if (!booted) {
    complain(name, booted.error().message());
    return std::nullopt;
  }
  sim::Kernel& kernel = **booted;

  auto* get_module =
      reinterpret_cast<status_t (*)(const char*, module_info**)>(sim::Kernel::kernel_export("get_module"));
  auto* put_module = reinterpret_cast<status_t (*)(const char*)>(sim::Kernel::kernel_export("put_module"));
  if (!get_module || !put_module) {
    complain(name, "the kernel exports no get_module or put_module");
    return std::nullopt;
  }
  pci_module_info* pci = nullptr;
  if (get_module(B_PCI_MODULE_NAME, reinterpret_cast<module_info**>(&pci)) != B_OK) {
    complain(name, "get_module(" B_PCI_MODULE_NAME ") failed");
    return std::nullopt;
  }

  const uint32_t expected = 0x011010DE;
  bool right = true;
  kernel.trace().set_enabled(traced);
  Result r = measure(
      name, traced ? 200000 : 1000000, options,
      [&] {
        const uint32_t value = pci->read_pci_config(1, 0, 0, 0, 4);
        right = right && value == expected;
      },
      [&] { kernel.trace().clear(); });
  r.note = "dword 0 of 01:00.0" + (traced ? ", " + traced_calls(kernel, r) : "");
  kernel.trace().set_enabled(true);
  put_module(B_PCI_MODULE_NAME);
  if (!right) {
    complain(name, "read_pci_config did not read 10DE:0110 at 01:00.0");
    return std::nullopt;
  }
  if (!clean(name, kernel))
    return std::nullopt;
  return r;
}

}  // namespace

int main(int argc, char** argv)
{
  using namespace std::placeholders;
  const std::vector<Benchmark> benchmarks = {
      {"kernel_boot", kernel_boot},
      {"load_unload", std::bind(load_cycle, _1, _2, false)},
      {"load_cycle", std::bind(load_cycle, _1, _2, true)},
      {"find_device/hit", std::bind(find_device, _1, _2, true)},
      {"find_device/miss", std::bind(find_device, _1, _2, false)},
      {"benaphore/trace_on", std::bind(benaphore, _1, _2, true)},
      {"benaphore/trace_off", std::bind(benaphore, _1, _2, false)},
      {"pci_config_read/trace_on", std::bind(pci_config_read, _1, _2, true)},
      {"pci_config_read/trace_off", std::bind(pci_config_read, _1, _2, false)},
  };
  return zelk_bench::run_suite(argc, argv, benchmarks);
}
