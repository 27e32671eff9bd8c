// The simulated PCI bus: the functions a machine description names, kept in
// the order an enumeration finds them (bus, device, function ascending), and
// the configuration cycles that reach them.
//
// Beyond what the description names, the bus holds what the machine could
// not boot without:
// - a host bridge at 00:00.0 (an Intel 440BX, 8086:7190, class 0x060000)
//   when the description puts nothing there;
// - for an nForce or nForce2 integrated GPU (10DE:01A0 or 10DE:01F0) the
//   chipset's memory controller at 00:00.1 (10DE:01A4 or 10DE:01E0, class
//   0x050000), unless the description puts a function there itself. Its
//   dwords at 0x7C (read for the nForce) and 0x84 (read for the nForce2)
//   report the system memory the BIOS gave the GPU: 32 MiB.
// Function 0 of a device with other functions gets header type bit 7.
//
// Buses and the legacy VGA ranges: bus 0 is the host bridge's; every other
// bus is reached through a PCI-to-PCI bridge (class 0x0604) whose secondary
// bus it is. A bridge the description gives no secondary bus takes the
// lowest populated bus above its own that no other bridge leads to, in bus
// order (as firmware numbers depth first). A populated bus no bridge leads
// to is reached through an implied bridge on bus 0, which is no function:
// nothing enumerates or configures it. The legacy VGA ranges (ports
// 0x3B0..0x3BB and 0x3C0..0x3DF, memory 0xA0000..0xBFFFF) reach bus 0 and,
// from a bus they reach, the secondary bus of every bridge on it whose VGA
// Enable bit (bit 3 of the bridge control register) is set. The firmware
// sets that bit on the bridges on the path to the boot VGA device and
// clears it on the others, unless the description gives the register; an
// implied bridge keeps the firmware's setting.
//
// Of the VGA-compatible displays only the boot VGA device (boot_vga(), of
// any vendor) decodes I/O space at boot, as the firmware left it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/modules.h"
#include "sim/machine/machine.h"
#include "sim/pci/display_card.h"
#include "sim/pci/pci_device.h"
#include "sim/util/error.h"

namespace sim {

class PciBus {
 public:
  // One configuration cycle: the value read (for a read) or written.
  struct ConfigAccess {
    PciSlot slot;
    uint8_t offset = 0;
    uint8_t size = 0;
    uint32_t value = 0;
    bool write = false;
    bool operator==(const ConfigAccess&) const = default;
  };
  using Observer = std::function<void(const ConfigAccess&)>;

  PciBus() = default;  // an empty bus, for models that add() their own functions
  PciBus(const PciBus&) = delete;
  PciBus& operator=(const PciBus&) = delete;

  // The bus for a machine, or an error when two devices share a slot
  // ("<origin>: slot 01:00.0 is already taken by the device at <origin>") or
  // a device cannot be modelled (PciFunction::create's errors). Grows as
  // n log n in the number of devices.
  static Result<std::unique_ptr<PciBus>> build(const MachineDesc& machine);

  // Adds a function, a model's own subclass as well as a plain one, at its
  // place in bus order, and keeps the multi-function bits right. An error,
  // with the function dropped, when its slot is taken.
  [[nodiscard]] Status add(std::unique_ptr<PciFunction> function);

  size_t count() const { return functions_.size(); }
  PciFunction* nth(size_t index);  // bus order; nullptr past the end
  PciFunction* find(PciSlot slot);
  // The display device the firmware booted on, of any vendor: the one its
  // description names, else the first display-class (0x03) function in bus
  // order; nullptr on a machine without one.
  PciFunction* boot_vga();

  // The two legacy VGA ranges, and the decoding bit each needs.
  enum class LegacyRange { ports, memory };
  // Whether the legacy VGA ranges reach bus, through the bridges' VGA
  // Enable bits as they are now.
  bool legacy_vga_reaches(uint8_t bus) const;
  // The VGA-compatible functions on the route of the range that decode it
  // now (I/O, or memory, decoding on), in bus order: the one that answers an
  // access, or several that would drive the bus at once.
  std::vector<PciFunction*> legacy_vga_decoders(LegacyRange range) const;
  // The bridge that leads to bus, or nullptr for bus 0 and for a bus reached
  // through an implied bridge.
  PciFunction* bridge_to(uint8_t bus) const;
  // The functions whose I/O base registers decode port now, in bus order.
  std::vector<PciFunction*> io_decoders(uint16_t port) const;
  // Two devices' regions that overlap as their base registers are now,
  // counting only regions whose decoding is on: "01:00.0 BAR0 (16M at
  // 0xe0000000) overlaps 02:00.0 BAR0 (16M at 0xe0000000)", the earliest pair
  // in address order; nothing when none do.
  std::optional<std::string> overlapping_regions() const;
  // The platform's record of the index-th function in bus order; false when
  // there is none.
  bool get_nth_info(int32_t index, pci_info& out) const;

  // Configuration cycles. An address no function answers reads as all ones
  // of the access size (0xFF, 0xFFFF, 0xFFFFFFFF; any other size reads
  // 0xFFFFFFFF), as a master abort does, and a write there goes nowhere.
  uint32_t read_config(uint8_t bus, uint8_t device, uint8_t function, uint8_t offset, uint8_t size);
  void write_config(uint8_t bus, uint8_t device, uint8_t function, uint8_t offset, uint8_t size,
                    uint32_t value);

  // Sees every configuration cycle, to an absent function too, after it is
  // carried out. An empty observer sees nothing.
  void set_observer(Observer observer) { observer_ = std::move(observer); }

 private:
  // Header type bit 7 of function 0 of every device, in one pass.
  void update_multi_function();
  // The same for the one device at slot's bus and device number.
  void update_multi_function(PciSlot slot);
  void leave_legacy_vga_to_boot_card();

  // How a bus other than 0 is reached: from its parent bus, through a
  // bridge function or an implied one with its own VGA Enable bit.
  struct BusLink {
    uint8_t parent = 0;
    PciFunction* bridge = nullptr;  // null: implied
    bool implied_vga_enable = false;
  };

  std::vector<std::unique_ptr<PciFunction>> functions_;  // bus order
  std::map<uint8_t, BusLink> links_;
  Observer observer_;
};

}  // namespace sim
