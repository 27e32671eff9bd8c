// The built-in machine, the helpers both description formats share, and the
// last pass over a parsed machine: placing the regions left without an
// address and refusing machines no firmware could have set up.
#include "sim/machine/machine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <map>

#include "sim/machine/rules.h"
#include "sim/util/text.h"

namespace sim {

// ---------------------------------------------------------------------------
// The built-in machine

namespace {

PciDeviceDesc bridge(PciSlot slot, uint16_t device_id, uint8_t revision, uint32_t class_code)
{
  PciDeviceDesc d;
  d.slot = slot;
  d.vendor_id = 0x8086;
  d.device_id = device_id;
  d.revision = revision;
  d.class_code = class_code;
  return d;
}

PciDeviceDesc nvidia_card(PciSlot slot, uint16_t device_id, uint8_t irq, uint32_t registers,
                          uint32_t framebuffer, uint32_t framebuffer_size, uint32_t rom,
                          std::vector<double> refresh)
{
  PciDeviceDesc d = display_card(slot, 0x10de, device_id, irq, registers, framebuffer, framebuffer_size);
  d.rom = {rom, kDefaultRomSize, {}};
  d.head_refresh_hz = std::move(refresh);
  return d;
}

}  // namespace

PciDeviceDesc display_card(PciSlot slot, uint16_t vendor_id, uint16_t device_id, uint8_t irq,
                           uint32_t registers, uint32_t framebuffer, uint32_t framebuffer_size)
{
  PciDeviceDesc d;
  d.slot = slot;
  d.vendor_id = vendor_id;
  d.device_id = device_id;
  d.revision = 0xa1;
  d.class_code = 0x030000;
  d.interrupt_line = irq;
  d.interrupt_pin = 1;
  d.bars[0] = {registers, kDefaultRegisterSize, false, false};
  d.bars[1] = {framebuffer, framebuffer_size, false, true};
  return d;
}

MachineDesc default_machine()
{
  MachineDesc m;
  m.name = "default";
  m.devices.push_back(bridge({0x00, 0x00, 0}, 0x7190, 0x03, 0x060000));
  m.devices.push_back(bridge({0x00, 0x07, 0}, 0x7110, 0x02, 0x060100));
  m.devices.push_back(
      nvidia_card({0x01, 0x00, 0}, 0x0110, 11, 0xe0000000u, 0xd8000000u, 32u << 20, 0xe1000000u, {60.0}));
  m.devices.push_back(nvidia_card({0x02, 0x0b, 0}, 0x0322, 10, 0xe2000000u, 0xc0000000u, 128u << 20,
                                  0xe3000000u, {60.0, 75.0}));
  for (size_t i = 0; i < m.devices.size(); ++i)
    m.devices[i].origin = "(built-in):" + std::to_string(i + 1);
  return m;
}

// ---------------------------------------------------------------------------
// Shared helpers

bool is_display_vendor(uint16_t vendor_id)
{
  return vendor_id == 0x10de || vendor_id == 0x1048 || vendor_id == 0x12d2 || vendor_id == 0x1888;
}

bool is_display_card(const PciDeviceDesc& device)
{
  return is_display_vendor(device.vendor_id) && (device.class_code >> 16) == 0x03;
}

bool is_pci_bridge(const PciDeviceDesc& device) { return (device.class_code >> 8) == 0x0604; }

uint32_t default_class_code(uint16_t vendor_id)
{
  return is_display_vendor(vendor_id) ? 0x030000u : 0xff0000u;
}

std::string format_slot(PciSlot slot)
{
  return hex(slot.bus, 2) + ":" + hex(slot.device, 2) + "." + hex(slot.function, 1);
}

std::optional<PciSlot> parse_slot(std::string_view text)
{
  if (text.size() == 12) {
    if (text[4] != ':' || parse_hex<uint16_t>(text.substr(0, 4)) != 0u)
      return std::nullopt;
    text.remove_prefix(5);
  }
  if (text.size() != 7 || text[2] != ':' || text[5] != '.')
    return std::nullopt;
  auto bus = parse_hex<uint8_t>(text.substr(0, 2));
  auto device = parse_hex<uint8_t>(text.substr(3, 2));
  auto function = parse_hex<uint8_t>(text.substr(6, 1));
  if (!bus || !device || !function || *device > 0x1f || *function > 7)
    return std::nullopt;
  return PciSlot{*bus, *device, *function};
}

std::optional<uint64_t> parse_size(std::string_view text)
{
  size_t digits = 0;
  uint64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[digits] - '0');
    if (value > (uint64_t{1} << 40))
      return std::nullopt;
    ++digits;
  }
  if (digits == 0)
    return std::nullopt;
  std::string_view unit = text.substr(digits);
  if (unit.empty())
    return value;
  if (unit.size() != 1)
    return std::nullopt;
  switch (unit[0]) {
    case 'k':
    case 'K':
      return value << 10;
    case 'm':
    case 'M':
      return value << 20;
    case 'g':
    case 'G':
      return value << 30;
    default:
      return std::nullopt;
  }
}

