/*
 * Builds the PCI functions of a machine and answers configuration cycles and decoding questions
 * about them. PciBus::build() checks the described slots, adds built-in devices where needed,
 * settles bus numbers and bridge control on a copy of the descriptions, then makes the functions
 * and links each bus to its parent. After that, functions_, kept sorted by slot, serves binary
 * searches and ordered scans, while links_ serves walks from a bus up to bus 0. The topology must
 * be settled before the functions copy it into their registers, and the functions must be sorted
 * before anything looks one up.
 */
#include "sim/pci/pci_bus.h"

#include <algorithm>
#include <set>

#include "sim/machine/rules.h"
#include "sim/util/text.h"

namespace sim {

namespace {

constexpr PciSlot kHostBridgeSlot{0, 0, 0};
constexpr PciSlot kMemoryControllerSlot{0, 0, 1};
constexpr uint16_t kNvidiaVendorId = 0x10DE;

// An integrated GPU and the memory controller function of its chipset.
struct IgpChipset {
  uint16_t gpu_device_id;
  uint16_t memory_controller_device_id;
};
constexpr IgpChipset kIgpChipsets[] = {
    {0x01A0, 0x01A4},  // nForce
    {0x01F0, 0x01E0},  // nForce2
};

// The GPU's share of system memory, which the memory controller reports as
// the size in MiB less one: in bits 10:6 of the dword at 0x7C on the nForce
// and in bits 10:4 of the dword at 0x84 on the nForce2. Both dwords hold it,
// so whichever one a driver reads, the GPU has 32 MiB.
constexpr uint32_t kIgpMemoryMiB = 32;
constexpr uint8_t kNforceMemoryWord = 0x7C;
constexpr uint8_t kNforce2MemoryWord = 0x84;

PciDeviceDesc host_bridge()
{
  PciDeviceDesc desc;
  desc.slot = kHostBridgeSlot;
  desc.vendor_id = 0x8086;
  desc.device_id = 0x7190;
  desc.revision = 0x03;
  desc.class_code = 0x060000;
  desc.origin = "built-in host bridge";
  return desc;
}

PciDeviceDesc igp_memory_controller(uint16_t device_id)
{
  PciDeviceDesc desc;
  desc.slot = kMemoryControllerSlot;
  desc.vendor_id = kNvidiaVendorId;
  desc.device_id = device_id;
  desc.class_code = 0x050000;
  // With 32 MiB the field value is 31, so this dword is 31 << 6 = 0x7C0 and the next one 31 << 4 =
  // 0x1F0.
  desc.config_words[kNforceMemoryWord] = (kIgpMemoryMiB - 1) << 6;
  desc.config_words[kNforce2MemoryWord] = (kIgpMemoryMiB - 1) << 4;
  desc.origin = "built-in IGP memory controller";
  return desc;
}

// The result points into the constant table, so it stays valid however the caller's device list
// changes. A device from another vendor gives nullptr even when its device ID matches an entry.
const IgpChipset* igp_chipset(const PciDeviceDesc& desc)
{
  if (desc.vendor_id != kNvidiaVendorId)
    return nullptr;
  for (const IgpChipset& chipset : kIgpChipsets) {
    if (chipset.gpu_device_id == desc.device_id)
      return &chipset;
  }
  return nullptr;
}

uint32_t all_ones(uint8_t size)
{
  switch (size) {
    case 1:
      return 0xFF;
    case 2:
      return 0xFFFF;
    default:
      return 0xFFFFFFFF;
  }
}

// Compares an element with a bare slot, the form std::lower_bound needs. Searches that use it are
// correct only while functions_ is sorted by slot.
bool slot_before(const std::unique_ptr<PciFunction>& function, PciSlot slot)
{
  return function->slot() < slot;
}

bool is_display_class(const PciDeviceDesc& desc) { return (desc.class_code >> 16) == 0x03; }

// The boot VGA device of a description: the one named, else the first
// display-class device in bus order; nullptr without one.
const PciDeviceDesc* boot_vga_of(const std::vector<const PciDeviceDesc*>& in_bus_order)
{
  // Keeps the first display device as a fallback while the scan goes on, because a named boot
  // device may come later in the order and must win.
  const PciDeviceDesc* first = nullptr;
  for (const PciDeviceDesc* desc : in_bus_order) {
    if (!is_display_class(*desc))
      continue;
    if (desc->boot_vga)
      return desc;
    if (first == nullptr)
      first = desc;
  }
  return first;
}

// How each bus is reached, worked out on the descriptions before the
// functions are made: numbers every bridge that has none, gives the
// firmware's bridge control register to every bridge the description gives
// none, and answers the bus of every implied bridge with its VGA Enable bit.
struct Topology {
  std::map<uint8_t, PciSlot> bridges;     // secondary bus -> bridge
  std::map<uint8_t, bool> implied;        // bus -> VGA Enable of its implied bridge
  std::map<uint8_t, uint8_t> parent_bus;  // every bus but 0
};

// Works in bus order through pointers into devices and writes the chosen secondary bus and bridge
// control back into those elements. The vector must not grow while order is in use, or the
// pointers would dangle. The returned Topology holds slots and not pointers, so it outlives the
// descriptions.
Result<Topology> lay_out_buses(std::vector<PciDeviceDesc>& devices)
{
  std::vector<PciDeviceDesc*> order;
  for (PciDeviceDesc& desc : devices)
    order.push_back(&desc);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->slot < b->slot; });

