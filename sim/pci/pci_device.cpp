/*
 * Models the configuration space of one PCI function as stored bytes with two masks per byte: the
 * bits software may write and the bits it clears by writing one. create() checks the description
 * and obtains the ROM image, then the constructor fills the registers and sets the masks. After
 * that config_read() and config_write() serve software under those masks, while the raw accessors
 * let the simulator bypass them. Queries such as command(), bar_bus_address() and bridge_control()
 * read the stored bytes, so they follow what software has written. Sizes and BAR kinds come from
 * the description and stay fixed.
 */
#include "sim/pci/pci_device.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <span>

#include "sim/machine/rules.h"
#include "sim/util/text.h"

namespace sim {

namespace {

// The command bits a display function commonly implements: decoding, bus
// mastering, VGA palette snooping, error reporting and interrupt disable.
constexpr uint32_t kCommandWritable = kPciCommandIoSpace | kPciCommandMemorySpace | kPciCommandBusMaster |
                                      kPciCommandVgaPaletteSnoop | kPciCommandParityErrorResponse |
                                      kPciCommandSerrEnable | kPciCommandInterruptDisable;

// These status bits can be cleared by software but not set by it. The other status bits ignore
// writes.
constexpr uint32_t kStatusErrors = kPciStatusMasterDataParityError | kPciStatusSignaledTargetAbort |
                                   kPciStatusReceivedTargetAbort | kPciStatusReceivedMasterAbort |
                                   kPciStatusSignaledSystemError | kPciStatusDetectedParityError;

// How software may change a header register; every byte not named here, or
// given no writable bits, is read-only.
struct RegisterRule {
  uint8_t offset;
  uint8_t width;  // bytes
  uint32_t writable;
  uint32_t write_one_to_clear;
};

constexpr RegisterRule kHeaderRules[] = {
    {kPciCommand, 2, kCommandWritable, 0}, {kPciStatus, 2, 0, kStatusErrors}, {kPciCacheLineSize, 1, 0xFF, 0},
    {kPciLatencyTimer, 1, 0xFF, 0},        {kPciInterruptLine, 1, 0xFF, 0},
};

// A bit is plain storage or cleared by a written one, never both.
constexpr bool masks_are_disjoint(std::span<const RegisterRule> rules)
{
  for (const RegisterRule& rule : rules)
    if ((rule.writable & rule.write_one_to_clear) != 0)
      return false;
  return true;
}
// config_write() applies both masks in turn, so a bit in both would be stored and then cleared at
// once. A bad table entry stops the build here.
static_assert(masks_are_disjoint(kHeaderRules));

constexpr uint32_t kMinRomSize = 2048;
constexpr uint32_t kLegacyBiosSize = 0x10000;  // the window at 0xC0000
// A ROM image file is read whole; no ROM register decodes more.
constexpr size_t kMaxRomImageFile = 16u << 20;
constexpr uint32_t kBarIoSpace = 0x1;
constexpr uint32_t kBarPrefetchable = 0x8;

// A generated ROM image never outgrows the legacy video BIOS window.
constexpr uint32_t kMaxGeneratedImage = 64u << 10;
constexpr uint32_t kRomUnit = 512;
constexpr size_t kPcirOffset = 0x20;
constexpr size_t kPcirLength = 0x18;
constexpr size_t kRomTextOffset = 0x40;
constexpr uint8_t kX86FarReturn = 0xCB;

// These are the low, read-only bits of the BAR register. An unused BAR has none, so it reads as 0.
uint32_t bar_type_bits(const BarDesc& bar)
{
  if (bar.size == 0)
    return 0;
  if (bar.io)
    return kBarIoSpace;
  return bar.prefetchable ? kBarPrefetchable : 0;
}

// What a description's errors are prefixed with: its origin and slot.
Error located(const Error& error, const PciDeviceDesc& desc)
{
  return Error{format_slot(desc.slot) + ": " + error.message(), desc.origin, 0};
}

// Stores the low byte first, as PCI data structures need. The caller must make sure that offset +
// 1 lies inside the vector.
void put16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value)
{
  bytes[offset] = static_cast<uint8_t>(value);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

// The steps that can report an error are in prepare(), so the constructor runs only on a checked
// description with its ROM image at hand.
Result<std::unique_ptr<PciFunction>> PciFunction::create(const PciDeviceDesc& desc)
{
  std::vector<uint8_t> rom = TRY(prepare(desc));
  return std::make_unique<PciFunction>(desc, std::move(rom));
}

// The description is checked before its ROM fields are used. A ROM size of 0 gives an empty image
// even when an image file is named, and a size without a file gets a generated image.
Result<std::vector<uint8_t>> PciFunction::prepare(const PciDeviceDesc& desc)
{
  if (Status valid = check_device(desc); !valid)
    return unexpected(located(valid.error(), desc));
  if (desc.rom.size == 0)
    return std::vector<uint8_t>();
  if (desc.rom.image_file.empty())
    return generate_rom_image(desc);
  Result<std::string> file = read_file(desc.rom.image_file, kMaxRomImageFile);
  if (!file)
    return unexpected(located(Error{"ROM image " + file.error().message(), {}, 0}, desc));
  return std::vector<uint8_t>(file->begin(), file->end());
}

// desc_ is a private copy, which lets the constructor drop the BARs a bridge has no room for.
// Later code loops over kBarCount entries and skips the emptied ones by their zero size.
PciFunction::PciFunction(const PciDeviceDesc& desc, std::vector<uint8_t> rom_image)
    : desc_(desc), is_bridge_(is_pci_bridge(desc)), rom_image_(std::move(rom_image))
{
  // A bridge's header has room for two BARs; the bus numbers follow.
  if (is_bridge_)
    for (size_t i = kPciBridgeBarCount; i < kBarCount; ++i)
      desc_.bars[i] = {};
  // Makes the image exactly as long as the ROM window: a shorter file is padded with 0xFF, a
  // longer one is cut.
  rom_image_.resize(desc_.rom.size, 0xFF);

  // Decoding starts on for each kind of space in which a BAR has both a size and an address, as if
  // firmware had assigned it. A BAR left at address 0 does not turn decoding on.
  uint16_t command = 0;
  for (const BarDesc& bar : desc_.bars) {
    if (bar.size == 0 || bar.address == 0)
      continue;
    command |= bar.io ? kPciCommandIoSpace : kPciCommandMemorySpace;
  }
  // A VGA-compatible device answers the legacy ports without any I/O BAR, so it needs I/O decoding
  // in any case. PciBus::build() later turns it off again for cards other than the boot one.
  if ((desc_.class_code >> 8) == 0x0300)
    command |= kPciCommandIoSpace;

  set_raw_dword(kPciVendorId, uint32_t{desc_.device_id} << 16 | desc_.vendor_id);
  set_raw_dword(kPciCommand, uint32_t{kPciStatusDevselMedium} << 16 | command);
  // The revision is the low byte and the class code the three above it: class 0x060000 with
  // revision 0x03 gives 0x06000003.
  set_raw_dword(kPciRevision, (desc_.class_code & 0xFFFFFF) << 8 | desc_.revision);
  for (size_t i = 0; i < kBarCount; ++i) {
    const BarDesc& bar = desc_.bars[i];
    uint8_t offset = static_cast<uint8_t>(kPciBar0 + 4 * i);
    if (bar.size == 0)
      continue;  // unused: reads 0, ignores writes
    uint32_t type = bar_type_bits(bar);
    uint32_t type_mask = bar.io ? 0x3u : 0xFu;
    set_raw_dword(offset, (bar.address & ~type_mask) | type);
    // Leaves the address bits below the BAR's size read-only, which is how a driver finds the
    // size. For 16 MiB the mask is 0xFF000000, so after writing all ones a prefetchable memory BAR
    // reads 0xFF000008. The mask works only for sizes that are powers of two.
    apply_rule(offset, 4, ~(bar.size - 1) & ~type_mask, 0);
  }
  set_raw_dword(kPciSubsystemVendorId, uint32_t{desc_.subsystem_id} << 16 | desc_.subsystem_vendor_id);
  if (desc_.rom.size != 0) {
    set_raw_dword(kPciRomBase, desc_.rom.address & kPciRomAddressMask);
    // As with a BAR, the size shows in the writable bits: 64 KiB gives 0xFFFF0000. The enable bit
    // is writable too but starts at 0, so software has to switch the ROM on.
    apply_rule(kPciRomBase, 4, (~(desc_.rom.size - 1) & kPciRomAddressMask) | kPciRomEnable, 0);
  }
  // Writes the whole dword and so zeroes its upper half, where a bridge has its control register.
  // The bridge block must therefore come after this line.
  set_raw_dword(kPciInterruptLine, uint32_t{desc_.interrupt_pin} << 8 | desc_.interrupt_line);
  for (const RegisterRule& rule : kHeaderRules) {
    apply_rule(rule.offset, rule.width, rule.writable, rule.write_one_to_clear);
  }
  if (is_bridge_) {
    config_[kPciHeaderType] = kPciHeaderBridge;
    uint8_t secondary = desc_.secondary_bus.value_or(0);
    // Packs the bus numbers from the low byte up, starting with the bridge's own bus. A bridge on
    // bus 0 with secondary bus 1 stores 0x00010100.
    set_raw_dword(kPciPrimaryBus, uint32_t{secondary} << 16 | uint32_t{secondary} << 8 | desc_.slot.bus);
    uint16_t control = desc_.bridge_control.value_or(0) & kBridgeControlBits;
    set_raw_dword(kPciInterruptLine, raw_dword(kPciInterruptLine) | uint32_t{control} << 16);
    // Makes the control bits writable, so a driver can reroute the legacy VGA ranges while
    // running; PciBus::legacy_vga_reaches() reads the register afresh on each call.
    apply_rule(kBridgeControlOffset, 2, kBridgeControlBits, 0);
  }
  // A driver reads and writes these as the chip's own registers; the model
  // keeps them as plain storage.
  for (const auto& [offset, word] : desc_.config_words) {
    if (!check_config_offset(offset))
      continue;
    set_raw_dword(offset, word);
    apply_rule(offset, 4, 0xFFFFFFFF, 0);
  }
}

PciFunction::~PciFunction() = default;

// Spreads the two masks over single bytes, lowest first, and stops at the end of configuration
// space. It replaces the old masks and does not add to them, so the last call for a byte decides.
void PciFunction::apply_rule(uint8_t offset, uint8_t width, uint32_t writable, uint32_t write_one_to_clear)
{
  assert((writable & write_one_to_clear) == 0 && "a bit is writable or write-one-to-clear, never both");
  for (size_t i = 0; i < width && offset + i < kConfigSize; ++i) {
    writable_[offset + i] = static_cast<uint8_t>(writable >> (8 * i));
    write_one_to_clear_[offset + i] = static_cast<uint8_t>(write_one_to_clear >> (8 * i));
  }
}

// Rounds the offset down to its dword and passes no clear-by-one bits, so any that the dword had
// are dropped.
void PciFunction::set_writable(uint8_t offset, uint32_t mask) { apply_rule(offset & 0xFCu, 4, mask, 0); }

uint32_t PciFunction::config_read(uint8_t offset, uint8_t size)
{
  if (size != 1 && size != 2 && size != 4)
    return 0xFFFFFFFF;
  size_t base = offset & 0xFCu;
  size_t first = offset & 3u;
  // An access does not cross into the next dword. Four bytes at offset 0x06 cover only 0x06 and
  // 0x07, and the upper half of the result is 0.
  size_t lanes = std::min<size_t>(size, 4 - first);
  uint32_t value = 0;
  for (size_t i = 0; i < lanes; ++i)
    value |= uint32_t{byte(base + first + i)} << (8 * i);
  return value;
}

void PciFunction::config_write(uint8_t offset, uint8_t size, uint32_t value)
{
  if (size != 1 && size != 2 && size != 4)
    return;
  size_t base = offset & 0xFCu;
  size_t first = offset & 3u;
  size_t lanes = std::min<size_t>(size, 4 - first);
  // Each byte goes through its own masks, so one four-byte write at the command register also
  // reaches status, where ones clear error bits.
  for (size_t i = 0; i < lanes; ++i) {
    size_t at = base + first + i;
    uint8_t written = static_cast<uint8_t>(value >> (8 * i));
    // Bits outside the writable mask survive. With 0x12 stored, mask 0xF0 and 0x35 written, kept
    // is 0x02 and updated is 0x32. The last step then clears the bits that were written as one and
    // are marked for it.
    uint8_t kept = config_[at] & static_cast<uint8_t>(~writable_[at]);
    uint8_t updated = kept | (written & writable_[at]);
    config_[at] = updated & static_cast<uint8_t>(~(written & write_one_to_clear_[at]));
  }
}

uint32_t PciFunction::raw_dword(uint8_t offset) const
{
  size_t base = offset & 0xFCu;
  return uint32_t{config_[base]} | uint32_t{config_[base + 1]} << 8 | uint32_t{config_[base + 2]} << 16 |
         uint32_t{config_[base + 3]} << 24;
}

// Ignores the write masks, so it can set registers that are read-only to software. The offset is
// rounded down to its dword, and all four bytes are replaced.
void PciFunction::set_raw_dword(uint8_t offset, uint32_t value)
{
  size_t base = offset & 0xFCu;
  for (size_t i = 0; i < 4; ++i)
    config_[base + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Keeps the pointer and the status bit that announces a capabilities list in step; an offset of 0
// means no list. The bytes are stored directly because software cannot write that status bit.
void PciFunction::set_capabilities_pointer(uint8_t offset)
{
  config_[kPciCapabilitiesPointer] = offset;
  uint16_t status_bits = status();
  if (offset != 0) {
    status_bits |= kPciStatusCapabilitiesList;
  } else {
    status_bits &= static_cast<uint16_t>(~kPciStatusCapabilitiesList);
  }
  config_[kPciStatus] = static_cast<uint8_t>(status_bits);
  config_[kPciStatus + 1] = static_cast<uint8_t>(status_bits >> 8);
}

// Touches only the multi-function bit, so the header layout a bridge stored in the same byte is
// kept.
void PciFunction::set_multi_function(bool multi_function)
{
  if (multi_function) {
    config_[kPciHeaderType] |= kPciHeaderMultiFunction;
  } else {
    config_[kPciHeaderType] &= static_cast<uint8_t>(~kPciHeaderMultiFunction);
  }
}

uint16_t PciFunction::command() const
{
  return static_cast<uint16_t>(config_[kPciCommand] | config_[kPciCommand + 1] << 8);
}

uint16_t PciFunction::status() const
{
  return static_cast<uint16_t>(config_[kPciStatus] | config_[kPciStatus + 1] << 8);
}

bool PciFunction::rom_enabled() const { return (raw_dword(kPciRomBase) & kPciRomEnable) != 0; }

// The ROM answers only with both its own enable bit and memory decoding in the command register
// on.
bool PciFunction::rom_decoded() const { return rom_enabled() && (command() & kPciCommandMemorySpace) != 0; }

uint32_t PciFunction::rom_bus_address() const { return raw_dword(kPciRomBase) & kPciRomAddressMask; }

// Compares class and subclass and leaves out the programming interface. A display device of class
// 0x038000 is therefore not VGA-compatible, though PciBus may still choose it as the boot device.
bool PciFunction::vga_compatible() const { return (desc_.class_code >> 8) == 0x0300; }

uint16_t PciFunction::bridge_control() const
{
  // In an ordinary header these two bytes are the minimum grant and maximum latency, so they must
  // not be taken for bridge control.
  if (!is_bridge_)
    return 0;
  return static_cast<uint16_t>(config_[kBridgeControlOffset] | config_[kBridgeControlOffset + 1] << 8);
}

int PciFunction::io_bar_decoding(uint16_t port) const
{
  if ((command() & kPciCommandIoSpace) == 0)
    return -1;
  for (size_t i = 0; i < kBarCount; ++i) {
    const BarDesc& bar = desc_.bars[i];
    if (bar.size == 0 || !bar.io)
      continue;
    uint32_t base = bar_bus_address(i);
    // The port is compared with the base before subtracting, since the unsigned difference would
    // wrap below it. A BAR of 0x100 bytes at 0xC000 takes port 0xC0FF but not 0xC100.
    if (base != 0 && port >= base && port - base < bar.size)
      return static_cast<int>(i);
  }
  return -1;
}

std::vector<uint8_t> PciFunction::legacy_bios_image() const
{
  std::vector<uint8_t> image;
  if (rom_size() != 0) {
    image = rom_image();
  } else {
    // A function without a ROM still gets a video BIOS image. The size is set on a copy of the
    // description because generate_rom_image() takes its length from there, and desc_ must go on
    // reporting no ROM.
    PciDeviceDesc with_rom = desc_;
    with_rom.rom.size = kLegacyBiosSize;
    image = generate_rom_image(with_rom);
  }
  image.resize(kLegacyBiosSize, 0xFF);
  return image;
}

// Does not check index, so callers must keep it below kBarCount; bar_bus_address() tests it first.
uint32_t PciFunction::bar_type_mask(size_t index) const { return desc_.bars[index].io ? 0x3u : 0xFu; }

uint32_t PciFunction::bar_bus_address(size_t index) const
{
  if (index >= kBarCount)
    return 0;
  return raw_dword(static_cast<uint8_t>(kPciBar0 + 4 * index)) & ~bar_type_mask(index);
}

// Registers are taken from their current bytes, so a moved BAR or changed interrupt line shows up,
// while the slot and the sizes come from the description. Processor and bus addresses are given as
// the same number.
void PciFunction::fill_pci_info(pci_info& out) const
{
  out = pci_info{};
  out.vendor_id = static_cast<uint16_t>(raw_dword(kPciVendorId));
  out.device_id = static_cast<uint16_t>(raw_dword(kPciVendorId) >> 16);
  out.bus = desc_.slot.bus;
  out.device = desc_.slot.device;
  out.function = desc_.slot.function;
  out.revision = config_[kPciRevision];
  out.class_api = config_[kPciClassCode];
  out.class_sub = config_[kPciClassCode + 1];
  out.class_base = config_[kPciClassCode + 2];
  out.line_size = config_[kPciCacheLineSize];
  out.latency = config_[kPciLatencyTimer];
  out.header_type = config_[kPciHeaderType];
  out.bist = config_[kPciBist];
  out.cardbus_cis = raw_dword(kPciCardbusCis);
  out.subsystem_vendor_id = static_cast<uint16_t>(raw_dword(kPciSubsystemVendorId));
  out.subsystem_id = static_cast<uint16_t>(raw_dword(kPciSubsystemVendorId) >> 16);
  out.rom_base_pci = rom_bus_address();
  out.rom_base = out.rom_base_pci;
  out.rom_size = desc_.rom.size;
  for (size_t i = 0; i < kBarCount; ++i) {
    uint32_t bar = raw_dword(static_cast<uint8_t>(kPciBar0 + 4 * i));
    out.base_registers_pci[i] = bar_bus_address(i);
    out.base_registers[i] = out.base_registers_pci[i];
    out.base_register_sizes[i] = desc_.bars[i].size;
    out.base_register_flags[i] = static_cast<uint8_t>(bar & bar_type_mask(i));
  }
  out.interrupt_line = config_[kPciInterruptLine];
  out.interrupt_pin = config_[kPciInterruptPin];
  out.min_grant = config_[kPciMinGrant];
  out.max_latency = config_[kPciMaxLatency];
}

// Builds an image with a ROM header, a PCI data structure, an identifying text, filler and a
// checksum. The same description gives the same bytes each time.
std::vector<uint8_t> PciFunction::generate_rom_image(const PciDeviceDesc& desc)
{
  std::vector<uint8_t> rom(desc.rom.size, 0xFF);
  if (desc.rom.size < kMinRomSize)
    return rom;  // too small to hold an image
  // In a ROM above 64 KiB the image fills only the first 64 KiB and the rest stays 0xFF. The cap
  // also keeps the length in 512-byte units within the one byte at offset 2: 65536 / 512 is 128.
  uint32_t image_length = std::min(desc.rom.size, kMaxGeneratedImage);
  uint16_t units = static_cast<uint16_t>(image_length / kRomUnit);
  std::fill(rom.begin(), rom.begin() + image_length, 0);

  rom[0] = 0x55;
  rom[1] = 0xAA;
  rom[2] = static_cast<uint8_t>(units);
  rom[3] = kX86FarReturn;  // the initialisation entry returns at once
  // The word at 0x18 is where software looks for the offset of the PCI data structure.
  put16(rom, 0x18, kPcirOffset);

  std::memcpy(&rom[kPcirOffset], "PCIR", 4);
  put16(rom, kPcirOffset + 0x04, desc.vendor_id);
  put16(rom, kPcirOffset + 0x06, desc.device_id);
  put16(rom, kPcirOffset + 0x08, 0);  // no vital product data
  put16(rom, kPcirOffset + 0x0A, kPcirLength);
  rom[kPcirOffset + 0x0C] = 0;  // data structure revision: PCI 2.x
  rom[kPcirOffset + 0x0D] = static_cast<uint8_t>(desc.class_code);
  rom[kPcirOffset + 0x0E] = static_cast<uint8_t>(desc.class_code >> 8);
  rom[kPcirOffset + 0x0F] = static_cast<uint8_t>(desc.class_code >> 16);
  put16(rom, kPcirOffset + 0x10, units);
  put16(rom, kPcirOffset + 0x12, desc.revision);  // revision of the code and data
  rom[kPcirOffset + 0x14] = 0;                    // code type: x86
  rom[kPcirOffset + 0x15] = 0x80;                 // indicator: the last image

  std::string text = std::string("ZELK SIMULATED ") +
                     ((desc.class_code >> 16) == 0x03 ? "VIDEO BIOS" : "EXPANSION ROM") + " " +
                     hex_upper(desc.vendor_id, 4) + ":" + hex_upper(desc.device_id, 4);
  // The extra byte copies the terminating zero. The text is short enough to end far below
  // kMinRomSize, so it cannot reach the checksum byte.
  std::memcpy(&rom[kRomTextOffset], text.c_str(), text.size() + 1);

  size_t checksum_at = image_length - 1;
  // Fills the space between text and checksum with a pattern computed from the position alone,
  // with no random source.
  for (size_t i = kRomTextOffset + text.size() + 1; i < checksum_at; ++i) {
    rom[i] = static_cast<uint8_t>((i * 0x9E3779B1u) >> 24);
  }
  uint8_t sum = 0;
  for (size_t i = 0; i < checksum_at; ++i)
    sum = static_cast<uint8_t>(sum + rom[i]);
  // Makes the bytes of the image add up to 0 modulo 256, as option ROM checks expect: a sum of
  // 0xF0 gives 0x10 here. It must be written last, because changing any earlier byte would spoil
  // the sum.
  rom[checksum_at] = static_cast<uint8_t>(-sum);
  return rom;
}

}  // namespace sim
