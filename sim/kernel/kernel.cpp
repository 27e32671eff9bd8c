#include "sim/kernel/kernel.h"

#include <atomic>
#include <utility>

#include "sim/pci/pci_bus.h"

namespace sim {
namespace {
std::atomic<Kernel*> current_kernel{nullptr};
}

Result<std::unique_ptr<Kernel>> Kernel::boot(KernelOptions options)
{
  if (current() != nullptr)
    return fail("a simulated kernel is already running in this process");
  std::unique_ptr<PhysicalMemory> memory = TRY(PhysicalMemory::create(options.ram_base, options.ram_size));
  std::unique_ptr<PciBus> pci = TRY(PciBus::build(options.machine));
  std::unique_ptr<Kernel> kernel(new Kernel(std::move(options), std::move(memory), std::move(pci)));
  TRY(kernel->back_device_memory());
  Kernel* none = nullptr;
  if (!current_kernel.compare_exchange_strong(none, kernel.get()))
    return fail("a simulated kernel is already running in this process");
  return kernel;
}

Kernel::Kernel(KernelOptions options, std::unique_ptr<PhysicalMemory> memory, std::unique_ptr<PciBus> pci)
    : options_(std::move(options)), semaphores_(objects_), memory_(std::move(memory)),
      areas_(objects_, *memory_), modules_(objects_), heap_(objects_), user_memory_(areas_, heap_),
      settings_(objects_, options_.settings_dir), files_(objects_, options_.boot_dir),
      interrupts_(objects_, threads_), pci_(std::move(pci)), bus_modules_(*pci_)
{
  modules_.add(B_PCI_MODULE_NAME, &bus_modules_.pci.binfo.minfo);
  modules_.add(B_ISA_MODULE_NAME, &bus_modules_.isa.binfo.minfo);
  modules_.add(B_AGP_MODULE_NAME, &bus_modules_.agp.binfo.minfo);
  for (const auto& name : options_.absent_modules)
    modules_.set_present(name, false);
  if (!options_.machine.agp_module)
    modules_.set_present(B_AGP_MODULE_NAME, false);
  interrupts_.set_fault_report(
      [this](const std::string& kind, const std::string& message) { report(kind, message); });
  areas_.set_fault_report(
      [this](const std::string& kind, const std::string& message) { report(kind, message); });
  attach_card_registers();
}

// Device memory: every memory BAR of every device is backed.
Status Kernel::back_device_memory()
{
  for (size_t i = 0; i < pci_->count(); i++) {
    const PciDeviceDesc& desc = pci_->nth(i)->description();
    for (size_t b = 0; b < desc.bars.size(); b++) {
      const BarDesc& bar = desc.bars[b];
      if (bar.size == 0 || bar.io)
        continue;
      std::string name = format_slot(desc.slot) + " bar " + std::to_string(b);
      if (Status backed = memory_->add_device_region(name, bar.address, bar.size); !backed)
        return unexpected(at(backed.error(), desc.origin));
    }
  }
  return attach_video_bios();
}

// Every display card's ROM window is backed where its description puts it,
// and the boot card's image lies in the legacy range, unless RAM is there.
Status Kernel::attach_video_bios()
{
  for (size_t i = 0; i < pci_->count(); i++) {
    auto* card = dynamic_cast<DisplayCard*>(pci_->nth(i));
    if (card == nullptr || card->rom_size() == 0)
      continue;
    const PciDeviceDesc& desc = card->description();
    uint64_t base = desc.rom.address;
    if (Status backed = memory_->add_device_region(format_slot(desc.slot) + " rom", base, card->rom_size());
        !backed)
      return unexpected(at(backed.error(), desc.origin));
    card->attach_rom_window([this, base](const std::vector<uint8_t>& bytes) {
      memory_->store(base, bytes.data(), bytes.size());
    });
  }
  if (DisplayCard* boot = pci_->boot_vga()) {
    if (memory_->add_device_region("legacy video BIOS", kLegacyVideoBios, kLegacyVideoBiosSize)) {
      std::vector<uint8_t> image = boot->legacy_bios_image();
      memory_->store(kLegacyVideoBios, image.data(), image.size());
    }
  }
  return {};
}

// Only the running kernel clears the pointer: a kernel refused at boot
// leaves the one that runs in place.
Kernel::~Kernel()
{
  for (DisplayCard* card : register_cards())
    card->registers().stop_refresh();
  interrupts_.stop();
  Kernel* self = this;
  current_kernel.compare_exchange_strong(self, nullptr);
}

Kernel* Kernel::current() { return current_kernel.load(); }

void Kernel::report(const std::string& kind, const std::string& message)
{
  std::lock_guard lock(faults_mutex_);
  faults_.push_back({kind, message});
}

std::vector<Fault> Kernel::faults() const
{
  std::lock_guard lock(faults_mutex_);
  return faults_;
}

std::vector<Fault> Kernel::take_faults()
{
  std::lock_guard lock(faults_mutex_);
  return std::exchange(faults_, {});
}

std::string Kernel::fault_text() const
{
  std::lock_guard lock(faults_mutex_);
  std::string text;
  for (const auto& f : faults_)
    text += f.kind + ": " + f.message + "\n";
  return text;
}

void Kernel::end_team(team_id team)
{
  for (sem_id id : semaphores_.owned_by(team))
    semaphores_.remove(id);
  for (area_id id : areas_.owned_by(team))
    areas_.remove(id);
  threads_.remove_team(team);
}

}  // namespace sim
