// Where display cards meet the kernel: the kernel's mappings of a card's
// register aperture are trapped and routed to the card, whose interrupt line
// is a level-triggered source of the interrupt controller, and whose
// accesses while memory decoding is off are the kernel's faults. Every
// access is stamped with the kernel clock and the accessing thread.

#include "sim/kernel/clock.h"
#include "sim/kernel/kernel.h"
#include "sim/pci/pci_bus.h"

namespace sim {

std::vector<DisplayCard*> Kernel::register_cards()
{
  std::vector<DisplayCard*> cards;
  for (size_t i = 0; i < pci_->count(); i++)
    if (auto* card = dynamic_cast<DisplayCard*>(pci_->nth(i));
        card != nullptr && card->has_register_aperture())
      cards.push_back(card);
  return cards;
}

void Kernel::attach_card_registers()
{
  for (DisplayCard* card : register_cards()) {
    const PciDeviceDesc& desc = card->description();
    card->set_fault_report(
        [this](const std::string& kind, const std::string& message) { report(kind, message); });
    NvRegisters* registers = &card->registers();
    registers->set_stamp([this] { return AccessStamp{system_time(), threads_.current().id}; });
    // A pin routed to no line (0xFF) raises nothing the controller sees.
    if (desc.interrupt_pin != 0 && desc.interrupt_line != kUnroutedInterruptLine) {
      int32_t irq = desc.interrupt_line;
      interrupts_.connect(irq, [registers] { return registers->line_asserted(); });
      registers->set_line_listener([this, irq] { interrupts_.line_changed(irq); });
      registers->set_settle([this] { interrupts_.settle(); });
    }
  }
  areas_.set_register_apertures([this](uint64_t physical, uint64_t size) -> std::optional<RegisterAperture> {
    for (DisplayCard* card : register_cards()) {
      const BarDesc& bar = card->description().bars[0];
      if (physical >= bar.address && physical + size <= bar.address + bar.size)
        return RegisterAperture{card, bar.address};
    }
    return std::nullopt;
  });
}

NvRegisters* Kernel::card_registers(PciSlot slot)
{
  for (DisplayCard* card : register_cards())
    if (card->description().slot == slot)
      return &card->registers();
  return nullptr;
}

}  // namespace sim
