#include "sim/pci/vga_ports.h"

#include "sim/pci/pci_bus.h"
#include "sim/pci/pci_device.h"

namespace sim {
namespace {

constexpr uint32_t kVgaCompatibleDisplay = 0x0300;  // class code bits 23:8
constexpr uint8_t kFloatingByte = 0xFF;

bool in_vga_range(uint16_t port) { return port >= kVgaPortsFirst && port <= kVgaPortsLast; }

uint16_t crtc_index_port(const VgaRegisters& vga)
{
  return (vga.misc_output & kVgaMiscColourAddresses) ? kVgaCrtcIndexColour : kVgaCrtcIndexMono;
}

}  // namespace

bool IoPortSpace::decodes_vga(const PciFunction& function)
{
  return (function.description().class_code >> 8) == kVgaCompatibleDisplay &&
         (function.command() & kPciCommandIoSpace) != 0;
}

std::vector<PciSlot> IoPortSpace::vga_decoders()
{
  std::vector<PciSlot> slots;
  for (size_t i = 0; i < bus_.count(); i++) {
    if (decodes_vga(*bus_.nth(i)))
      slots.push_back(bus_.nth(i)->slot());
  }
  return slots;
}

VgaRegisters IoPortSpace::vga_registers(PciSlot slot) const
{
  std::lock_guard lock(mutex_);
  auto it = vga_.find(slot);
  return it == vga_.end() ? VgaRegisters{} : it->second;
}

VgaRegisters* IoPortSpace::decoder_registers()
{
  for (size_t i = 0; i < bus_.count(); i++) {
    if (decodes_vga(*bus_.nth(i)))
      return &vga_[bus_.nth(i)->slot()];
  }
  return nullptr;
}

uint8_t IoPortSpace::read_8(uint16_t port)
{
  if (!in_vga_range(port))
    return kFloatingByte;
  std::lock_guard lock(mutex_);
  VgaRegisters* vga = decoder_registers();
  if (vga == nullptr)
    return kFloatingByte;
  if (port == kVgaMiscOutputRead)
    return vga->misc_output;
  uint16_t index_port = crtc_index_port(*vga);
  if (port == index_port)
    return vga->crtc_index;
  if (port == index_port + 1)
    return vga->crtc[vga->crtc_index];
  return kFloatingByte;
}

void IoPortSpace::write_8(uint16_t port, uint8_t value)
{
  if (!in_vga_range(port))
    return;
  std::lock_guard lock(mutex_);
  VgaRegisters* vga = decoder_registers();
  if (vga == nullptr)
    return;
  uint16_t index_port = crtc_index_port(*vga);
  if (port == kVgaMiscOutputWrite)
    vga->misc_output = value;
  else if (port == index_port)
    vga->crtc_index = value;
  else if (port == index_port + 1)
    vga->crtc[vga->crtc_index] = value;
}

uint16_t IoPortSpace::read_16(uint16_t port)
{
  uint16_t low = read_8(port);
  return static_cast<uint16_t>(low | read_8(static_cast<uint16_t>(port + 1)) << 8);
}

void IoPortSpace::write_16(uint16_t port, uint16_t value)
{
  write_8(port, static_cast<uint8_t>(value));
  write_8(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8));
}

uint32_t IoPortSpace::read_32(uint16_t port)
{
  uint32_t low = read_16(port);
  return low | uint32_t{read_16(static_cast<uint16_t>(port + 2))} << 16;
}

void IoPortSpace::write_32(uint16_t port, uint32_t value)
{
  write_16(port, static_cast<uint16_t>(value));
  write_16(static_cast<uint16_t>(port + 2), static_cast<uint16_t>(value >> 16));
}

}  // namespace sim
