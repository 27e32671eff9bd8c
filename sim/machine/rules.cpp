/*
 * Checks the values of a device description against what PCI registers can express: region sizes
 * and addresses, config offsets, slots, class codes and refresh rates. Each check returns success
 * or the first complaint as plain text without a file or line, which the caller adds.
 * check_device() runs the checks on a whole device, going through check_bar() and check_rom(),
 * while a parser can call the smaller ones as it reads each value. The two registries are the
 * stateful part: they remember earlier claims and refuse a second one for the same slot or bus.
 */
#include "sim/machine/rules.h"

#include <cmath>
#include <cstdio>

#include <bit>

#include "sim/util/text.h"

namespace sim {

namespace {

// Kept in 64 bits so that a region ending exactly at 4G can be compared: 0x80000000 + 0x80000000
// would wrap to 0 in 32 bits.
constexpr uint64_t k4G = uint64_t{1} << 32;
constexpr uint64_t kIoSpaceEnd = 0x10000;
constexpr unsigned kMaxDevice = 31;
constexpr unsigned kMaxFunction = 7;
constexpr uint32_t kMaxClassCode = 0xFFFFFF;
constexpr uint8_t kMaxInterruptPin = 4;  // INTD#
constexpr unsigned kFirstDeviceSpecificDword = 0x40;
constexpr unsigned kLastDword = 0xFC;

}  // namespace

std::string region_name(size_t index)
{
  return index == kRomRegion ? std::string("expansion ROM") : "BAR" + std::to_string(index);
}

// The fields are the smallest size, the largest size and the end of the address space, which is
// exclusive.
RegionLimits region_limits(RegionKind kind)
{
  switch (kind) {
    case RegionKind::io:
      return {4, 256, kIoSpaceEnd};  // an I/O BAR decodes at most 256 ports
    case RegionKind::rom:
      return {2048, 16u << 20, k4G};  // the ROM register's address starts at bit 11
    case RegionKind::memory:
      break;
  }
  return {16, uint64_t{1} << 31, k4G};  // the type bits take the low nibble
}

Status check_region_size(size_t index, RegionKind kind, uint64_t size)
{
  const std::string name = region_name(index);
  // Zero has no bit set and is refused here as well, so a size that passes can be used as a
  // divisor in check_region_address().
  if (!std::has_single_bit(size))
    return fail(name + " size " + format_size(size) + " is not a power of two");
  const RegionLimits limits = region_limits(kind);
  if (size < limits.min_size || size > limits.max_size) {
    const char* what = kind == RegionKind::io       ? " for an I/O BAR"
                       : kind == RegionKind::memory ? " for a memory BAR"
                                                    : "";
    return fail(name + " size " + format_size(size) + " is out of range" + what + " (" +
                format_size(limits.min_size) + ".." + format_size(limits.max_size) + ")");
  }
  return {};
}

// The size must be non-zero, as the address is taken modulo it. Callers run check_region_size()
// first.
Status check_region_address(size_t index, RegionKind kind, uint64_t address, uint64_t size)
{
  // Zero stands for an address not chosen yet and passes.
  if (address == 0)
    return {};
  const std::string name = region_name(index);
  // A 16 MiB region at 0xe0800000 leaves a remainder of 0x800000 and is refused; at 0xe1000000 it
  // leaves none.
  if (address % size != 0)
    return fail(name + " address " + hex0x(address) + " is not aligned to its size (" + format_size(size) +
                ")");
  if (address + size > region_limits(kind).space_end)
    return fail(name + " (" + format_size(size) + " at " + hex0x(address) + ") ends past " +
                (kind == RegionKind::io ? "the 64K I/O space" : "4G"));
  return {};
}

Status check_bar_type(size_t index, bool io, bool prefetchable)
{
  if (io && prefetchable)
    return fail(region_name(index) + " is I/O space, which is never prefetchable");
  return {};
}

// Size 0 means an unused BAR, which passes as long as it has no address either. Otherwise the type
// is checked first, then the size, then the address, which relies on the size.
Status check_bar(size_t index, const BarDesc& bar)
{
  if (bar.size == 0) {
    if (bar.address != 0)
      return fail(region_name(index) + " has address " + hex0x(bar.address) + " but no size");
    return {};
  }
  TRY(check_bar_type(index, bar.io, bar.prefetchable));
  const RegionKind kind = bar.io ? RegionKind::io : RegionKind::memory;
  TRY(check_region_size(index, kind, bar.size));
  return check_region_address(index, kind, bar.address, bar.size);
}

Status check_rom(const RomDesc& rom)
{
  if (rom.size == 0) {
    if (rom.address != 0)
      return fail(region_name(kRomRegion) + " has address " + hex0x(rom.address) + " but no size");
    // An image needs a ROM to hold it, so a file name with size 0 is a contradiction.
    if (!rom.image_file.empty())
      return fail("ROM image file '" + rom.image_file + "' given for a device without ROM");
    return {};
  }
  TRY(check_region_size(kRomRegion, RegionKind::rom, rom.size));
  return check_region_address(kRomRegion, RegionKind::rom, rom.address, rom.size);
}

Status check_config_offset(unsigned offset)
{
  if (offset < kFirstDeviceSpecificDword || offset > kLastDword || offset % 4 != 0)
    return fail("config offset " + hex0x(offset) +
                " is not a dword past the standard header (0x40..0xfc, a multiple of 4)");
  return {};
}

// Looks at one device by itself and stops at the first broken rule. Conflicts between devices are
// not seen here.
Status check_device(const PciDeviceDesc& device)
{
  if (device.slot.device > kMaxDevice || device.slot.function > kMaxFunction)
    return fail("no such slot on a PCI bus");
  if (device.class_code > kMaxClassCode)
    return fail("class code " + hex0x(device.class_code) + " exceeds 24 bits");
  if (device.interrupt_pin > kMaxInterruptPin)
    return fail("interrupt pin " + std::to_string(device.interrupt_pin) + " is not INTA#..INTD#");
  for (size_t i = 0; i < kBarRegions; ++i)
    TRY(check_bar(i, device.bars[i]));
  TRY(check_rom(device.rom));
  for (const auto& [offset, word] : device.config_words)
    TRY(check_config_offset(offset));
  return {};
}

std::string slot_taken(PciSlot slot, const std::string& holder_origin)
{
  std::string what = "slot " + format_slot(slot) + " is already taken";
  if (!holder_origin.empty())
    what += " by the device at " + holder_origin;
  return what;
}

// try_emplace() leaves an existing entry alone, so the first claimant keeps the slot and later
// ones are reported against it.
Status SlotRegistry::claim(const PciDeviceDesc& device)
{
  auto [held, claimed] = origins_.try_emplace(device.slot, device.origin);
  if (claimed)
    return {};
  return fail(slot_taken(device.slot, held->second));
}

// Keyed by the secondary bus, since a bus can be reached through one bridge only. Claiming the
// same bus again fails even for the same bridge.
Status BridgeBusRegistry::claim(const PciSlot& bridge, uint8_t secondary_bus)
{
  auto [held, claimed] = bridges_.try_emplace(secondary_bus, bridge);
  if (claimed)
    return {};
  return fail(format_slot(bridge) + ": bus " + hex(secondary_bus, 2) + " is reached through " +
              format_slot(held->second) + " already");
}

Status check_refresh_rate(double hz)
{
  // Written as a test for acceptance, so NaN, which fails every comparison, is refused along with
  // the infinities.
  if (std::isfinite(hz) && hz >= kMinRefreshHz && hz <= kMaxRefreshHz)
    return {};
  char text[32];
  // %g keeps the message short: 0.5 appears as "0.5", where std::to_string() would give
  // "0.500000".
  std::snprintf(text, sizeof text, "%g", hz);
  return fail("refresh rate " + std::string(text) + " Hz is out of range (1 to 1000 Hz)");
}

}  // namespace sim