  // Both sets are filled before any bridge is numbered, so a bridge without a number cannot take
  // one that a later bridge in the order names for itself.
  std::set<uint8_t> populated, taken;
  for (PciDeviceDesc* desc : order) {
    if (desc->slot.bus != 0)
      populated.insert(desc->slot.bus);
    if (is_pci_bridge(*desc) && desc->secondary_bus && *desc->secondary_bus > desc->slot.bus)
      taken.insert(*desc->secondary_bus);
  }
  Topology topology;
  BridgeBusRegistry buses;
  for (PciDeviceDesc* desc : order) {
    if (!is_pci_bridge(*desc))
      continue;
    // A secondary bus that is not above the bridge's own bus counts as not given and is replaced.
    // This keeps every bridge leading to a higher bus number, which the upward walk in
    // legacy_vga_reaches() relies on to end.
    if (!desc->secondary_bus || *desc->secondary_bus <= desc->slot.bus) {
      std::optional<uint8_t> chosen;
      // Prefers a bus that already has devices waiting for a bridge. For a bridge on bus 0 with
      // devices on buses 1 and 2, where another bridge names bus 1, the choice is 2.
      for (auto bus = populated.upper_bound(desc->slot.bus); bus != populated.end() && !chosen; ++bus)
        if (!taken.contains(*bus))
          chosen = *bus;
      // With no such bus left, the bridge gets the lowest number that is neither taken nor
      // populated, and leads to an empty bus. The counter is wider than a byte so that it can
      // reach 0x100 and end the loop; a uint8_t would wrap from 0xFF to 0.
      for (unsigned bus = desc->slot.bus + 1u; bus <= 0xFF && !chosen; ++bus)
        if (!taken.contains(static_cast<uint8_t>(bus)) && !populated.contains(static_cast<uint8_t>(bus)))
          chosen = static_cast<uint8_t>(bus);
      if (!chosen)
        return fail_at(desc->origin, 0, format_slot(desc->slot) + ": no bus number left for the bridge");
      desc->secondary_bus = chosen;
      taken.insert(*chosen);
    }
    uint8_t secondary = *desc->secondary_bus;
    if (Status claimed = buses.claim(desc->slot, secondary); !claimed)
      return unexpected(at(claimed.error(), desc->origin));
    topology.bridges[secondary] = desc->slot;
    topology.parent_bus[secondary] = desc->slot.bus;
  }
  // What remains are populated buses no bridge claimed. Each hangs directly off bus 0, and its VGA
  // Enable bit is filled in below once the boot path is known.
  for (uint8_t bus : populated) {
    if (!topology.parent_bus.contains(bus)) {
      topology.implied[bus] = false;
      topology.parent_bus[bus] = 0;
    }
  }

