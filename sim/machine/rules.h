// What a PCI function must be for a bus to hold it: the one place that
// checks a description's slot, class, interrupt pin, base registers,
// expansion ROM and device-specific dwords, and that no two functions share
// a slot. The machine file and lspci readers, the machine builder and the
// configuration-space model all ask here; an error says what is wrong and
// leaves its location to the caller, which knows it (a file and line, a
// device's origin).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "sim/machine/machine.h"
#include "sim/util/error.h"

namespace sim {

// A device's regions by index: the six BARs, then its expansion ROM.
constexpr size_t kBarRegions = 6;
constexpr size_t kRomRegion = 6;

// "BAR0" .. "BAR5", "expansion ROM".
std::string region_name(size_t index);

enum class RegionKind { memory, io, rom };

// The sizes a region of each kind may have (powers of two, inclusive) and
// the end of the space it lives in.
struct RegionLimits {
  uint64_t min_size;
  uint64_t max_size;
  uint64_t space_end;
};
RegionLimits region_limits(RegionKind kind);

// A power of two within the kind's limits.
Status check_region_size(size_t index, RegionKind kind, uint64_t size);
// Aligned to the size and inside the space; address 0 is a region still to
// be placed and passes.
Status check_region_address(size_t index, RegionKind kind, uint64_t address, uint64_t size);
// I/O space is never prefetchable.
Status check_bar_type(size_t index, bool io, bool prefetchable);
// A BAR: unused (no size and no address), or a region of a sound type,
// size and address.
Status check_bar(size_t index, const BarDesc& bar);
// The expansion ROM: none (no size, no address, no image file), or a sized region.
Status check_rom(const RomDesc& rom);
// A device-specific dword: past the standard header, on a dword boundary.
Status check_config_offset(unsigned offset);
// All of the above for one function, with its slot, class code and pin.
Status check_device(const PciDeviceDesc& device);
// A head's refresh rate: a display runs between 1 and 1000 Hz.
inline constexpr double kMinRefreshHz = 1;
inline constexpr double kMaxRefreshHz = 1000;
Status check_refresh_rate(double hz);

// "slot 01:00.0 is already taken by the device at <holder's origin>".
std::string slot_taken(PciSlot slot, const std::string& holder_origin);

// The slots taken so far on one bus.
class SlotRegistry {
 public:
  // Takes the device's slot, or says which device (by origin) holds it.
  Status claim(const PciDeviceDesc& device);

 private:
  std::map<PciSlot, std::string> origins_;
};

// The buses that PCI-to-PCI bridges lead to: one bridge per bus.
class BridgeBusRegistry {
 public:
  // Takes the bus behind bridge, or says which bridge leads to it already.
  Status claim(const PciSlot& bridge, uint8_t secondary_bus);

 private:
  std::map<uint8_t, PciSlot> bridges_;
};

}  // namespace sim
