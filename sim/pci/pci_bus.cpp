#include "sim/pci/pci_bus.h"

#include <algorithm>

#include "sim/machine/rules.h"

namespace sim {

namespace {

constexpr PciSlot kHostBridgeSlot{0, 0, 0};
constexpr PciSlot kMemoryControllerSlot{0, 0, 1};
constexpr uint16_t kNvidiaVendorId = 0x10DE;
constexpr uint32_t kVgaCompatibleClass = 0x0300;  // class code bits 23:8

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
  desc.config_words[kNforceMemoryWord] = (kIgpMemoryMiB - 1) << 6;
  desc.config_words[kNforce2MemoryWord] = (kIgpMemoryMiB - 1) << 4;
  desc.origin = "built-in IGP memory controller";
  return desc;
}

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

bool slot_before(const std::unique_ptr<PciFunction>& function, PciSlot slot)
{
  return function->slot() < slot;
}

}  // namespace

Result<std::unique_ptr<PciBus>> PciBus::build(const MachineDesc& machine)
{
  SlotRegistry slots;
  bool has_host_bridge = false;
  bool has_memory_controller = false;
  for (const PciDeviceDesc& desc : machine.devices) {
    if (Status claimed = slots.claim(desc); !claimed)
      return unexpected(at(claimed.error(), desc.origin));
    has_host_bridge = has_host_bridge || desc.slot == kHostBridgeSlot;
    has_memory_controller = has_memory_controller || desc.slot == kMemoryControllerSlot;
  }

  std::vector<PciDeviceDesc> devices = machine.devices;
  if (!has_host_bridge)
    devices.push_back(host_bridge());
  if (!has_memory_controller) {
    for (const PciDeviceDesc& desc : machine.devices) {
      if (const IgpChipset* chipset = igp_chipset(desc)) {
        devices.push_back(igp_memory_controller(chipset->memory_controller_device_id));
        break;
      }
    }
  }

  auto bus = std::make_unique<PciBus>();
  bus->functions_.reserve(devices.size());
  for (const PciDeviceDesc& desc : devices) {
    if (is_display_card(desc))
      bus->functions_.push_back(TRY(DisplayCard::create(desc)));
    else
      bus->functions_.push_back(TRY(PciFunction::create(desc)));
  }
  std::sort(bus->functions_.begin(), bus->functions_.end(),
            [](const auto& a, const auto& b) { return a->slot() < b->slot(); });
  bus->update_multi_function();
  bus->leave_legacy_vga_to_boot_card();
  return bus;
}

// Two displays decoding the legacy VGA ports would both drive the bus, so
// the firmware leaves I/O decoding on for the card it booted on alone.
void PciBus::leave_legacy_vga_to_boot_card()
{
  DisplayCard* boot = boot_vga();
  for (const auto& function : functions_) {
    if (function.get() == boot || (function->description().class_code >> 8) != kVgaCompatibleClass)
      continue;
    function->set_raw_dword(kPciCommand, function->raw_dword(kPciCommand) & ~uint32_t{kPciCommandIoSpace});
  }
}

Status PciBus::add(std::unique_ptr<PciFunction> function)
{
  if (!function)
    return fail("no function to add");
  auto place = std::lower_bound(functions_.begin(), functions_.end(), function->slot(), slot_before);
  if (place != functions_.end() && (*place)->slot() == function->slot())
    return fail_at(function->description().origin, 0,
                   slot_taken(function->slot(), (*place)->description().origin));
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
    if (slot.function == 0)
      functions_[first]->set_multi_function(last - first > 1);
    first = last;
  }
}

DisplayCard* PciBus::boot_vga()
{
  DisplayCard* first = nullptr;
  for (const auto& function : functions_) {
    auto* card = dynamic_cast<DisplayCard*>(function.get());
    if (card == nullptr)
      continue;
    if (card->description().boot_vga)
      return card;
    if (first == nullptr)
      first = card;
  }
  return first;
}

void PciBus::update_multi_function(PciSlot slot)
{
  auto first =
      std::lower_bound(functions_.begin(), functions_.end(), PciSlot{slot.bus, slot.device, 0}, slot_before);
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
  if (place == functions_.end() || (*place)->slot() != slot)
    return nullptr;
  return place->get();
}

bool PciBus::get_nth_info(int32_t index, pci_info& out) const
{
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
  if (observer_)
    observer_(ConfigAccess{slot, offset, size, value, true});
}

}  // namespace sim