  // The firmware forwards the legacy ranges along the path to its boot VGA
  // device alone.
  std::set<uint8_t> boot_path;
  std::vector<const PciDeviceDesc*> in_order(order.begin(), order.end());
  if (const PciDeviceDesc* boot = boot_vga_of(in_order)) {
    // Climbs from the boot device's bus to bus 0, collecting the secondary buses on the way. A
    // boot device on bus 0 leaves the set empty, so no bridge gets the bit by default. The
    // contains() test stops the climb if a bus comes up twice.
    for (uint8_t bus = boot->slot.bus; bus != 0 && !boot_path.contains(bus);) {
      boot_path.insert(bus);
      auto parent = topology.parent_bus.find(bus);
      bus = parent == topology.parent_bus.end() ? 0 : parent->second;
    }
  }
  // Dereferencing secondary_bus is valid here because the numbering loop above gave a value to
  // each bridge that had none. A control value from the description is kept, even if it closes the
  // path to the boot device.
  for (PciDeviceDesc* desc : order) {
    if (is_pci_bridge(*desc) && !desc->bridge_control)
      desc->bridge_control = boot_path.contains(*desc->secondary_bus) ? kBridgeControlVgaEnable : 0;
  }
  for (auto& [bus, vga_enable] : topology.implied)
    vga_enable = boot_path.contains(bus);
  return topology;
}

}  // namespace

Result<std::unique_ptr<PciBus>> PciBus::build(const MachineDesc& machine)
{
  SlotRegistry slots;
  bool has_host_bridge = false;
  bool has_memory_controller = false;
  for (const PciDeviceDesc& desc : machine.devices) {
    // Only described devices claim slots. The built-in ones are added later, and only where the
    // two flags show their slots to be free.
    if (Status claimed = slots.claim(desc); !claimed)
      return unexpected(at(claimed.error(), desc.origin));
    has_host_bridge = has_host_bridge || desc.slot == kHostBridgeSlot;
    has_memory_controller = has_memory_controller || desc.slot == kMemoryControllerSlot;
  }

  // A copy, because lay_out_buses() writes bus numbers and bridge control into the descriptions
  // while the caller's machine is const.
  std::vector<PciDeviceDesc> devices = machine.devices;
  if (!has_host_bridge)
    devices.push_back(host_bridge());
  if (!has_memory_controller) {
    // The first integrated GPU in description order decides which controller is added, since there
    // is just one slot for it.
    for (const PciDeviceDesc& desc : machine.devices) {
      if (const IgpChipset* chipset = igp_chipset(desc)) {
        devices.push_back(igp_memory_controller(chipset->memory_controller_device_id));
        break;
      }
    }
  }

  // Must come before the functions are made: the PciFunction constructor copies secondary_bus and
  // bridge_control into the configuration registers.
  Topology topology = TRY(lay_out_buses(devices));
  auto bus = std::make_unique<PciBus>();
  bus->functions_.reserve(devices.size());
  for (const PciDeviceDesc& desc : devices) {
    if (is_display_card(desc))
      bus->functions_.push_back(TRY(DisplayCard::create(desc)));
    else
      bus->functions_.push_back(TRY(PciFunction::create(desc)));
  }
  // The built-in devices were appended at the end and the description may be in any order. The
  // binary search in find() and the grouping in update_multi_function() both need this sort.
  std::sort(bus->functions_.begin(), bus->functions_.end(),
            [](const auto& a, const auto& b) { return a->slot() < b->slot(); });
  bus->update_multi_function();
  for (const auto& [secondary, parent] : topology.parent_bus) {
    BusLink link{parent, nullptr, false};
    // The link keeps a plain pointer to a function that functions_ owns. A later add() moves only
    // the unique_ptrs, so the pointer stays good. A bus with no bridge entry is in implied, so
    // at() finds it.
    if (auto bridge = topology.bridges.find(secondary); bridge != topology.bridges.end())
      link.bridge = bus->find(bridge->second);
    else
      link.implied_vga_enable = topology.implied.at(secondary);
    bus->links_[secondary] = link;
  }
  // Runs last because the PciFunction constructor turns I/O decoding on for each VGA-compatible
  // function, and boot_vga() needs the finished, sorted list.
  bus->leave_legacy_vga_to_boot_card();
  return bus;
}

