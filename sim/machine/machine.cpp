// The built-in machine, the helpers both description formats share, and the
// last pass over a parsed machine: placing the regions left without an
// address and refusing machines no firmware could have set up.
#include "sim/machine/machine.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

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

uint32_t default_class_code(uint16_t vendor_id)
{
  return is_display_vendor(vendor_id) ? 0x030000u : 0xff0000u;
}

std::string format_slot(const PciSlot& slot)
{
  char text[16];
  std::snprintf(text, sizeof text, "%02x:%02x.%u", slot.bus, slot.device, slot.function);
  return text;
}

namespace {

std::optional<unsigned> hex_field(std::string_view text)
{
  if (text.empty())
    return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

}  // namespace

std::optional<PciSlot> parse_slot(std::string_view text)
{
  if (text.size() == 12) {
    if (text[4] != ':' || hex_field(text.substr(0, 4)) != 0u)
      return std::nullopt;
    text.remove_prefix(5);
  }
  if (text.size() != 7 || text[2] != ':' || text[5] != '.')
    return std::nullopt;
  auto bus = hex_field(text.substr(0, 2));
  auto device = hex_field(text.substr(3, 2));
  auto function = hex_field(text.substr(6, 1));
  if (!bus || !device || !function || *device > 0x1f || *function > 7)
    return std::nullopt;
  return PciSlot{static_cast<uint8_t>(*bus), static_cast<uint8_t>(*device), static_cast<uint8_t>(*function)};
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

constexpr int kRomIndex = 6;  // stands for the expansion ROM among the BARs

struct Region {
  size_t device;
  int index;  // 0..5 a BAR, kRomIndex the ROM
  bool io;
  uint64_t address;
  uint64_t size;
  uint64_t end() const { return address + size; }
};

std::string hex(uint64_t value)
{
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string region_name(int index)
{
  return index == kRomIndex ? std::string("expansion ROM") : "BAR" + std::to_string(index);
}

std::string describe(const MachineDesc& m, const Region& r)
{
  return format_slot(m.devices[r.device].slot) + " " + region_name(r.index) + " (" + format_size(r.size) +
         " at " + hex(r.address) + ")";
}

class Checker {
 public:
  explicit Checker(MachineDesc& machine) : m_(machine) {}

  bool run(std::string& error)
  {
    return check_slots() && collect() && place() && check_overlaps() ? true : (error = error_, false);
  }

 private:
  bool fail(size_t device, const std::string& what)
  {
    error_ = m_.devices[device].origin + ": " + what;
    return false;
  }

  bool check_slots()
  {
    for (size_t i = 0; i < m_.devices.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        if (m_.devices[i].slot == m_.devices[j].slot)
          return fail(i, "slot " + format_slot(m_.devices[i].slot) + " is already taken by the device at " +
                             m_.devices[j].origin);
    return true;
  }

  // Checks each region on its own and sorts them into placed and unplaced.
  bool collect()
  {
    for (size_t d = 0; d < m_.devices.size(); ++d) {
      const PciDeviceDesc& dev = m_.devices[d];
      for (int i = 0; i < 6; ++i) {
        const BarDesc& b = dev.bars[static_cast<size_t>(i)];
        if (b.size == 0) {
          if (b.address != 0)
            return fail(d, region_name(i) + " has an address but no size");
          continue;
        }
        if (b.io && b.prefetchable)
          return fail(d, region_name(i) + " is I/O space, which is never prefetchable");
        if (!add(d, {d, i, b.io, b.address, b.size}))
          return false;
      }
      if (dev.rom.size == 0) {
        if (dev.rom.address != 0)
          return fail(d, "expansion ROM has an address but no size");
        if (!dev.rom.image_file.empty())
          return fail(d, "expansion ROM has an image but no size");
        continue;
      }
      if (!add(d, {d, kRomIndex, false, dev.rom.address, dev.rom.size}))
        return false;
    }
    return true;
  }

  bool add(size_t d, const Region& r)
  {
    const std::string name = region_name(r.index);
    if (!std::has_single_bit(r.size))
      return fail(d, name + " size " + format_size(r.size) + " is not a power of two");
    const uint64_t min_size = r.io ? 4 : r.index == kRomIndex ? 2048 : 16;
    if (r.size < min_size)
      return fail(d, name + " size " + format_size(r.size) + " is below the minimum of " +
                         format_size(min_size));
    if (r.io && r.size > 256)
      return fail(d, name + " size " + format_size(r.size) + " is above the 256 bytes an I/O BAR decodes");
    if (r.address % r.size != 0)
      return fail(d, name + " address " + hex(r.address) + " is not aligned to its size (" +
                         format_size(r.size) + ")");
    const uint64_t limit = r.io ? 0x10000 : uint64_t{1} << 32;
    if (r.end() > limit)
      return fail(d, name + " (" + format_size(r.size) + " at " + hex(r.address) + ") ends past " +
                         (r.io ? "the 64K I/O space" : "4G"));
    (r.address == 0 ? unplaced_ : placed_).push_back(r);
    return true;
  }

  // Largest first keeps the windows unfragmented; the stable order makes the
  // layout depend only on the description.
  bool place()
  {
    std::stable_sort(unplaced_.begin(), unplaced_.end(),
                     [](const Region& a, const Region& b) { return a.size > b.size; });
    for (Region r : unplaced_) {
      const uint64_t base = r.io ? kAutoIoBase : kAutoMemoryBase;
      const uint64_t end = r.io ? kAutoIoEnd : kAutoMemoryEnd;
      uint64_t at = base;
      for (;;) {
        at = (at + r.size - 1) / r.size * r.size;
        if (at + r.size > end)
          return fail(r.device, "no room left for " + region_name(r.index) + " (" + format_size(r.size) +
                                    ") between " + hex(base) + " and " + hex(end));
        auto clash = std::find_if(placed_.begin(), placed_.end(), [&](const Region& p) {
          return p.io == r.io && p.address < at + r.size && at < p.end();
        });
        if (clash == placed_.end())
          break;
        at = clash->end();
      }
      r.address = at;
      PciDeviceDesc& dev = m_.devices[r.device];
      if (r.index == kRomIndex)
        dev.rom.address = static_cast<uint32_t>(at);
      else
        dev.bars[static_cast<size_t>(r.index)].address = static_cast<uint32_t>(at);
      placed_.push_back(r);
    }
    return true;
  }

  bool check_overlaps()
  {
    for (size_t i = 0; i < placed_.size(); ++i)
      for (size_t j = 0; j < i; ++j) {
        const Region& a = placed_[j];
        const Region& b = placed_[i];
        if (a.io != b.io || !(a.address < b.end() && b.address < a.end()))
          continue;
        const Region& later = a.device > b.device ? a : b;
        const Region& other = a.device > b.device ? b : a;
        return fail(later.device, describe(m_, later) + " overlaps " + describe(m_, other));
      }
    return true;
  }

  MachineDesc& m_;
  std::vector<Region> placed_;
  std::vector<Region> unplaced_;
  std::string error_;
};

}  // namespace

bool finish_machine(MachineDesc& machine, std::string& error) { return Checker(machine).run(error); }

// ---------------------------------------------------------------------------
// Loading files

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

bool read_file(const std::string& path, std::string& text, std::string& error)
{
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    error = path + ": cannot read file: " + std::strerror(errno);
    return false;
  }
  text.clear();
  char buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
    text.append(buffer, n);
  if (std::ferror(file.get())) {
    error = path + ": cannot read file: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool load_machine_toml_file(const std::string& path, MachineDesc& out, std::string& error)
{
  std::string text;
  return read_file(path, text, error) && parse_machine_toml(text, path, out, error);
}

bool load_lspci_file(const std::string& path, MachineDesc& out, std::string& error)
{
  std::string text;
  return read_file(path, text, error) && parse_lspci(text, path, out, error);
}

}  // namespace sim
