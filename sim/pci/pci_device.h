// One PCI function: its 256-byte configuration space laid out as a type 0
// header, and the expansion ROM behind the register at 0x30.
//
// Every register answers accesses through two per-byte masks built when the
// function is made: the bits software may write, and the bits a one written
// to clears (the status register's error bits). Everything else reads back
// what the model put there and ignores writes, so a reserved bit reads 0.
//
// Base address registers decode as hardware does: the address bits above the
// region's size are writable and the type bits are not, so writing
// 0xFFFFFFFF and reading back gives ~(size - 1) | type bits, which is how
// firmware and drivers learn the size. The ROM register behaves the same way
// above its size, with bits 10:1 reading 0 and bit 0 the enable bit.
//
// Accesses of 1, 2 or 4 bytes behave as a PC host bridge using configuration
// mechanism #1 makes them: the dword at offset & 0xFC is addressed and the
// byte lanes from offset & 3 onwards are enabled, as many as the size asks
// for but never past the end of that dword. A read returns the enabled bytes
// shifted down to bit 0 with the bytes past the dword as 0; a write changes
// only the enabled bytes. Any other size addresses no lane at all: a read
// returns 0xFFFFFFFF, as an unclaimed cycle does, and a write is ignored.
//
// The function starts in the state the firmware leaves it in at boot: the
// base address registers and the ROM register hold the addresses the
// description assigns (the ROM disabled), and memory and I/O decoding are on
// where the function has a region of that kind assigned; a VGA-compatible
// display also decodes its legacy I/O ports, so its I/O space bit is on too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/modules.h"
#include "sim/machine/machine.h"
#include "sim/util/error.h"

namespace sim {

// Offsets of the type 0 header.
enum PciConfigOffset : uint8_t {
  kPciVendorId = 0x00,
  kPciDeviceId = 0x02,
  kPciCommand = 0x04,
  kPciStatus = 0x06,
  kPciRevision = 0x08,
  kPciClassCode = 0x09,  // three bytes: programming interface, sub-class, base class
  kPciCacheLineSize = 0x0C,
  kPciLatencyTimer = 0x0D,
  kPciHeaderType = 0x0E,
  kPciBist = 0x0F,
  kPciBar0 = 0x10,  // six dwords, to 0x24
  kPciCardbusCis = 0x28,
  kPciSubsystemVendorId = 0x2C,
  kPciSubsystemId = 0x2E,
  kPciRomBase = 0x30,
  kPciCapabilitiesPointer = 0x34,
  kPciInterruptLine = 0x3C,
  kPciInterruptPin = 0x3D,
  kPciMinGrant = 0x3E,
  kPciMaxLatency = 0x3F,
  kPciDeviceSpecific = 0x40,  // the first offset past the header
};

// Command register bits this model implements; the others read 0.
enum : uint16_t {
  kPciCommandIoSpace = 1u << 0,
  kPciCommandMemorySpace = 1u << 1,
  kPciCommandBusMaster = 1u << 2,
  kPciCommandVgaPaletteSnoop = 1u << 5,
  kPciCommandParityErrorResponse = 1u << 6,
  kPciCommandSerrEnable = 1u << 8,
  kPciCommandInterruptDisable = 1u << 10,
};

// Status register bits.
enum : uint16_t {
  kPciStatusCapabilitiesList = 1u << 4,       // read-only: 0x34 points at a list
  kPciStatusDevselMedium = 1u << 9,           // read-only: DEVSEL# timing
  kPciStatusMasterDataParityError = 1u << 8,  // this and bits 15..11: write one to clear
  kPciStatusSignaledTargetAbort = 1u << 11,
  kPciStatusReceivedTargetAbort = 1u << 12,
  kPciStatusReceivedMasterAbort = 1u << 13,
  kPciStatusSignaledSystemError = 1u << 14,
  kPciStatusDetectedParityError = 1u << 15,
};

// Header type bit 7: function 0 of a device with further functions.
constexpr uint8_t kPciHeaderMultiFunction = 0x80;
// Header type 1, a PCI-to-PCI bridge's: two BARs, then the bus numbers
// (primary, secondary, subordinate at 0x18..0x1A) and, at 0x3E, the bridge
// control register.
constexpr uint8_t kPciHeaderBridge = 0x01;
constexpr uint8_t kPciPrimaryBus = 0x18;
constexpr uint8_t kPciSecondaryBus = 0x19;
constexpr uint8_t kPciSubordinateBus = 0x1A;
constexpr size_t kPciBridgeBarCount = 2;

// Bits of the ROM register below its address.
constexpr uint32_t kPciRomEnable = 0x1;
constexpr uint32_t kPciRomAddressMask = 0xFFFFF800;  // a ROM spans at least 2 KiB

class PciFunction {
 public:
  static constexpr size_t kConfigSize = 256;
  static constexpr size_t kBarCount = 6;

  // Checks the description and reads its ROM image. An error reads
  // "<origin>: 01:00.0: <what is wrong>": the description breaks one of the
  // rules of check_device() (sim/machine/rules.h: sizes, alignment, slot,
  // class code, pin, device-specific dwords), or its ROM image file cannot
  // be read or is larger than 16 MiB.
  static Result<std::unique_ptr<PciFunction>> create(const PciDeviceDesc& desc);