// Two displays decoding the legacy VGA ports would both drive the bus, so
// the firmware leaves I/O decoding on for the card it booted on alone.
void PciBus::leave_legacy_vga_to_boot_card()
{
  PciFunction* boot = boot_vga();
  for (const auto& function : functions_) {
    if (function.get() == boot || !function->vga_compatible())
      continue;
    // Writes the stored dword directly, so the status half goes back unchanged. Through
    // config_write(), status error bits that were set would be written as ones and cleared.
    function->set_raw_dword(kPciCommand, function->raw_dword(kPciCommand) & ~uint32_t{kPciCommandIoSpace});
  }
}

Status PciBus::add(std::unique_ptr<PciFunction> function)
{
  if (!function)
    return fail("no function to add");
  // Finds the first function not before the new slot. That is either the function already holding
  // the slot or the place where inserting keeps the order.
  auto place = std::lower_bound(functions_.begin(), functions_.end(), function->slot(), slot_before);
  if (place != functions_.end() && (*place)->slot() == function->slot())
    return fail_at(function->description().origin, 0,
                   slot_taken(function->slot(), (*place)->description().origin));
  // The slot is copied first because function is null once it has been moved into the vector.
  const PciSlot slot = function->slot();
  functions_.insert(place, std::move(function));
  update_multi_function(slot);
  return {};
}

// functions_ is in bus order, so the functions of one device sit together,
// function 0 first when it is there.
void PciBus::update_multi_function()
{
  for (size_t first = 0; first < functions_.size();) {
    const PciSlot slot = functions_[first]->slot();
    size_t last = first + 1;
    while (last < functions_.size() && functions_[last]->slot().bus == slot.bus &&
           functions_[last]->slot().device == slot.device)
      ++last;
    // Functions 00:00.0 and 00:00.1 form a group of two, so the first gets the bit; a lone
    // function 0 has it cleared. A group without function 0 is left alone.
    if (slot.function == 0)
      functions_[first]->set_multi_function(last - first > 1);
    first = last;
  }
}

PciFunction* PciBus::boot_vga()
{
  // Follows the same rule as boot_vga_of(), so the card found here is the one whose path
  // lay_out_buses() opened.
  PciFunction* first = nullptr;
  for (const auto& function : functions_) {
    if (!is_display_class(function->description()))
      continue;
    if (function->description().boot_vga)
      return function.get();
    if (first == nullptr)
      first = function.get();
  }
  return first;
}

bool PciBus::legacy_vga_reaches(uint8_t bus) const
{
  // Bus numbers only grow away from bus 0, so the walk ends.
  while (bus != 0) {
    auto link = links_.find(bus);
    if (link == links_.end())
      return false;
    const BusLink& to = link->second;
    // A real bridge is asked for its current register, so a driver's write to bridge control
    // changes the answer at the next call. An implied bridge keeps the value set by build(). One
    // closed bridge anywhere on the way is enough to block the bus.
    bool forwards = to.bridge != nullptr ? (to.bridge->bridge_control() & kBridgeControlVgaEnable) != 0
                                         : to.implied_vga_enable;
    if (!forwards)
      return false;
    bus = to.parent;
  }
  return true;
}

std::vector<PciFunction*> PciBus::legacy_vga_decoders(LegacyRange range) const
{
  const uint16_t enable = range == LegacyRange::ports ? kPciCommandIoSpace : kPciCommandMemorySpace;
  std::vector<PciFunction*> decoders;
  for (const auto& function : functions_) {
    if (function->vga_compatible() && (function->command() & enable) != 0 &&
        legacy_vga_reaches(function->slot().bus))
      decoders.push_back(function.get());
  }
  return decoders;
}

PciFunction* PciBus::bridge_to(uint8_t bus) const
{
  auto link = links_.find(bus);
  return link == links_.end() ? nullptr : link->second.bridge;
}

std::vector<PciFunction*> PciBus::io_decoders(uint16_t port) const
{
  std::vector<PciFunction*> decoders;
  for (const auto& function : functions_) {
    // The result is a BAR index with -1 for none, so 0 is a match.
    if (function->io_bar_decoding(port) >= 0)
      decoders.push_back(function.get());
  }
  return decoders;
}

