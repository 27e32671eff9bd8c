#include "sim/pci/display_card.h"

#include <algorithm>

#include "sim/util/text.h"

namespace sim {
namespace {

constexpr size_t kRomTextOffset = 0x40;  // past the header and PCI data structure

// The chip's copy differs from the ROM in every byte past its headers, and
// still sums to zero with its signature intact.
std::vector<uint8_t> shadow_of(const std::vector<uint8_t>& rom)
{
  std::vector<uint8_t> shadow = rom;
  size_t length = std::min<size_t>(shadow.size(), kLegacyVideoBiosSize);
  if (length <= kRomTextOffset + 1)
    return shadow;
  for (size_t i = kRomTextOffset; i + 1 < length; ++i)
    shadow[i] ^= 0x5A;
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < length; ++i)
    sum = static_cast<uint8_t>(sum + shadow[i]);
  shadow[length - 1] = static_cast<uint8_t>(-sum);
  return shadow;
}

}  // namespace

Result<std::unique_ptr<DisplayCard>> DisplayCard::create(const PciDeviceDesc& desc)
{
  std::vector<uint8_t> rom = TRY(prepare(desc));
  return std::make_unique<DisplayCard>(desc, std::move(rom));
}

DisplayCard::DisplayCard(const PciDeviceDesc& desc, std::vector<uint8_t> rom_image)
    : PciFunction(desc, std::move(rom_image)), shadow_(shadow_of(this->rom_image())),
      registers_(desc.head_refresh_hz)
{
  set_writable(kRomShadowSwitch, 0xFFFFFFFF);
  if (!desc.config_words.contains(kRomShadowSwitch))
    set_raw_dword(kRomShadowSwitch, 1);  // the chip comes out of reset shadowing
  shown_ = rom_view();
  // The refresh clock's phase, the same for the card's place on every boot.
  registers_.set_phase_seed((uint64_t)desc.slot.bus << 16 | (uint64_t)desc.slot.device << 8 |
                            desc.slot.function);
}

DisplayCard::RomView DisplayCard::rom_view() const
{
  if (rom_size() == 0 || !rom_decoded())
    return RomView::nothing;
  return raw_dword(kRomShadowSwitch) != 0 ? RomView::shadow : RomView::rom;
}

void DisplayCard::config_write(uint8_t offset, uint8_t size, uint32_t value)
{
  PciFunction::config_write(offset, size, value);
  if (rom_view() != shown_)
    show();
}

void DisplayCard::attach_rom_window(RomWindowSink sink)
{
  sink_ = std::move(sink);
  show();
}

void DisplayCard::show()
{
  shown_ = rom_view();
  if (!sink_)
    return;
  switch (shown_) {
    case RomView::nothing:
      // Nothing decodes the window: it floats high. Made once, kept for
      // every later change to it.
      if (floating_.size() != rom_size())
        floating_.assign(rom_size(), 0xFF);
      sink_(floating_);
      break;
    case RomView::shadow:
      sink_(shadow_);
      break;
    case RomView::rom:
      sink_(rom_image());
      break;
  }
}

bool DisplayCard::has_register_aperture() const
{
  const BarDesc& bar = description().bars[0];
  return bar.size != 0 && !bar.io;
}

MmioDevice::Region DisplayCard::mmio_region() const
{
  if (!has_register_aperture())
    return {};
  return {bar_bus_address(0), description().bars[0].size};
}

void DisplayCard::connect(MmioWiring wiring)
{
  report_ = std::move(wiring.report);
  registers_.set_stamp(std::move(wiring.stamp));
  registers_.set_line_listener(std::move(wiring.line_changed));
  registers_.set_settle(std::move(wiring.settle));
  registers_.set_server(std::move(wiring.serve_here));
  registers_.set_spawn(std::move(wiring.spawn));
}

void DisplayCard::disconnect()
{
  registers_.stop_refresh();
  connect({});
}

// With memory decoding off the card does not claim the cycle: nothing
// answers it, as for an address no device decodes.
bool DisplayCard::decodes_memory(const char* access, uint32_t offset)
{
  if ((command() & kPciCommandMemorySpace) != 0)
    return true;
  if (report_)
    report_("memory decoding off", std::string(access) + " of the register aperture at 0x" +
                                       hex_upper(offset, 6) + " of " + format_slot(description().slot));
  return false;
}

uint32_t DisplayCard::mmio_read(uint32_t offset, unsigned width)
{
  if (!decodes_memory("read", offset))
    return width >= 4 ? 0xFFFFFFFFu : (1u << (width * 8)) - 1;
  return registers_.mmio_read(offset, width);
}

void DisplayCard::mmio_write(uint32_t offset, unsigned width, uint32_t value)
{
  if (decodes_memory("write", offset))
    registers_.mmio_write(offset, width, value);
}

std::string DisplayCard::storm_cause(uint32_t irq_flags) const
{
  if ((irq_flags & kHandlerRunning) == 0)
    return {};
  return "card " + format_slot(description().slot) +
         "'s handler held off: bit 31 of irq_flags set outside the handler";
}

}  // namespace sim
