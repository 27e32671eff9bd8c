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
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/pci/pci_device.h"
#include "sim/util/error.h"

namespace sim {

// The chip's ROM shadow switch in configuration space.
constexpr uint8_t kRomShadowSwitch = 0x50;
// The legacy video BIOS range of a PC, where the firmware leaves the boot
// card's image.
constexpr uint32_t kLegacyVideoBios = 0xC0000;
constexpr uint32_t kLegacyVideoBiosSize = 0x10000;

class DisplayCard : public PciFunction {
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

  // The 64 KiB the firmware leaves at 0xC0000 when this card is the boot
  // card: the first image of its ROM, or a generated image for a card
  // without one (an integrated chip's BIOS lives in the system BIOS).
  std::vector<uint8_t> legacy_bios_image() const;

 private:
  void show();

  std::vector<uint8_t> shadow_;
  RomWindowSink sink_;
  RomView shown_ = RomView::nothing;
};

}  // namespace sim
