/*
 * Models port I/O one byte at a time and keeps the few registers that hold state. The wider
 * accesses split down to access_8, which asks decoders who claims the port, adds that to the
 * caller's PortAnswer, and then uses either the chipset's ports or the VGA registers stored for
 * the first claimant's slot. Routing is worked out afresh from the bus for each byte, so an
 * earlier write can change where a later one lands. The accesses share one recursive mutex, which
 * a wide access holds across its parts.
 */
#include "sim/pci/vga_ports.h"

#include <algorithm>

#include "sim/pci/pci_bus.h"
#include "sim/pci/pci_device.h"

namespace sim {
namespace {

constexpr uint8_t kFloatingByte = 0xFF;

uint16_t crtc_index_port(const VgaRegisters& vga)
{
  return (vga.misc_output & kVgaMiscColourAddresses) ? kVgaCrtcIndexColour : kVgaCrtcIndexMono;
}

std::vector<PciSlot> slots_of(const std::vector<PciFunction*>& functions)
{
  std::vector<PciSlot> slots;
  for (const PciFunction* function : functions)
    slots.push_back(function->slot());
  return slots;
}

}  // namespace

bool is_legacy_vga_port(uint16_t port)
{
  return port >= kVgaPortsFirst && port <= kVgaPortsLast &&
         (port < kParallelPortFirst || port > kParallelPortLast);
}

std::vector<PciSlot> IoPortSpace::vga_decoders()
{
  std::vector<PciSlot> slots;
  for (size_t i = 0; i < bus_.count(); i++) {
    const PciFunction& function = *bus_.nth(i);
    if (function.vga_compatible() && (function.command() & kPciCommandIoSpace) != 0)
      slots.push_back(function.slot());
  }
  return slots;
}

std::vector<PciSlot> IoPortSpace::vga_decoders_on_route()
{
  return slots_of(bus_.legacy_vga_decoders(PciBus::LegacyRange::ports));
}

// Looks up with find rather than operator[], so asking about an untouched slot adds no entry to
// the map.
VgaRegisters IoPortSpace::vga_registers(PciSlot slot) const
{
  std::lock_guard lock(mutex_);
  auto it = vga_.find(slot);
  return it == vga_.end() ? VgaRegisters{} : it->second;
}

std::vector<PciFunction*> IoPortSpace::decoders(uint16_t port, bool& chipset) const
{
  chipset = port == kKeyboardData || port == kKeyboardCommand || port == kResetControl;
  std::vector<PciFunction*> found;
  if (is_legacy_vga_port(port))
    found = bus_.legacy_vga_decoders(PciBus::LegacyRange::ports);
  // A function may claim a port both as legacy VGA and through a base register; listing it twice
  // would make it look like a conflict with itself.
  for (PciFunction* function : bus_.io_decoders(port))
    if (std::find(found.begin(), found.end(), function) == found.end())
      found.push_back(function);
  // The two lists were joined end to end, so sorting by slot is what makes front() the function
  // that answers.
  std::sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->slot() < b->slot(); });
  return found;
}

uint8_t IoPortSpace::chipset_access(uint16_t port, bool write, uint8_t value)
{
  if (port == kResetControl) {
    if (write)
      reset_control_ = value;
    return reset_control_;
  }
  // Keyboard controller writes are not stored; the value is only handed back, and write_8 discards
  // it.
  if (write)
    return value;
  return port == kKeyboardCommand ? kKeyboardStatusAtBoot : 0x00;
}

uint8_t IoPortSpace::access_8(uint16_t port, bool write, uint8_t value, PortAnswer* answer)
{
  std::lock_guard lock(mutex_);
  bool chipset = false;
  std::vector<PciFunction*> found = decoders(port, chipset);
  // Results are added to what answer already holds, so the bytes of a wide access build one
  // record; a caller reusing the object keeps the old flags.
  if (answer != nullptr) {
    for (PciFunction* function : found)
      if (std::find(answer->functions.begin(), answer->functions.end(), function->slot()) ==
          answer->functions.end())
        answer->functions.push_back(function->slot());
    answer->chipset = answer->chipset || chipset;
    answer->unanswered = answer->unanswered || (found.empty() && !chipset);
    // The chipset counts as one claimant but has no slot, so a clash between it and one function
    // leaves a single entry in conflicting.
    if (found.size() + (chipset ? 1 : 0) >= 2 && !answer->conflict) {
      answer->conflict = true;
      answer->conflicting = slots_of(found);
    }
  }
  if (found.empty())
    return chipset ? chipset_access(port, write, value) : kFloatingByte;

  PciFunction& first = *found.front();
  const bool by_legacy_route = first.vga_compatible() && is_legacy_vga_port(port) &&
                               (first.command() & kPciCommandIoSpace) != 0 &&
                               bus_.legacy_vga_reaches(first.slot().bus);
  if (!by_legacy_route)
    return kFloatingByte;  // decoded by a base register, but the model holds nothing there
  // The first access, even a read, creates the entry with its boot defaults.
  VgaRegisters& vga = vga_[first.slot()];
  // With misc_output at 0x67, bit 0 is set and the index port is 0x3D4; after 0x66 is written, the
  // pair moves to 0x3B4 and 0x3B5, and 0x3D4 reads 0xFF.
  const uint16_t index_port = crtc_index_port(vga);
  if (write) {
    if (port == kVgaMiscOutputWrite)
      vga.misc_output = value;
    else if (port == index_port)
      vga.crtc_index = value;
    else if (port == index_port + 1)
      vga.crtc[vga.crtc_index] = value;
    return value;
  }
  if (port == kVgaMiscOutputRead)
    return vga.misc_output;
  if (port == index_port)
    return vga.crtc_index;
  if (port == index_port + 1)
    return vga.crtc[vga.crtc_index];
  return kFloatingByte;
}

uint8_t IoPortSpace::read_8(uint16_t port, PortAnswer* answer) { return access_8(port, false, 0, answer); }

void IoPortSpace::write_8(uint16_t port, uint8_t value, PortAnswer* answer)
{
  access_8(port, true, value, answer);
}

uint16_t IoPortSpace::read_16(uint16_t port, PortAnswer* answer)
{
  // Held across both bytes so no other thread's access falls between them; read_8 locks again,
  // which needs the recursive mutex.
  std::lock_guard lock(mutex_);
  uint16_t low = read_8(port, answer);
  return static_cast<uint16_t>(low | read_8(static_cast<uint16_t>(port + 1), answer) << 8);
}

void IoPortSpace::write_16(uint16_t port, uint16_t value, PortAnswer* answer)
{
  std::lock_guard lock(mutex_);
  // The low byte must go first: writing 0x1234 to 0x3D4 selects register 0x34, then stores 0x12 in
  // it.
  write_8(port, static_cast<uint8_t>(value), answer);
  write_8(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8), answer);
}

uint32_t IoPortSpace::read_32(uint16_t port, PortAnswer* answer)
{
  std::lock_guard lock(mutex_);
  uint32_t low = read_16(port, answer);
  // Widened before the shift, since a uint16_t would promote to int and its top bit would land in
  // the sign bit.
  return low | uint32_t{read_16(static_cast<uint16_t>(port + 2), answer)} << 16;
}

void IoPortSpace::write_32(uint16_t port, uint32_t value, PortAnswer* answer)
{
  std::lock_guard lock(mutex_);
  write_16(port, static_cast<uint16_t>(value), answer);
  write_16(static_cast<uint16_t>(port + 2), static_cast<uint16_t>(value >> 16), answer);
}

}  // namespace sim
