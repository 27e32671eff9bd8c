// The one place where display cards meet their register model: base
// register 0 of every display-class function of a display vendor gets an
// NvRegisters, its kernel mappings are trapped and routed to it, and its
// interrupt line is a level-triggered source of the interrupt controller.
// Every access is stamped with the kernel clock and the accessing thread.

#include "sim/kernel/clock.h"
#include "sim/kernel/kernel.h"
#include "sim/pci/pci_bus.h"

namespace sim {

void Kernel::attach_card_registers()
{
  for (size_t i = 0; i < pci_->count(); i++) {
    const PciDeviceDesc& desc = pci_->nth(i)->description();
    const BarDesc& bar = desc.bars[0];
    if (!is_display_card(desc) || bar.size == 0 || bar.io)
      continue;
    auto model = std::make_unique<NvRegisters>(desc.head_refresh_hz);
    NvRegisters* registers = model.get();
    registers->set_stamp([this] { return AccessStamp{system_time(), threads_.current().id}; });
    // A pin routed to no line (0xFF) raises nothing the controller sees.
    if (desc.interrupt_pin != 0 && desc.interrupt_line != kUnroutedInterruptLine) {
      int32_t irq = desc.interrupt_line;
      interrupts_.connect(irq, [registers] { return registers->line_asserted(); });
      registers->set_line_listener([this, irq] { interrupts_.line_changed(irq); });
      registers->set_settle([this] { interrupts_.settle(); });
    }
    card_registers_.push_back({desc.slot, bar.address, bar.size, std::move(model)});
  }
  areas_.set_register_apertures([this](uint64_t physical, uint64_t size) -> std::optional<RegisterAperture> {
    for (auto& card : card_registers_)
      if (physical >= card.base && physical + size <= card.base + card.size)
        return RegisterAperture{card.model.get(), card.base};
    return std::nullopt;
  });
}

NvRegisters* Kernel::card_registers(PciSlot slot)
{
  for (auto& card : card_registers_)
    if (card.slot == slot)
      return card.model.get();
  return nullptr;
}

}  // namespace sim
