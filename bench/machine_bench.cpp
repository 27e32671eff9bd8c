// How building a machine grows with its size: completing a description
// (placing the regions left without an address, checking slots and
// overlaps) and building the PCI bus from it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/machine/machine.h"
#include "sim/pci/pci_bus.h"

namespace {

sim::PciSlot nth_slot(size_t n)
{
  // Function 0 of each device first, then the other functions, so that the
  // bus holds multi-function devices as well as single ones.
  return {static_cast<uint8_t>(1 + n / 256), static_cast<uint8_t>(n % 32), static_cast<uint8_t>(n / 32 % 8)};
}

// n network-card-like devices; with `unassigned`, each has a memory BAR and
// an I/O BAR of different sizes left for the machine builder to place.
sim::MachineDesc machine_of(size_t n, bool unassigned)
{
  sim::MachineDesc machine;
  machine.name = "bench";
  for (size_t i = 0; i < n; ++i) {
    sim::PciDeviceDesc d;
    d.slot = nth_slot(i);
    d.vendor_id = 0x10ec;
    d.device_id = 0x8139;
    d.class_code = 0x020000;
    d.origin = "bench:" + std::to_string(i + 1);
    if (unassigned) {
      d.bars[0] = {0, (i % 3 == 0) ? 64u << 10 : 4096u, false, false};
      d.bars[1] = {0, 4, true, false};
    }
    machine.devices.push_back(d);
  }
  return machine;
}

[[noreturn]] void stop(const std::string& why)
{
  std::fprintf(stderr, "machine_bench: %s\n", why.c_str());
  std::exit(1);
}

void build(benchmark::State& state, bool unassigned)
{
  const sim::MachineDesc described = machine_of(static_cast<size_t>(state.range(0)), unassigned);
  for (auto _ : state) {
    sim::MachineDesc machine = described;
    if (sim::Status finished = sim::finish_machine(machine); !finished)
      stop(finished.error().message());
    auto bus = sim::PciBus::build(machine);
    if (!bus)
      stop(bus.error().message());
    benchmark::DoNotOptimize((*bus)->count());
  }
  state.SetComplexityN(state.range(0));
}

void BuildUnassignedRegisterDevices(benchmark::State& state) { build(state, true); }
void BuildPlainDevices(benchmark::State& state) { build(state, false); }

BENCHMARK(BuildUnassignedRegisterDevices)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BuildPlainDevices)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