  // The two steps of create(), for models that derive from PciFunction:
  // check the description and produce its ROM image (the file's bytes, or a
  // generated image; empty without ROM). Errors as above.
  static Result<std::vector<uint8_t>> prepare(const PciDeviceDesc& desc);
  // The description should have passed prepare(); the image is fitted to the
  // ROM size: padded with 0xFF, as unprogrammed flash reads, or truncated.
  PciFunction(const PciDeviceDesc& desc, std::vector<uint8_t> rom_image);
  virtual ~PciFunction();

  PciFunction(const PciFunction&) = delete;
  PciFunction& operator=(const PciFunction&) = delete;

  // Configuration accesses from the bus, as the header comment describes.
  virtual uint32_t config_read(uint8_t offset, uint8_t size);
  virtual void config_write(uint8_t offset, uint8_t size, uint32_t value);

  // The model's own view of the space: whole dwords at offset & 0xFC,
  // bypassing the masks (a model raising a status bit, a test presetting one).
  uint32_t raw_dword(uint8_t offset) const;
  void set_raw_dword(uint8_t offset, uint32_t value);

  const PciDeviceDesc& description() const { return desc_; }
  PciSlot slot() const { return desc_.slot; }

  uint16_t command() const;
  uint16_t status() const;
  // The enable bit of the ROM register. The ROM answers on the bus only when
  // memory space decoding is on as well: rom_decoded().
  bool rom_enabled() const;
  bool rom_decoded() const;
  uint32_t rom_bus_address() const;  // the ROM register's address bits
  uint32_t rom_size() const { return desc_.rom.size; }
  // The address bits of BAR i (type bits masked off); 0 for an unused BAR or
  // an index past the sixth.
  uint32_t bar_bus_address(size_t index) const;
  // The ROM contents, rom_size() bytes; empty for a function without ROM.
  const std::vector<uint8_t>& rom_image() const { return rom_image_; }
  // The 64 KiB the firmware leaves at 0xC0000 when this function is the
  // boot VGA device: the first image of its ROM, or, for a function without
  // one (an integrated chip's BIOS lives in the system BIOS, and the
  // simulator does not model every vendor's), a generated image naming the
  // function's ids in its PCI data structure.
  std::vector<uint8_t> legacy_bios_image() const;

  // A display function of the VGA-compatible class (0x0300xx): it decodes
  // the legacy VGA ranges while its I/O (ports) or memory (0xA0000..0xBFFFF)
  // decoding is on.
  bool vga_compatible() const;
  // Of a PCI-to-PCI bridge (type 1 header): the bus it leads to and its
  // bridge control register as software left it. A bridge's bus numbers
  // are the firmware's and read-only here.
  bool is_bridge() const { return is_bridge_; }
  uint8_t secondary_bus() const { return config_[kPciSecondaryBus]; }
  uint16_t bridge_control() const;
  // The I/O base register that decodes port now, by its current address,
  // while I/O decoding is on; -1 when none does.
  int io_bar_decoding(uint16_t port) const;

  // Header type bit 7; the bus sets it on function 0 of a device with other
  // functions.
  void set_multi_function(bool multi_function);

  // The platform's record of this function, from the current configuration
  // space. On a PC the host sees PCI memory at its bus address, so the host
  // and bus fields hold the same addresses; sizes come from the description.
  void fill_pci_info(pci_info& out) const;

  // A generated expansion ROM of desc.rom.size bytes holding one x86 image
  // (at most 64 KiB, the legacy video BIOS window; the rest reads 0xFF): the
  // 0x55 0xAA signature, its length in 512-byte units at byte 2, a pointer
  // at 0x18 to a "PCIR" data structure naming the device, a text naming the
  // ROM ("ZELK SIMULATED VIDEO BIOS 10DE:0110" for a display), a
  // deterministic pattern, and a last byte that makes the image sum to 0.
  static std::vector<uint8_t> generate_rom_image(const PciDeviceDesc& desc);

 protected:
  // For models with a capability list: points 0x34 at it and sets the
  // status register's capabilities bit.
  void set_capabilities_pointer(uint8_t offset);
  // Makes the bits of mask at the dword at offset writable storage (for a
  // model's own registers past the header, such as a display card's ROM
  // shadow switch).
  void set_writable(uint8_t offset, uint32_t mask);

 private:
  uint8_t byte(size_t offset) const { return config_[offset]; }
  void apply_rule(uint8_t offset, uint8_t width, uint32_t writable, uint32_t write_one_to_clear);
  uint32_t bar_type_mask(size_t index) const;

  PciDeviceDesc desc_;
  bool is_bridge_ = false;
  std::vector<uint8_t> rom_image_;
  std::array<uint8_t, kConfigSize> config_{};
  std::array<uint8_t, kConfigSize> writable_{};            // bits software may write
  std::array<uint8_t, kConfigSize> write_one_to_clear_{};  // bits a written one clears
};

}  // namespace sim
