// The simulated BeOS kernel: one object that owns every kernel service and
// the simulated machine, and that the add-on's imported calls reach. One
// kernel exists at a time in a process (the add-on's calls carry no context).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim/kernel/areas.h"
#include "sim/kernel/bus_modules.h"
#include "sim/kernel/calls.h"
#include "sim/kernel/files.h"
#include "sim/kernel/heap.h"
#include "sim/kernel/interrupts.h"
#include "sim/kernel/modules.h"
#include "sim/kernel/objects.h"
#include "sim/kernel/physical_memory.h"
#include "sim/kernel/semaphores.h"
#include "sim/kernel/settings_service.h"
#include "sim/kernel/threads.h"
#include "sim/kernel/user_memory.h"
#include "sim/machine/machine.h"
#include "sim/pci/nv_registers.h"
#include "sim/util/error.h"

namespace sim {

class PciBus;
class DisplayCard;

struct KernelOptions {
  MachineDesc machine;                 // the PCI devices; a host bridge is always there
  std::filesystem::path settings_dir;  // where load_driver_settings looks; empty: no settings
  std::filesystem::path boot_dir;      // what "/boot" is; empty: no boot volume
  uint64_t ram_base = 0x00100000;      // physical base of simulated RAM
  uint64_t ram_size = 64u << 20;
  std::set<std::string> absent_modules;  // e.g. "bus_managers/agp/v0"
};

// Something a real kernel would refuse or crash on.
struct Fault {
  std::string kind;  // "unknown semaphore", "leak", ...
  std::string message;
};

class Kernel {
 public:
  // Boots a kernel on the machine of the options: refused when the machine
  // cannot be built or backed, or when another kernel is running.
  static Result<std::unique_ptr<Kernel>> boot(KernelOptions options = {});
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
  // The register model behind base register 0 of the display card in slot; nullptr if none.
  NvRegisters* card_registers(PciSlot slot);

  // Faults: recorded, never tolerated in silence.
  void report(const std::string& kind, const std::string& message);
  std::vector<Fault> faults() const;
  std::vector<Fault> take_faults();  // and forget them
  std::string fault_text() const;

  // What the add-on (the kernel team) holds now.
  std::vector<KernelObject> held_by_addon() const { return objects_.owned_by(kKernelTeam); }

  // Ends a user team: its semaphores and areas go.
  void end_team(team_id team);

  // Asked by the device manager's image loader for every import.
  static void* kernel_export(const std::string& name);
  static std::vector<std::string> kernel_export_names();

 private:
  Kernel(KernelOptions options, std::unique_ptr<PhysicalMemory> memory, std::unique_ptr<PciBus> pci);
  Status back_device_memory();
  Status attach_video_bios();

  KernelOptions options_;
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

  // Display cards' register apertures (card_registers.cpp).
  std::vector<DisplayCard*> register_cards();
  void attach_card_registers();

  mutable std::mutex faults_mutex_;
  std::vector<Fault> faults_;
};

}  // namespace sim
