#include "sim/kernel/kernel.h"

#include <atomic>
#include <stdexcept>
#include <utility>

#include "sim/kernel/bus_modules.h"
#include "sim/pci/pci_bus.h"

namespace sim {
namespace {
std::atomic<Kernel*> current_kernel{nullptr};
}

Kernel::Kernel(KernelOptions options)
    : options_(std::move(options)), semaphores_(objects_), memory_(options_.ram_base, options_.ram_size),
      areas_(objects_, memory_), modules_(objects_), heap_(objects_), user_memory_(areas_, heap_),
      settings_(objects_, options_.settings_dir), files_(objects_, options_.boot_dir), interrupts_(objects_)
{
  std::string error;
  pci_ = PciBus::build(options_.machine, error);
  if (!pci_)
    throw std::runtime_error(error);
  // Device memory: every memory BAR of every device is backed.
  for (size_t i = 0; i < pci_->count(); i++) {
    const PciDeviceDesc& desc = pci_->nth(i)->description();
    for (size_t b = 0; b < desc.bars.size(); b++) {
      const BarDesc& bar = desc.bars[b];
      if (bar.size == 0 || bar.io)
        continue;
      char name[64];
      snprintf(name, sizeof(name), "%02x:%02x.%x bar %zu", desc.slot.bus, desc.slot.device,
               desc.slot.function, b);
      if (!memory_.add_device_region(name, bar.address, bar.size))
        throw std::runtime_error(desc.origin + ": memory region " + std::to_string(b) +
                                 " overlaps RAM or another device");
    }
  }

  attach_video_bios();

  bus_modules_ = std::make_unique<BusModules>(*pci_);
  modules_.add(B_PCI_MODULE_NAME, &bus_modules_->pci.binfo.minfo);
  modules_.add(B_ISA_MODULE_NAME, &bus_modules_->isa.binfo.minfo);
  modules_.add(B_AGP_MODULE_NAME, &bus_modules_->agp.binfo.minfo);
  for (const auto& name : options_.absent_modules)
    modules_.set_present(name, false);

  interrupts_.set_fault_report(
      [this](const std::string& kind, const std::string& message) { report(kind, message); });
  areas_.set_fault_report(
      [this](const std::string& kind, const std::string& message) { report(kind, message); });
  attach_card_registers();

  Kernel* expected = nullptr;
  if (!current_kernel.compare_exchange_strong(expected, this))
    throw std::runtime_error("a simulated kernel is already running in this process");
}

// Every display card's ROM window is backed where its description puts it,
// and the boot card's image lies in the legacy range, unless RAM is there.
void Kernel::attach_video_bios()
{
  for (size_t i = 0; i < pci_->count(); i++) {
    auto* card = dynamic_cast<DisplayCard*>(pci_->nth(i));
    if (card == nullptr || card->rom_size() == 0)
      continue;
    const PciDeviceDesc& desc = card->description();
    uint64_t base = desc.rom.address;
    if (!memory_.add_device_region(pci_slot_name(desc.slot) + " rom", base, card->rom_size()))
      throw std::runtime_error(desc.origin + ": the expansion ROM overlaps RAM or another device");
    card->attach_rom_window(
        [this, base](const std::vector<uint8_t>& bytes) { memory_.store(base, bytes.data(), bytes.size()); });
  }
  if (DisplayCard* boot = pci_->boot_vga()) {
    if (memory_.add_device_region("legacy video BIOS", kLegacyVideoBios, kLegacyVideoBiosSize)) {
      std::vector<uint8_t> image = boot->legacy_bios_image();
      memory_.store(kLegacyVideoBios, image.data(), image.size());
    }
  }
}

Kernel::~Kernel()
{
  for (auto& card : card_registers_)
    card.model->stop_refresh();
  interrupts_.stop();
  current_kernel = nullptr;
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