std::optional<std::string> PciBus::overlapping_regions() const
{
  struct Decoded {
    bool io;
    // Base and size are 64 bits wide so that an end at the top of the address space does not wrap:
    // 0xF0000000 + 0x10000000 is 0x100000000.
    uint64_t base;
    uint64_t size;
    const PciFunction* function;
    size_t bar;
  };
  std::vector<Decoded> regions;
  for (const auto& function : functions_) {
    const uint16_t command = function->command();
    for (size_t i = 0; i < PciFunction::kBarCount; ++i) {
      const BarDesc& bar = function->description().bars[i];
      const uint16_t enable = bar.io ? kPciCommandIoSpace : kPciCommandMemorySpace;
      const uint32_t base = function->bar_bus_address(i);
      // A base of 0 is taken as not assigned, so several such BARs are not reported as
      // overlapping.
      if (bar.size != 0 && base != 0 && (command & enable) != 0)
        regions.push_back({bar.io, base, bar.size, function.get(), i});
    }
  }
  // Puts memory regions before I/O regions, each by rising base, so that one pass can compare a
  // region with what came before it in the same space.
  std::sort(regions.begin(), regions.end(),
            [](const Decoded& a, const Decoded& b) { return a.io != b.io ? a.io < b.io : a.base < b.base; });
  auto describe = [](const Decoded& r) {
    return format_slot(r.function->slot()) + " BAR" + std::to_string(r.bar) + " (" + format_size(r.size) +
           " at " + hex0x(r.base) + ")";
  };
  // widest is the region reaching furthest so far in the current space. With 16 MiB at 0xE0000000
  // it ends at 0xE1000000, so a region based at 0xE0800000 overlaps and one at 0xE1000000 does
  // not. When the space changes from memory to I/O, widest starts afresh. With fewer than two
  // regions the loop does not run.
  for (size_t i = 1, widest = 0; i < regions.size(); ++i) {
    const Decoded& r = regions[i];
    const Decoded& w = regions[widest];
    if (r.io == w.io && r.base < w.base + w.size)
      return describe(r) + " overlaps " + describe(w);
    if (r.io != w.io || r.base + r.size > w.base + w.size)
      widest = i;
  }
  return std::nullopt;
}

void PciBus::update_multi_function(PciSlot slot)
{
  auto first =
      std::lower_bound(functions_.begin(), functions_.end(), PciSlot{slot.bus, slot.device, 0}, slot_before);
  // The end of the device's range is the place where function 0 of the next device number would
  // go, whether or not such a function exists.
  auto last = std::lower_bound(first, functions_.end(),
                               PciSlot{slot.bus, static_cast<uint8_t>(slot.device + 1), 0}, slot_before);
  if (first != last && (*first)->slot().function == 0)
    (*first)->set_multi_function(last - first > 1);
}

PciFunction* PciBus::nth(size_t index)
{
  return index < functions_.size() ? functions_[index].get() : nullptr;
}

PciFunction* PciBus::find(PciSlot slot)
{
  auto place = std::lower_bound(functions_.begin(), functions_.end(), slot, slot_before);
  // lower_bound() gives the next function when the slot is empty, so the slot must still be
  // compared.
  if (place == functions_.end() || (*place)->slot() != slot)
    return nullptr;
  return place->get();
}

bool PciBus::get_nth_info(int32_t index, pci_info& out) const
{
  // The sign is tested before the cast, which would otherwise turn -1 into a huge index.
  if (index < 0 || static_cast<size_t>(index) >= functions_.size())
    return false;
  functions_[static_cast<size_t>(index)]->fill_pci_info(out);
  return true;
}

uint32_t PciBus::read_config(uint8_t bus, uint8_t device, uint8_t function, uint8_t offset, uint8_t size)
{
  PciSlot slot{bus, device, function};
  PciFunction* target = find(slot);
  uint32_t value = target ? target->config_read(offset, size) : all_ones(size);
  // The observer gets the value the caller is about to receive, all ones included when no function
  // answered.
  if (observer_)
    observer_(ConfigAccess{slot, offset, size, value, false});
  return value;
}

void PciBus::write_config(uint8_t bus, uint8_t device, uint8_t function, uint8_t offset, uint8_t size,
                          uint32_t value)
{
  PciSlot slot{bus, device, function};
  if (PciFunction* target = find(slot))
    target->config_write(offset, size, value);
  // Reports the value as the caller passed it, not what the function's write masks let through.
  if (observer_)
    observer_(ConfigAccess{slot, offset, size, value, true});
}

}  // namespace sim
