// A description of a simulated machine: the PCI devices on its bus, as a
// machine file (TOML) or a pasted lspci listing describes them. Plain data;
// sim::PciBus (pci_bus.h) builds the device models from it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/util/error.h"

namespace sim {

struct PciSlot {
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;
  auto operator<=>(const PciSlot&) const = default;
};

// One base address register.
struct BarDesc {
  uint32_t address = 0;  // bus address; 0 with size 0 means the BAR is unused
  uint32_t size = 0;     // a power of two, or 0 when unused
  bool io = false;       // I/O space instead of memory space
  bool prefetchable = false;
  bool operator==(const BarDesc&) const = default;
};

// The expansion ROM behind the register at 0x30.
struct RomDesc {
  uint32_t address = 0;
  uint32_t size = 0;       // 0: the device has no expansion ROM
  std::string image_file;  // empty: a generated image
  bool operator==(const RomDesc&) const = default;
};

struct PciDeviceDesc {
  PciSlot slot;
  uint16_t vendor_id = 0;
  uint16_t device_id = 0;
  uint8_t revision = 0;
  uint32_t class_code = 0;  // base << 16 | sub << 8 | programming interface
  uint16_t subsystem_vendor_id = 0;
  uint16_t subsystem_id = 0;
  uint8_t interrupt_line = 0;
  uint8_t interrupt_pin = 0;  // 0 none, 1 INTA# .. 4 INTD#
  std::array<BarDesc, 6> bars{};
  RomDesc rom;
  std::vector<double> head_refresh_hz;       // display cards: one rate per head
  std::map<uint8_t, uint32_t> config_words;  // device-specific dwords, by offset
  std::string origin;                        // "file:line" where the device was described
  // The bridge control register of a PCI-to-PCI bridge (the word at
  // kBridgeControlOffset), when the description gives it.
  std::optional<uint16_t> bridge_control;
  // The bus a PCI-to-PCI bridge leads to (its secondary bus number, 0x19),
  // when the description gives it; finish_machine() numbers the others as
  // firmware does.
  std::optional<uint8_t> secondary_bus;
  // The card the firmware booted on: its video BIOS image is the one at
  // 0xC0000. Without one named, the first display device in bus order.
  bool boot_vga = false;
  bool operator==(const PciDeviceDesc&) const = default;
};

struct MachineDesc {
  std::string name;
  std::vector<PciDeviceDesc> devices;
  bool agp_module = true;  // false: the kernel offers no "bus_managers/agp/v0"
  // What the reader dropped, guessed or repaired to make the machine, each
  // at the line of the description it concerns ("<file>:<line>: <what>"),
  // in line order. The machine file reader has none to give.
  std::vector<Error> notes;
};

// A bridge's control register, and its bit that forwards the legacy VGA
// ranges (memory 0xA0000..0xBFFFF, ports 0x3B0..0x3DF) to the secondary bus.
constexpr uint8_t kBridgeControlOffset = 0x3e;
constexpr uint16_t kBridgeControlVgaEnable = 1u << 3;
// The bits of the bridge control register a bridge implements (lspci names
// bits 0 to 11).
constexpr uint16_t kBridgeControlBits = 0x0fff;
// A PCI-to-PCI bridge: class 0x0604, any programming interface.
bool is_pci_bridge(const PciDeviceDesc& device);

// The built-in machine of the host tool: a host bridge, an ISA bridge, a
// GeForce2 MX (10DE:0110 rev A1) at 01:00.0 on IRQ 11 and a GeForce FX 5200
// (10DE:0322) at 02:0B.0 on IRQ 10.
MachineDesc default_machine();

// A display card as a description without anything unusual has it: revision
// A1, the VGA class, INTA# routed to irq, a 16 MiB register aperture and a
// prefetchable framebuffer; no expansion ROM.
PciDeviceDesc display_card(PciSlot slot, uint16_t vendor_id, uint16_t device_id, uint8_t irq,
                           uint32_t registers, uint32_t framebuffer, uint32_t framebuffer_size);

// Parsers; docs/machines.md describes both formats and their defaults. An
// error carries the file and line ("<file>:<line>: <what is wrong>"; a
// listing without any device: "<file>: no PCI device found ...").
Result<MachineDesc> parse_machine_toml(std::string_view text, const std::string& file_name);
Result<MachineDesc> parse_lspci(std::string_view text, const std::string& file_name);
// Reads a file (at most max_input_file_size bytes) and parses it as TOML
// (machine file) or lspci text.
Result<MachineDesc> load_machine_toml_file(const std::string& path);
Result<MachineDesc> load_lspci_file(const std::string& path);

// Default sizes used where a description gives none.
constexpr uint32_t kDefaultRegisterSize = 16u << 20;      // 16 MiB register aperture
constexpr uint32_t kDefaultFramebufferSize = 128u << 20;  // 128 MiB framebuffer
constexpr uint32_t kDefaultRomSize = 64u << 10;           // 64 KiB video BIOS

// A display card described without its interrupt is wired to INTA# and
// routed to this line, as a BIOS of the era would route an AGP slot.
constexpr uint8_t kDefaultInterruptLine = 11;
// The line value firmware leaves in a pin's register when it routed nothing.
constexpr uint8_t kUnroutedInterruptLine = 0xff;
constexpr double kDefaultRefreshHz = 60.0;

// Regions with a size but no address are placed in these windows: memory
// between the top of a 2 GiB RAM and the I/O APIC, ports above the legacy ones.
constexpr uint32_t kAutoMemoryBase = 0x80000000u;
constexpr uint32_t kAutoMemoryEnd = 0xfec00000u;
constexpr uint32_t kAutoIoBase = 0x1000u;
constexpr uint32_t kAutoIoEnd = 0x10000u;

// Vendors whose display cards carry NVIDIA chips: NVIDIA, ELSA, the
// NVIDIA/SGS-Thomson joint id of the Riva 128, and Varisys.
bool is_display_vendor(uint16_t vendor_id);
// A card of such a vendor in the display class (base class 0x03).
bool is_display_card(const PciDeviceDesc& device);
// 0x030000 (VGA) for a display vendor, else 0xff0000 (no defined class).
uint32_t default_class_code(uint16_t vendor_id);

// "01:00.0", lower-case hex as lspci prints it.
std::string format_slot(PciSlot slot);
// "BB:DD.F" in hex, optionally preceded by the domain "0000:".
std::optional<PciSlot> parse_slot(std::string_view text);
// A byte count: decimal digits, optionally followed by K, M or G (any case).
std::optional<uint64_t> parse_size(std::string_view text);
// "64K", "16M", "1G" when exact, else the decimal byte count.
std::string format_size(uint64_t bytes);

// The regions a display card gets when its description gives none: BAR0
// the register aperture, BAR1 the prefetchable framebuffer, and a generated
// expansion ROM. Addresses are left 0 for finish_machine() to choose.
void give_default_bars(PciDeviceDesc& card);
void give_default_rom(PciDeviceDesc& card);

// Completes and checks a parsed machine: every BAR or ROM with a size but
// no address gets one (largest first, the lowest free address aligned to its
// size, in the windows above), then every device must pass check_device()
// (rules.h), slots must be distinct and no two regions may overlap. Errors
// are located at the device's origin ("<origin>: <what is wrong>"). Grows
// as n log n in the number of regions.
Status finish_machine(MachineDesc& machine);

}  // namespace sim