std::string format_size(uint64_t bytes)
{
  if (bytes != 0) {
    if (bytes % (1u << 30) == 0)
      return std::to_string(bytes >> 30) + "G";
    if (bytes % (1u << 20) == 0)
      return std::to_string(bytes >> 20) + "M";
    if (bytes % (1u << 10) == 0)
      return std::to_string(bytes >> 10) + "K";
  }
  return std::to_string(bytes);
}

void give_default_bars(PciDeviceDesc& card)
{
  card.bars = {};
  card.bars[0] = {0, kDefaultRegisterSize, false, false};
  card.bars[1] = {0, kDefaultFramebufferSize, false, true};
}

void give_default_rom(PciDeviceDesc& card) { card.rom = {0, kDefaultRomSize, {}}; }

// ---------------------------------------------------------------------------
// Completing and checking a machine

namespace {

struct Region {
  size_t device;
  size_t index;  // 0..5 a BAR, kRomRegion the ROM
  bool io;
  uint64_t address;
  uint64_t size;
  uint64_t end() const { return address + size; }
  // Description order: by device, then BAR0..BAR5 and the ROM.
  bool after(const Region& other) const
  {
    return device != other.device ? device > other.device : index > other.index;
  }
};

std::string describe(const MachineDesc& m, const Region& r)
{
  return format_slot(m.devices[r.device].slot) + " " + region_name(r.index) + " (" + format_size(r.size) +
         " at " + hex0x(r.address) + ")";
}

Status at_origin(Status status, const PciDeviceDesc& device)
{
  if (!status)
    return unexpected(at(status.error(), device.origin));
  return {};
}

// Every region of the machine with a size, split into those with an
// address and those still to be placed.
void collect(const MachineDesc& m, std::vector<Region>& fixed, std::vector<Region>& unplaced)
{
  for (size_t d = 0; d < m.devices.size(); ++d) {
    const PciDeviceDesc& dev = m.devices[d];
    for (size_t i = 0; i < kBarRegions; ++i) {
      const BarDesc& b = dev.bars[i];
      if (b.size != 0)
        (b.address == 0 ? unplaced : fixed).push_back({d, i, b.io, b.address, b.size});
    }
    if (dev.rom.size != 0)
      (dev.rom.address == 0 ? unplaced : fixed)
          .push_back({d, kRomRegion, false, dev.rom.address, dev.rom.size});
  }
}

// One sweep in address order: a region that starts below the end of the
// furthest-reaching one before it overlaps that one.
Status check_overlaps(const MachineDesc& m, std::vector<Region> regions)
{
  std::sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) {
    if (a.io != b.io)
      return a.io < b.io;
    return a.address != b.address ? a.address < b.address : b.after(a);
  });
  for (size_t i = 1, widest = 0; i < regions.size(); ++i) {
    const Region& r = regions[i];
    const Region& w = regions[widest];
    if (r.io == w.io && r.address < w.end()) {
      const Region& later = r.after(w) ? r : w;
      const Region& other = r.after(w) ? w : r;
      return at_origin(fail(describe(m, later) + " overlaps " + describe(m, other)), m.devices[later.device]);
    }
    if (r.io != w.io || r.end() > w.end())
      widest = i;
  }
  return {};
}

