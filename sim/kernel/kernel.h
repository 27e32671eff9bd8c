// The simulated BeOS kernel: one object that owns every kernel service, the
// simulated RAM and the PCI bus under its bus modules, and that the add-on's
// imported calls reach. One kernel exists at a time in a process (the
// add-on's calls carry no context). It knows no device model: the board
// (sim/board/) boots it and wires the machine's devices to its services.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/kernel/areas.h"
#include "sim/kernel/bus_modules.h"
#include "sim/kernel/calls.h"
#include "sim/kernel/faults.h"
#include "sim/kernel/files.h"
#include "sim/kernel/heap.h"
#include "sim/kernel/interrupt_controller.h"
#include "sim/kernel/kernel_modules.h"
#include "sim/kernel/objects.h"
#include "sim/kernel/physical_memory.h"
#include "sim/kernel/semaphores.h"
#include "sim/kernel/settings_service.h"
#include "sim/kernel/threads.h"
#include "sim/kernel/user_memory.h"
#include "sim/machine/machine.h"
#include "sim/util/error.h"

namespace sim {

class PciBus;

struct KernelOptions {
  MachineDesc machine;                 // the PCI devices; a host bridge is always there
  std::filesystem::path settings_dir;  // where load_driver_settings looks; empty: no settings
  std::filesystem::path boot_dir;      // what "/boot" is; empty: no boot volume
  uint64_t ram_base = 0x00100000;      // physical base of simulated RAM
  uint64_t ram_size = 64u << 20;
  std::set<std::string> absent_modules;  // e.g. "bus_managers/agp/v0"
};

class Kernel {
 public:
  // A kernel on the machine of the options, its devices not wired to it yet
  // (sim::boot, sim/board/board.h, boots one with them): refused when the
  // machine cannot be built or backed by RAM, or when another kernel is
  // running.
  static Result<std::unique_ptr<Kernel>> create(KernelOptions options = {});
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // The kernel the add-on's calls reach; nullptr when none exists.
  static Kernel* current();

  const KernelOptions& options() const { return options_; }
  ObjectRegistry& objects() { return objects_; }
  Trace& trace() { return trace_; }
  FaultInjector& inject() { return inject_; }
  Threads& threads() { return threads_; }
  Semaphores& semaphores() { return semaphores_; }
  PhysicalMemory& memory() { return *memory_; }
  Areas& areas() { return areas_; }
  Modules& modules() { return modules_; }
  Heap& heap() { return heap_; }
  const UserMemory& user_memory() const { return user_memory_; }
  UserMemory& user_memory() { return user_memory_; }
  SettingsService& settings() { return settings_; }
  Files& files() { return files_; }
  Interrupts& interrupts() { return interrupts_; }
  PciBus& pci() { return *pci_; }
  BusModules& bus_modules() { return bus_modules_; }

  // Faults: recorded, never tolerated in silence; reported to the log alone.
  Faults& fault_log() { return faults_; }
  std::vector<Fault> faults() const { return faults_.all(); }
  std::vector<Fault> take_faults() { return faults_.take(); }  // and forget them
  std::string fault_text() const { return faults_.text(); }

  // Run first when the kernel goes, latest first, while every service still
  // runs (the board disconnects its devices here).
  void at_shutdown(std::function<void()> step);

  // What the add-on (the kernel team) holds now.
  std::vector<KernelObject> held_by_addon() const { return objects_.owned_by(kKernelTeam); }

  // Ends a user team whose threads have stopped: its semaphores (each id
  // remembered as one that died with the team) and areas go.
  void end_team(team_id team);

  // Asked by the device manager's image loader for every import.
  static void* kernel_export(const std::string& name);
  static std::vector<std::string> kernel_export_names();

 private:
  Kernel(KernelOptions options, std::unique_ptr<PhysicalMemory> memory, std::unique_ptr<PciBus> pci);

  KernelOptions options_;
  Faults faults_;
  ObjectRegistry objects_;
  Trace trace_;
  FaultInjector inject_;
  Threads threads_;
  Semaphores semaphores_;
  std::unique_ptr<PhysicalMemory> memory_;
  Areas areas_;
  Modules modules_;
  Heap heap_;
  UserMemory user_memory_;
  SettingsService settings_;
  Files files_;
  Interrupts interrupts_;
  std::unique_ptr<PciBus> pci_;
  BusModules bus_modules_;
  std::vector<std::function<void()>> shutdown_;
};

}  // namespace sim
