/*
 * Builds one simulated kernel per process, wires its services together and takes them down in
 * order. create() makes the parts that can fail, then publishes the kernel through an atomic
 * pointer that current() reads and the destructor clears.
 */
#include "sim/kernel/kernel.h"

#include <atomic>
#include <utility>

#include "sim/pci/pci_bus.h"

namespace sim {
namespace {
std::atomic<Kernel*> current_kernel{nullptr};
}

Result<std::unique_ptr<Kernel>> Kernel::create(KernelOptions options)
{
  // An early refusal that spares building memory and bus; the exchange below decides.
  if (current() != nullptr)
    return fail("a simulated kernel is already running in this process");
  std::unique_ptr<PhysicalMemory> memory = TRY(PhysicalMemory::create(options.ram_base, options.ram_size));
  std::unique_ptr<PciBus> pci = TRY(PciBus::build(options.machine));
  // Memory and bus are made before this call because it moves the options away.
  std::unique_ptr<Kernel> kernel(new Kernel(std::move(options), std::move(memory), std::move(pci)));
  Kernel* none = nullptr;
  // Of two threads that both passed the first test, one finds the pointer taken here, and its
  // kernel is destroyed on return.
  if (!current_kernel.compare_exchange_strong(none, kernel.get()))
    return fail("a simulated kernel is already running in this process");
  return kernel;
}

Kernel::Kernel(KernelOptions options, std::unique_ptr<PhysicalMemory> memory, std::unique_ptr<PciBus> pci)
    : options_(std::move(options)), semaphores_(objects_), memory_(std::move(memory)),
      areas_(objects_, *memory_, faults_), modules_(objects_), heap_(objects_), user_memory_(areas_, heap_),
      settings_(objects_, options_.settings_dir), files_(objects_, options_.boot_dir),
      interrupts_(objects_, threads_, faults_), pci_(std::move(pci)), bus_modules_(*pci_)
{
  modules_.add(B_PCI_MODULE_NAME, &bus_modules_.pci.binfo.minfo);
  modules_.add(B_ISA_MODULE_NAME, &bus_modules_.isa.binfo.minfo);
  modules_.add(B_AGP_MODULE_NAME, &bus_modules_.agp.binfo.minfo);
  // Runs after the modules are added, so that the options have the last word.
  for (const auto& name : options_.absent_modules)
    modules_.set_present(name, false);
  if (!options_.machine.agp_module)
    modules_.set_present(B_AGP_MODULE_NAME, false);
}

// Only the running kernel clears the pointer: a kernel refused at boot
// leaves the one that runs in place.
Kernel::~Kernel()
{
  // Last registered, first run, while the interrupt controller still works and current() still
  // answers.
  for (auto step = shutdown_.rbegin(); step != shutdown_.rend(); ++step)
    (*step)();
  interrupts_.stop();
  Kernel* self = this;
  current_kernel.compare_exchange_strong(self, nullptr);
}

Kernel* Kernel::current() { return current_kernel.load(); }

void Kernel::at_shutdown(std::function<void()> step) { shutdown_.push_back(std::move(step)); }

void Kernel::end_team(team_id team)
{
  // The threads go last, since the team's name is still asked of them here.
  semaphores_.remove_team(team, threads_.team_name(team));
  for (area_id id : areas_.owned_by(team))
    areas_.remove(id);
  threads_.remove_team(team);
}

}  // namespace sim