// One address space's taken ranges (start to end, never overlapping) and,
// per size, where the last search for a region of that size ended: regions
// are placed largest first and only ever added, so no later region of the
// same size fits below it. Each size's searches together pass each taken
// range once, which keeps placement at n log n.
class Space {
 public:
  Space(uint64_t base, uint64_t end) : base_(base), end_(end) { resume_.fill(base); }

  void take(uint64_t start, uint64_t end) { taken_.emplace(start, end); }

  // The lowest free address aligned to size; 0 when there is no room.
  uint64_t place(uint64_t size)
  {
    uint64_t& resume = resume_[static_cast<size_t>(std::countr_zero(size))];
    uint64_t at = resume;
    for (;;) {
      at = (at + size - 1) / size * size;
      if (at + size > end_)
        return 0;
      auto next = taken_.upper_bound(at);
      if (next != taken_.begin() && std::prev(next)->second > at) {
        at = std::prev(next)->second;
        continue;
      }
      if (next != taken_.end() && next->first < at + size) {
        at = next->second;
        continue;
      }
      break;
    }
    taken_.emplace(at, at + size);
    resume = at + size;
    return at;
  }

  uint64_t base() const { return base_; }
  uint64_t end() const { return end_; }

 private:
  uint64_t base_;
  uint64_t end_;
  std::map<uint64_t, uint64_t> taken_;
  std::array<uint64_t, 64> resume_;
};

// Largest first keeps the windows unfragmented; the stable order makes the
// layout depend only on the description.
Status place(MachineDesc& m, const std::vector<Region>& fixed, std::vector<Region> unplaced)
{
  Space memory(kAutoMemoryBase, kAutoMemoryEnd);
  Space io(kAutoIoBase, kAutoIoEnd);
  for (const Region& r : fixed)
    (r.io ? io : memory).take(r.address, r.end());
  std::stable_sort(unplaced.begin(), unplaced.end(),
                   [](const Region& a, const Region& b) { return a.size > b.size; });
  for (const Region& r : unplaced) {
    Space& space = r.io ? io : memory;
    const uint64_t at = space.place(r.size);
    PciDeviceDesc& dev = m.devices[r.device];
    if (at == 0)
      return at_origin(fail("no room left for " + region_name(r.index) + " (" + format_size(r.size) +
                            ") between " + hex0x(space.base()) + " and " + hex0x(space.end())),
                       dev);
    if (r.index == kRomRegion)
      dev.rom.address = static_cast<uint32_t>(at);
    else
      dev.bars[r.index].address = static_cast<uint32_t>(at);
  }
  return {};
}

}  // namespace

Status finish_machine(MachineDesc& machine)
{
  SlotRegistry slots;
  BridgeBusRegistry buses;
  for (const PciDeviceDesc& device : machine.devices) {
    TRY(at_origin(check_device(device), device));
    TRY(at_origin(slots.claim(device), device));
    // A bus number the bridge gives is kept; one at or below its own bus is
    // numbered when the bus is built.
    if (is_pci_bridge(device) && device.secondary_bus && *device.secondary_bus > device.slot.bus)
      TRY(at_origin(buses.claim(device.slot, *device.secondary_bus), device));
  }
  std::vector<Region> fixed, unplaced;
  collect(machine, fixed, unplaced);
  TRY(check_overlaps(machine, fixed));
  return place(machine, fixed, std::move(unplaced));
}

// ---------------------------------------------------------------------------
// Loading files

Result<MachineDesc> load_machine_toml_file(const std::string& path)
{
  const std::string text = TRY(read_file(path));
  return parse_machine_toml(text, path);
}

Result<MachineDesc> load_lspci_file(const std::string& path)
{
  const std::string text = TRY(read_file(path));
  return parse_lspci(text, path);
}

}  // namespace sim
