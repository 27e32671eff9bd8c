// A display card's function: a PciFunction whose expansion ROM answers in
// physical memory as the PCI standard has it, and whose chip keeps a shadow
// copy of its video BIOS.
//
// The ROM window (the ROM register's address, the ROM's size) shows:
// - nothing (all ones, as an unclaimed read) unless memory decoding (bit 1
//   of the command register) and ROM decoding (bit 0 of the register at
//   0x30) are both on;
// - the shadow copy while the chip's shadow switch, the dword at 0x50, is
//   nonzero (it is 1 after reset); the copy carries a valid signature but
//   differs from the ROM, so a driver that forgets the switch copies the
//   wrong image;
// - the ROM image itself otherwise.
// The window is fixed at the address the description gives; a write that
// moves the ROM register's address is kept in the register only.
//
// Base register 0, when it is a memory region, is the register aperture: its
// loads and stores reach the card's register model only while memory
// decoding is on. Otherwise nothing answers: a read gets all ones, a write
// is lost, and the access is reported as a fault.
//
// The card's line is level-triggered: a vertical blank its driver does not
// acknowledge keeps it asserted. When the interrupt controller reports a
// storm on it, the card names the cause it can see: its driver's handler
// held off by the word it keeps itself to one instance with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/pci/mmio_device.h"
#include "sim/pci/nv_registers.h"
#include "sim/pci/pci_device.h"
#include "sim/util/error.h"

namespace sim {

// The chip's ROM shadow switch in configuration space.
constexpr uint8_t kRomShadowSwitch = 0x50;
// The legacy video BIOS range of a PC, where the firmware leaves the boot
// card's image.
constexpr uint32_t kLegacyVideoBios = 0xC0000;
constexpr uint32_t kLegacyVideoBiosSize = 0x10000;

class DisplayCard : public PciFunction, public MmioDevice {
 public:
  // What the window shows, in bytes of the ROM's size.
  using RomWindowSink = std::function<void(const std::vector<uint8_t>& bytes)>;

  static Result<std::unique_ptr<DisplayCard>> create(const PciDeviceDesc& desc);
  DisplayCard(const PciDeviceDesc& desc, std::vector<uint8_t> rom_image);

  void config_write(uint8_t offset, uint8_t size, uint32_t value) override;

  enum class RomView { nothing, shadow, rom };
  RomView rom_view() const;
  const std::vector<uint8_t>& shadow_image() const { return shadow_; }

  // The sink gets the window's bytes now and at every change of what it shows.
  void attach_rom_window(RomWindowSink sink);

  // Base register 0 as a memory region, and the register model behind it.
  bool has_register_aperture() const;
  NvRegisters& registers() { return registers_; }
  // The register aperture, offset from base register 0's address as the
  // register holds it now (a write that moves the register moves the
  // aperture); none when base register 0 is not a memory region.
  uint32_t mmio_read(uint32_t offset, unsigned width) override;
  void mmio_write(uint32_t offset, unsigned width, uint32_t value) override;
  Region mmio_region() const override;
  bool interrupt_asserted() const override { return registers_.line_asserted(); }
  // The stamp, the line and the settle go to the register model; the fault
  // report takes accesses made while memory decoding is off.
  void connect(MmioWiring wiring) override;
  // Stops the register model's real-time generator.
  void disconnect() override;

  // Bit 31 of the driver's irq_flags: set while an instance of the card's
  // interrupt handler runs, and a handler that finds it set leaves the card
  // alone (answering unhandled), so the blank stays pending.
  static constexpr uint32_t kHandlerRunning = 0x80000000u;
  // What the card tells of a storm on its line, given the irq_flags word of
  // its driver's shared block as it is while no handler runs (a storm is
  // reported between deliveries): "card 02:00.0's handler held off: bit 31
  // of irq_flags set outside the handler" when bit 31 is set, empty otherwise.
  std::string storm_cause(uint32_t irq_flags) const;

 private:
  void show();
  bool decodes_memory(const char* access, uint32_t offset);

  std::vector<uint8_t> shadow_;
  std::vector<uint8_t> floating_;  // the window while nothing decodes it: all 0xFF
  RomWindowSink sink_;
  RomView shown_ = RomView::nothing;
  NvRegisters registers_;
  FaultReport report_;
};

}  // namespace sim
