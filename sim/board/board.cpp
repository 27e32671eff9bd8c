#include "sim/board/board.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/kernel/clock.h"
#include "sim/kernel/objects.h"
#include "sim/kernel/physical_memory.h"
#include "sim/pci/display_card.h"
#include "sim/pci/pci_bus.h"
#include "sim/util/text.h"

namespace sim {
namespace {

// Device memory: every memory region of every function is backed.
Status back_device_memory(Kernel& kernel)
{
  PciBus& pci = kernel.pci();
  for (size_t i = 0; i < pci.count(); i++) {
    const PciDeviceDesc& desc = pci.nth(i)->description();
    for (size_t b = 0; b < desc.bars.size(); b++) {
      const BarDesc& bar = desc.bars[b];
      if (bar.size == 0 || bar.io)
        continue;
      std::string name = format_slot(desc.slot) + " bar " + std::to_string(b);
      if (Status backed = kernel.memory().add_device_region(name, bar.address, bar.size); !backed)
        return unexpected(at(backed.error(), desc.origin));
    }
  }
  return {};
}

// Every display card's ROM window is backed where its description puts it,
// and the boot card's image lies in the legacy range, unless RAM is there.
Status attach_video_bios(Kernel& kernel)
{
  PciBus& pci = kernel.pci();
  PhysicalMemory& memory = kernel.memory();
  for (size_t i = 0; i < pci.count(); i++) {
    auto* card = dynamic_cast<DisplayCard*>(pci.nth(i));
    if (card == nullptr || card->rom_size() == 0)
      continue;
    const PciDeviceDesc& desc = card->description();
    uint64_t base = desc.rom.address;
    if (Status backed = memory.add_device_region(format_slot(desc.slot) + " rom", base, card->rom_size());
        !backed)
      return unexpected(at(backed.error(), desc.origin));
    card->attach_rom_window([&memory, base](const std::vector<uint8_t>& bytes) {
      memory.store(base, bytes.data(), bytes.size());
    });
  }
  // The boot VGA device's image, of whichever vendor.
  if (PciFunction* boot = pci.boot_vga()) {
    if (memory.add_device_region("legacy video BIOS", kLegacyVideoBios, kLegacyVideoBiosSize)) {
      std::vector<uint8_t> image = boot->legacy_bios_image();
      memory.store(kLegacyVideoBios, image.data(), image.size());
    }
  }
  return {};
}

// The block a card's driver shares with its accelerant: the kernel area
// named by the card key and " shared", where the word the driver's interrupt
// handler keeps itself to one instance with, irq_flags, lies at 0x3C.
constexpr const char* kSharedAreaSuffix = " shared";
constexpr uint32_t kIrqFlagsOffset = 0x3C;

// The irq_flags word of the card's shared block, while its driver has one.
// Read through a mapping of its own of the block's physical page, so that a
// last free deleting the area meanwhile leaves nothing dangling.
std::optional<uint32_t> irq_flags_of(Kernel& kernel, const PciDeviceDesc& desc)
{
  const std::string name =
      card_key(desc.vendor_id, desc.device_id, desc.slot.bus, desc.slot.device, desc.slot.function) +
      kSharedAreaSuffix;
  for (const AreaInfo& area : kernel.areas().all()) {
    if (area.team != kKernelTeam || area.kind != AreaKind::created || area.name != name ||
        area.size < kIrqFlagsOffset + sizeof(uint32_t))
      continue;
    uint64_t word = area.physical + kIrqFlagsOffset;
    uint64_t page = word / kPageSize * kPageSize;
    void* mapping = kernel.memory().map(page, kPageSize, false);
    if (mapping == nullptr)
      return std::nullopt;
    auto* bytes = static_cast<char*>(mapping) + (word - page);
    uint32_t flags = std::atomic_ref(*reinterpret_cast<uint32_t*>(bytes)).load();
    PhysicalMemory::unmap(mapping, kPageSize);
    return flags;
  }
  return std::nullopt;
}

// What a source can tell of a storm on its line: a display card, what its
// driver's shared block shows of its handler.
std::function<std::string()> storm_cause(Kernel& kernel, PciFunction* function)
{
  auto* card = dynamic_cast<DisplayCard*>(function);
  if (card == nullptr)
    return {};
  return [&kernel, card] {
    std::optional<uint32_t> flags = irq_flags_of(kernel, card->description());
    return flags ? card->storm_cause(*flags) : std::string();
  };
}

// Every register aperture: the kernel's mappings of it are trapped and
// routed to the device, whose interrupt line, when the firmware routed it,
// is a level-triggered source of the interrupt controller.
void connect_mmio_devices(Kernel& kernel)
{
  std::vector<MmioDevice*> devices;  // bus order
  PciBus& pci = kernel.pci();
  for (size_t i = 0; i < pci.count(); i++) {
    auto* device = dynamic_cast<MmioDevice*>(pci.nth(i));
    if (device == nullptr || device->mmio_region().size == 0)
      continue;
    devices.push_back(device);
    const PciDeviceDesc& desc = pci.nth(i)->description();
    MmioWiring wiring;
    wiring.stamp = [&kernel] { return AccessStamp{system_time(), kernel.threads().current().id}; };
    wiring.spawn = [&kernel, name = "interrupts of " + format_slot(desc.slot)](std::function<void()> body) {
      return kernel.threads().spawn(kKernelTeam, name, std::move(body));
    };
    wiring.report = [&kernel](const std::string& kind, const std::string& message) {
      kernel.fault_log().report(kind, message);
    };
    // A pin routed to no line (0xFF) raises nothing the controller sees.
    if (desc.interrupt_pin != 0 && desc.interrupt_line != kUnroutedInterruptLine) {
      int32_t irq = desc.interrupt_line;
      Interrupts& interrupts = kernel.interrupts();
      interrupts.connect(
          irq, [device] { return device->interrupt_asserted(); }, storm_cause(kernel, pci.nth(i)));
      wiring.line_changed = [&interrupts, irq] { interrupts.line_changed(irq); };
      wiring.settle = [&interrupts] { interrupts.settle(); };
      wiring.serve_here = [&interrupts, irq] { interrupts.serve_here(irq); };
    }
    device->connect(std::move(wiring));
  }
  kernel.areas().set_register_apertures(
      [devices](uint64_t physical, uint64_t size) -> std::optional<RegisterAperture> {
        for (MmioDevice* device : devices) {
          MmioDevice::Region region = device->mmio_region();
          if (physical >= region.base && physical + size <= region.base + region.size)
            return RegisterAperture{device, region.base};
        }
        return std::nullopt;
      });
  kernel.at_shutdown([devices] {
    for (MmioDevice* device : devices)
      device->disconnect();
  });
}

}  // namespace

Result<std::unique_ptr<Kernel>> boot(KernelOptions options)
{
  std::unique_ptr<Kernel> kernel = TRY(Kernel::create(std::move(options)));
  TRY(back_device_memory(*kernel));
  TRY(attach_video_bios(*kernel));
  connect_mmio_devices(*kernel);
  return kernel;
}

NvRegisters* card_registers(Kernel& kernel, PciSlot slot)
{
  auto* card = dynamic_cast<DisplayCard*>(kernel.pci().find(slot));
  return card != nullptr && card->has_register_aperture() ? &card->registers() : nullptr;
}

}  // namespace sim
