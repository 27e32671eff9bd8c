// The simulated PCI bus and its functions, through configuration cycles as
// firmware and drivers issue them.
#include "sim/pci/pci_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

namespace sim {

// Stands in sim rather than in the unnamed namespace below, because googletest finds PrintTo by
// argument-dependent lookup, which does not search an unnamed namespace on behalf of a type
// declared in sim.
void PrintTo(const PciBus::ConfigAccess& access, std::ostream* os)
{
  // Room to spare for a full line: "write 01:00.0 @10/4 = 0xffffffff" takes 32 characters, and
  // snprintf would cut a longer one instead of running past the array.
  char text[64];
  std::snprintf(text, sizeof text, "%s %s @%02x/%u = 0x%x", access.write ? "write" : "read ",
                format_slot(access.slot).c_str(), access.offset, access.size,
                static_cast<unsigned>(access.value));
  *os << text;
}

namespace {

constexpr PciSlot kCardSlot{1, 0, 0};

// A GeForce2 MX on the AGP slot with a register aperture, a prefetchable
// framebuffer, a small I/O window and a 64 KiB video BIOS.
PciDeviceDesc geforce2_mx()
{
  // Many cases below start from this card and change one property, so their expected values follow
  // from the numbers here. A change to an ID, address or size has to be carried into those tables.
  PciDeviceDesc desc;
  desc.slot = kCardSlot;
  desc.vendor_id = 0x10DE;
  desc.device_id = 0x0110;
  desc.revision = 0xA1;
  desc.class_code = 0x030000;
  desc.subsystem_vendor_id = 0x1043;
  desc.subsystem_id = 0x4012;
  desc.interrupt_line = 11;
  desc.interrupt_pin = 1;
  // The values in order are bus address, size in bytes, I/O space and prefetchable. Each address
  // is a multiple of its size, which build() demands: 0xE0000000 divides by 16 MiB and 0xD8000000
  // by 128 MiB.
  desc.bars[0] = {0xE0000000, 16u << 20, false, false};
  desc.bars[1] = {0xD8000000, 128u << 20, false, true};
  desc.bars[2] = {0x0000D000, 128, true, false};
  // The first 64 KiB boundary after BAR0, since 0xE0000000 plus 16 MiB is 0xE1000000, so the two
  // ranges do not overlap.
  desc.rom = {0xE1000000, 64u << 10, ""};
  // Stands for the place in a description file. Error messages begin with it, and the bad
  // description cases compare the whole text.
  desc.origin = "desk.toml:4";
  return desc;
}

// A failed create() is recorded as a test failure with its message and comes back as null. Callers
// use the result without testing it, so pass descriptions that create() accepts. The message is
// streamed only when the check fails, so error() is not called on a success.
std::unique_ptr<PciFunction> make_function(const PciDeviceDesc& desc)
{
  auto function = PciFunction::create(desc);
  EXPECT_TRUE(function) << function.error().message();
  return function ? std::move(*function) : nullptr;
}

// For machines expected to build. Tests of refused descriptions call PciBus::build() themselves,
// since this helper would count the refusal as a failure.
std::unique_ptr<PciBus> make_bus(const MachineDesc& machine)
{
  auto bus = PciBus::build(machine);
  EXPECT_TRUE(bus) << bus.error().message();
  return bus ? std::move(*bus) : nullptr;
}

// Sets the identity and leaves BARs, ROM, interrupt and device-specific words at their defaults,
// for tests that care about where a function sits and not about its resources.
PciDeviceDesc plain_device(PciSlot slot, uint16_t vendor_id, uint16_t device_id, uint32_t class_code,
                           std::string origin)
{
  PciDeviceDesc desc;
  desc.slot = slot;
  desc.vendor_id = vendor_id;
  desc.device_id = device_id;
  desc.class_code = class_code;
  desc.origin = std::move(origin);
  return desc;
}

// Rows print as their names when a case fails.
template <typename Row>
requires requires(const Row& row) { std::string(row.name); }
// The constraint limits this overload to types with a name that converts to a string. The row
// structs share this unnamed namespace, so argument-dependent lookup does find it for them.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Passed to the INSTANTIATE macros as name generator. Googletest accepts letters, digits and
// underscores there and wants no duplicates within a suite, so row names are written as one word.
template <typename Row>
std::string row_name(const testing::TestParamInfo<Row>& info)
{
  return info.param.name;
}

// --- Base address registers ---------------------------------------------

struct BarRow {
  std::string name;
  // Index into PciDeviceDesc::bars, 0 to 5; the register lies 4 * index bytes past kPciBar0.
  size_t index;
  uint32_t as_assigned;  // what the firmware left
  uint32_t probed;       // after writing all ones
  uint32_t moved_to;     // a new address written
  uint32_t after_move;   // what reads back
  uint32_t bus_address;  // bar_bus_address() after the move
};

// Follows the sequence by which firmware sizes and moves a BAR. The size comes from the address
// bits that stay set after writing all ones: 0xFF000000 negated is 0x01000000, or 16 MiB.
class BarProbe : public testing::TestWithParam<BarRow> {};

TEST_P(BarProbe, AnswersAsHardware)
{
  const BarRow& row = GetParam();
  auto card = make_function(geforce2_mx());
  // BAR registers are consecutive dwords, so index 2 lies 8 bytes past the first.
  uint8_t offset = static_cast<uint8_t>(kPciBar0 + 4 * row.index);
  EXPECT_EQ(card->config_read(offset, 4), row.as_assigned);
  // Address bits below the BAR's size are wired to zero and the type bits are fixed, so the read
  // that follows shows the size mask combined with the type bits.
  card->config_write(offset, 4, 0xFFFFFFFF);
  EXPECT_EQ(card->config_read(offset, 4), row.probed);
  card->config_write(offset, 4, row.moved_to);
  EXPECT_EQ(card->config_read(offset, 4), row.after_move);
  // The model's own view of the address leaves out the type bits that the register shows:
  // 0x10000008 in the register is address 0x10000000.
  EXPECT_EQ(card->bar_bus_address(row.index), row.bus_address);
}

// Io128 traced: 128 bytes give the mask 0xFFFFFF80, and the I/O flag in bit 0 makes the probe
// 0xFFFFFF81. Writing 0xE0FF keeps 0xE080 and reads back as 0xE081. Prefetchable memory carries 8
// in its low bits in the same way. A BAR without a size reads zero whatever is written, which is
// how software learns that it is absent.
INSTANTIATE_TEST_SUITE_P(
    GeForce2, BarProbe,
    testing::Values(BarRow{"Memory16M", 0, 0xE0000000, 0xFF000000, 0xE2345678, 0xE2000000, 0xE2000000},
                    BarRow{"Prefetchable128M", 1, 0xD8000008, 0xF8000008, 0x12345678, 0x10000008, 0x10000000},
                    BarRow{"Io128", 2, 0x0000D001, 0xFFFFFF81, 0x0000E0FF, 0x0000E081, 0x0000E080},
                    BarRow{"Unused", 3, 0, 0, 0xE3000000, 0, 0},
                    BarRow{"LastUnused", 5, 0, 0, 0xFFFFFFFF, 0, 0}),
    row_name<BarRow>);

// --- Header registers: what software may change ---------------------------

struct HeaderWriteRow {
  std::string name;
  uint8_t offset;
  uint8_t size;
  uint32_t value;
  // Separate from the write's offset and size so that a row can look at more than it wrote.
  // CommandByteLeavesStatus writes one byte and reads the whole dword to show that the status half
  // is untouched.
  uint8_t read_offset;
  uint8_t read_size;
  uint32_t expected;
};

class HeaderWrite : public testing::TestWithParam<HeaderWriteRow> {};

// One write to a fresh card, then one read. Every row starts from the state the firmware left, so
// no row depends on another.
TEST_P(HeaderWrite, KeepsOnlyWritableBits)
{
  const HeaderWriteRow& row = GetParam();
  PciDeviceDesc desc = geforce2_mx();
  // Describing a device-specific word is what makes it writable; the rows at 0x60 show that an
  // undescribed one reads zero and ignores writes.
  desc.config_words[0x50] = 0x12345678;
  auto card = make_function(desc);
  card->config_write(row.offset, row.size, row.value);
  EXPECT_EQ(card->config_read(row.read_offset, row.read_size), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    GeForce2, HeaderWrite,
    testing::Values(HeaderWriteRow{"IdsAreReadOnly", 0x00, 4, 0x12345678, 0x00, 4, 0x011010DE},
                    HeaderWriteRow{"CommandAllOnesSetsImplementedBits", 0x04, 2, 0xFFFF, 0x04, 2, 0x0567},
                    HeaderWriteRow{"CommandZeroStopsDecoding", 0x04, 2, 0x0000, 0x04, 2, 0x0000},
                    HeaderWriteRow{"CommandBusMasterAlone", 0x04, 2, 0x0004, 0x04, 2, 0x0004},
                    HeaderWriteRow{"CommandUnimplementedBitsReadZero", 0x04, 2, 0xFA98, 0x04, 2, 0x0000},
                    HeaderWriteRow{"CommandByteLeavesStatus", 0x04, 1, 0xFF, 0x04, 4, 0x02000067},
                    HeaderWriteRow{"StatusReadOnlyBitsStay", 0x06, 2, 0x06F0, 0x06, 2, 0x0200},
                    HeaderWriteRow{"RevisionAndClassReadOnly", 0x08, 4, 0xFFFFFFFF, 0x08, 4, 0x030000A1},
                    HeaderWriteRow{"CacheLineSize", 0x0C, 1, 0x08, 0x0C, 1, 0x08},
                    HeaderWriteRow{"LatencyTimer", 0x0D, 1, 0x40, 0x0D, 1, 0x40},
                    HeaderWriteRow{"HeaderTypeAndBistReadOnly", 0x0C, 4, 0xFFFFFFFF, 0x0C, 4, 0x0000FFFF},
                    HeaderWriteRow{"SubsystemReadOnly", 0x2C, 4, 0, 0x2C, 4, 0x40121043},
                    HeaderWriteRow{"CapabilitiesPointerReadOnly", 0x34, 1, 0x40, 0x34, 4, 0},
                    HeaderWriteRow{"InterruptLineWritable", 0x3C, 1, 5, 0x3C, 4, 0x00000105},
                    HeaderWriteRow{"InterruptPinReadOnly", 0x3D, 1, 4, 0x3C, 4, 0x0000010B},
                    HeaderWriteRow{"InterruptDwordChangesLineOnly", 0x3C, 4, 0xFFFFFF0A, 0x3C, 4, 0x0000010A},
                    HeaderWriteRow{"DeviceWordPreloaded", 0x60, 4, 0, 0x50, 4, 0x12345678},
                    HeaderWriteRow{"DeviceWordWritable", 0x50, 4, 0xCAFEF00D, 0x50, 4, 0xCAFEF00D},
                    HeaderWriteRow{"UndescribedWordReadOnly", 0x60, 4, 0xFFFFFFFF, 0x60, 4, 0}),
    row_name<HeaderWriteRow>);

// --- Command register as the firmware leaves it ----------------------------

struct BootCommandRow {
  std::string name;
  // Edits a copy of the GeForce2 description before the function is created from it, as the boot
  // value of the command register is worked out from the description.
  std::function<void(PciDeviceDesc&)> change;
  uint16_t command;
};

class BootCommand : public testing::TestWithParam<BootCommandRow> {};

// No configuration write happens here. The value checked is the one the function starts with: bit
// 0 for I/O space and bit 1 for memory space.
TEST_P(BootCommand, DecodesWhatIsAssigned)
{
  PciDeviceDesc desc = geforce2_mx();
  GetParam().change(desc);
  EXPECT_EQ(make_function(desc)->command(), GetParam().command);
}

// A VGA class device answers the legacy VGA ports even without an I/O BAR, so the second row still
// expects both bits, 0x0003.
INSTANTIATE_TEST_SUITE_P(Firmware, BootCommand,
                         testing::Values(BootCommandRow{"VgaWithMemoryAndIo", [](PciDeviceDesc&) {}, 0x0003},
                                         BootCommandRow{"VgaWithoutIoBarStillDecodesLegacyIo",
                                                        [](PciDeviceDesc& d) { d.bars[2] = {}; }, 0x0003},
                                         BootCommandRow{"OtherDisplayWithMemoryOnly",
                                                        [](PciDeviceDesc& d) {
                                                          // A display controller that is not VGA has no legacy
                                                          // ports to answer, so once its I/O BAR is gone
                                                          // memory decoding is left alone: 0x0002.
                                                          d.class_code = 0x038000;
                                                          d.bars[2] = {};
                                                        },
                                                        0x0002},
                                         BootCommandRow{"UnassignedBarsDecodeNothing",
                                                        [](PciDeviceDesc& d) {
                                                          // The class has to change as well, because a VGA
                                                          // class would keep I/O decoding on and the result
                                                          // could not reach zero.
                                                          d.class_code = 0x040000;
                                                          // Sizes stay and addresses go to zero, which counts
                                                          // as a BAR the firmware found no place for. It must
                                                          // not turn decoding on.
                                                          for (BarDesc& bar : d.bars)
                                                            bar.address = 0;
                                                        },
                                                        0x0000}),
                         row_name<BootCommandRow>);

// --- Status register: write one to clear -----------------------------------

struct StatusRow {
  std::string name;
  // Placed in the register directly, since a configuration write can clear these bits but not set
  // them.
  uint16_t raised;   // what the model raised
  uint16_t written;  // a 16-bit write at 0x06
  uint16_t expected;
};

class StatusClear : public testing::TestWithParam<StatusRow> {};

// The status bits in 0xF900 record errors: writing one clears a bit and writing zero leaves it, so
// software can acknowledge one error without losing the others.
TEST_P(StatusClear, ErrorBitsClearOnOne)
{
  const StatusRow& row = GetParam();
  auto card = make_function(geforce2_mx());
  // Status is the upper half of the dword that begins at the command register. The current command
  // goes back into the lower half so that raising errors does not disturb decoding.
  card->set_raw_dword(kPciCommand, uint32_t{row.raised} << 16 | card->command());
  card->config_write(kPciStatus, 2, row.written);
  EXPECT_EQ(card->config_read(kPciStatus, 2), row.expected);
}

// OneBitClearsOnlyThatBit traced: 0xF900 without 0x2000 is 0xD900, and the read-only 0x0200 stays.
// The last two rows write ones to read-only bits and find them neither set nor cleared.
INSTANTIATE_TEST_SUITE_P(
    GeForce2, StatusClear,
    testing::Values(StatusRow{"AllOnesClearsEveryError", 0xF900 | 0x0200, 0xFFFF, 0x0200},
                    StatusRow{"OneBitClearsOnlyThatBit", 0xF900 | 0x0200, 0x2000, 0xD900 | 0x0200},
                    StatusRow{"ParityBitEight", 0x0100 | 0x0200, 0x0100, 0x0200},
                    StatusRow{"ZeroClearsNothing", 0xF900 | 0x0200, 0x0000, 0xF900 | 0x0200},
                    StatusRow{"ReadOnlyBitsCannotBeSet", 0x0200, 0x06F0, 0x0200},
                    StatusRow{"ReadOnlyBitsCannotBeCleared", 0x02B0, 0x02B0, 0x02B0}),
    row_name<StatusRow>);

TEST(StatusClear, DwordWriteSetsCommandAndClearsStatusTogether)
{
  auto card = make_function(geforce2_mx());
  card->set_raw_dword(kPciCommand, 0x32000003);  // master aborts, target abort
  // One cycle covers two registers with different rules. The low half 0x0006 is stored as the new
  // command, while 0x2000 in the high half clears that bit of 0x3200 and leaves 0x1200. A plain
  // store would have left 0x2000 in the status instead.
  card->config_write(kPciCommand, 4, 0x20000006);
  EXPECT_EQ(card->config_read(kPciCommand, 4), 0x12000006u);
}

// --- Expansion ROM register ------------------------------------------------

struct RomRegisterRow {
  std::string name;
  // When false the description's ROM is emptied before creation, and the register must then read
  // zero even after all ones are written.
  bool has_rom;
  uint32_t written;
  // The register as read back, with the enable flag in bit 0. The bus_address below is the same
  // value without that flag.
  uint32_t expected;
  bool enabled;
  uint32_t bus_address;
};

class RomRegister : public testing::TestWithParam<RomRegisterRow> {};

// Sized like a BAR, except that bit 0 is a writable enable and not a fixed type bit. The three
// checks compare the raw register with the model's two decoded views of it.
TEST_P(RomRegister, DecodesAboveItsSize)
{
  const RomRegisterRow& row = GetParam();
  PciDeviceDesc desc = geforce2_mx();
  if (!row.has_rom)
    desc.rom = {};
  auto card = make_function(desc);
  card->config_write(kPciRomBase, 4, row.written);
  EXPECT_EQ(card->config_read(kPciRomBase, 4), row.expected);
  EXPECT_EQ(card->rom_enabled(), row.enabled);
  EXPECT_EQ(card->rom_bus_address(), row.bus_address);
}

// A 64 KiB ROM keeps address bits 16 and up, so all ones read back as 0xFFFF0000, plus 1 when the
// enable was written. 0xE100FFFE loses its low 16 bits, and as its bit 0 is clear the ROM stays
// disabled.
INSTANTIATE_TEST_SUITE_P(
    GeForce2, RomRegister,
    testing::Values(RomRegisterRow{"SizeProbe", true, 0xFFFFF800, 0xFFFF0000, false, 0xFFFF0000},
                    RomRegisterRow{"SizeProbeWithEnable", true, 0xFFFFFFFF, 0xFFFF0001, true, 0xFFFF0000},
                    RomRegisterRow{"EnableAtAssignedAddress", true, 0xE1000001, 0xE1000001, true, 0xE1000000},
                    RomRegisterRow{"BitsBelowSizeReadZero", true, 0xE100FFFE, 0xE1000000, false, 0xE1000000},
                    RomRegisterRow{"Disable", true, 0xE1000000, 0xE1000000, false, 0xE1000000},
                    RomRegisterRow{"NoRomReadsZero", false, 0xFFFFFFFF, 0, false, 0}),
    row_name<RomRegisterRow>);

TEST(RomRegister, StartsDisabledAtTheAssignedAddressAndDecodesOnlyWithMemorySpace)
{
  auto card = make_function(geforce2_mx());
  EXPECT_EQ(card->config_read(kPciRomBase, 4), 0xE1000000u);
  EXPECT_FALSE(card->rom_decoded());
  // Enabling is enough for decoding at this point because the card boots with memory space already
  // on.
  card->config_write(kPciRomBase, 4, 0xE1000001);
  EXPECT_TRUE(card->rom_decoded());
  // Writing the I/O bit alone drops the memory space bit. The ROM's own enable survives, so
  // rom_enabled() and rom_decoded() now differ.
  card->config_write(kPciCommand, 2, kPciCommandIoSpace);
  EXPECT_TRUE(card->rom_enabled());
  EXPECT_FALSE(card->rom_decoded());
}

// --- Access sizes and byte lanes -------------------------------------------

struct LaneRow {
  std::string name;
  uint8_t lane;  // offset & 3
  uint8_t size;
  // Expected value with the unused upper bytes zero; the lowest byte of the dword, 0x11, is at
  // lane 0.
  uint32_t read;         // from the dword 0x44332211
  uint32_t after_write;  // that dword after writing 0xDDCCBBAA at the lane
};

class ByteLanes : public testing::TestWithParam<LaneRow> {};

// Between two other device-specific dwords, where an access running past its
// dword would show in the value, and in the last dword, where it would run
// past the space.
TEST_P(ByteLanes, StayInsideTheirDword)
{
  const LaneRow& row = GetParam();
  constexpr uint32_t kNeighbour = 0x88776655;
  // 0xF8 has a dword on both sides, while nothing follows 0xFC. Running each row at both places
  // tells an access that spills into a neighbour from one that wraps or leaves the space.
  for (uint8_t base : {uint8_t{0xF8}, uint8_t{0xFC}}) {
    // The base is converted to unsigned because a uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << "dword 0x" << std::hex << unsigned{base});
    // The other one of the two bases. Together with 0xF4, which is filled in both rounds, it shows
    // a stray write in either direction.
    uint8_t neighbour = base == 0xF8 ? 0xFC : 0xF8;
    PciDeviceDesc desc = geforce2_mx();
    desc.config_words[0xF4] = kNeighbour;
    desc.config_words[base] = 0x44332211;
    desc.config_words[neighbour] = kNeighbour;
    auto card = make_function(desc);
    uint8_t offset = static_cast<uint8_t>(base + row.lane);
    EXPECT_EQ(card->config_read(offset, row.size), row.read);
    card->config_write(offset, row.size, 0xDDCCBBAA);
    // Checked through raw_dword() so that a mistake in config_read()'s lane handling cannot hide
    // one in config_write().
    EXPECT_EQ(card->raw_dword(base), row.after_write);
    EXPECT_EQ(card->raw_dword(neighbour), kNeighbour);
    EXPECT_EQ(card->raw_dword(0xF4), kNeighbour);
  }
}

// Bytes that would lie past the dword are dropped, not carried into the next. Dword1PastDword
// reads 0x443322 with a zero top byte, and its write shifts 0xDDCCBBAA up by 8 bits, loses the
// 0xDD and leaves 0xCCBBAA11. Sizes other than 1, 2 and 4 read as all ones and write nothing,
// whatever the lane.
INSTANTIATE_TEST_SUITE_P(
    DeviceWords, ByteLanes,
    testing::Values(
        LaneRow{"Byte0", 0, 1, 0x11, 0x443322AA}, LaneRow{"Byte1", 1, 1, 0x22, 0x4433AA11},
        LaneRow{"Byte2", 2, 1, 0x33, 0x44AA2211}, LaneRow{"Byte3", 3, 1, 0x44, 0xAA332211},
        LaneRow{"Word0", 0, 2, 0x2211, 0x4433BBAA}, LaneRow{"Word1Unaligned", 1, 2, 0x3322, 0x44BBAA11},
        LaneRow{"Word2", 2, 2, 0x4433, 0xBBAA2211}, LaneRow{"Word3PastDword", 3, 2, 0x44, 0xAA332211},
        LaneRow{"Dword0", 0, 4, 0x44332211, 0xDDCCBBAA},
        LaneRow{"Dword1PastDword", 1, 4, 0x443322, 0xCCBBAA11},
        LaneRow{"Dword2PastDword", 2, 4, 0x4433, 0xBBAA2211},
        LaneRow{"Dword3PastDword", 3, 4, 0x44, 0xAA332211}, LaneRow{"SizeZero", 0, 0, 0xFFFFFFFF, 0x44332211},
        LaneRow{"SizeThree", 0, 3, 0xFFFFFFFF, 0x44332211}, LaneRow{"SizeFive", 1, 5, 0xFFFFFFFF, 0x44332211},
        LaneRow{"SizeEight", 0, 8, 0xFFFFFFFF, 0x44332211},
        LaneRow{"Size255", 3, 255, 0xFFFFFFFF, 0x44332211}),
    row_name<LaneRow>);

TEST(ByteLanes, OddSizesAnywhereReadAllOnesAndChangeNothing)
{
  PciDeviceDesc desc = geforce2_mx();
  // Stops when the 8-bit offset wraps from 0xFC to 0. Multiplying by 0x01010101 repeats the offset
  // in all four bytes, as in 0x40404040, so every word is distinct and nonzero and a stray zero
  // write would show.
  for (uint8_t offset = 0x40; offset != 0; offset = static_cast<uint8_t>(offset + 4)) {
    desc.config_words[offset] = 0x01010101u * offset;
  }
  auto card = make_function(desc);
  std::array<uint32_t, 64> before{};
  // Raw copies of all 64 dwords, the standard header included, taken before the first odd access.
  for (size_t i = 0; i < before.size(); ++i)
    before[i] = card->raw_dword(static_cast<uint8_t>(4 * i));
  // Counted in an unsigned, since a uint8_t could never reach the bound of 256. Together with the
  // eight sizes this makes 2048 reads and as many writes.
  for (unsigned offset = 0; offset < 256; ++offset) {
    for (uint8_t size : {0, 3, 5, 6, 7, 8, 16, 255}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " size " << unsigned{size});
      // Fatal, so that one broken size ends the test instead of printing up to 2048 failures.
      ASSERT_EQ(card->config_read(static_cast<uint8_t>(offset), size), 0xFFFFFFFFu);
      card->config_write(static_cast<uint8_t>(offset), size, 0);
    }
  }
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(card->raw_dword(static_cast<uint8_t>(4 * i)), before[i]) << "dword " << 4 * i;
  }
}

// --- The bus -----------------------------------------------------------------

struct AbsentRow {
  std::string name;
  uint8_t size;
  uint32_t expected;
};

class AbsentDevice : public testing::TestWithParam<AbsentRow> {};

// On a real bus nobody drives the data lines for a missing device, so reads float to ones. The
// model returns as many ones as the access is wide.
TEST_P(AbsentDevice, ReadsAllOnesOfTheSize)
{
  MachineDesc machine;
  machine.devices.push_back(geforce2_mx());
  auto bus = make_bus(machine);
  // A write to the missing function must vanish: the reads that follow still give ones, and the
  // count at the end shows that nothing was created.
  bus->write_config(1, 0, 1, 0x00, GetParam().size, 0);
  EXPECT_EQ(bus->read_config(1, 0, 1, 0x00, GetParam().size),
            GetParam().expected);                                                    // next function
  EXPECT_EQ(bus->read_config(5, 3, 0, 0x3C, GetParam().size), GetParam().expected);  // no such bus
  EXPECT_EQ(bus->count(), 2u);  // the card and the host bridge only
}

// A size that is not 1, 2 or 4 gives the full 32 bits of ones, the same answer a present function
// gives.
INSTANTIATE_TEST_SUITE_P(Empty, AbsentDevice,
                         testing::Values(AbsentRow{"Byte", 1, 0xFF}, AbsentRow{"Word", 2, 0xFFFF},
                                         AbsentRow{"Dword", 4, 0xFFFFFFFF},
                                         AbsentRow{"OddSize", 3, 0xFFFFFFFF}),
                         row_name<AbsentRow>);

// A desk machine whose description lists its devices in some order.
struct OrderRow {
  std::string name;
  std::vector<PciSlot> described;
};

class BusOrder : public testing::TestWithParam<OrderRow> {};

// Whatever order the description uses, enumeration has to come out sorted by bus, then device,
// then function, because software walks the devices by index.
TEST_P(BusOrder, EnumeratesByBusDeviceFunction)
{
  MachineDesc machine;
  for (PciSlot slot : GetParam().described) {
    // Packs the slot into the device ID, with 3 bits for the function and 5 for the device, so a
    // record mixed up with another slot is noticed. 02:0b.0 becomes 0x0258.
    uint16_t id = static_cast<uint16_t>(slot.bus << 8 | slot.device << 3 | slot.function);
    machine.devices.push_back(plain_device(slot, 0x1234, id, 0xFF0000, "order.toml"));
  }
  auto bus = make_bus(machine);
  std::vector<std::string> seen;
  pci_info info{};
  // Ends when get_nth_info() returns false, so a list that is too short or too long shows up in
  // the comparison of the slots seen.
  for (int32_t i = 0; bus->get_nth_info(i, info); ++i) {
    seen.push_back(format_slot({info.bus, info.device, info.function}));
    EXPECT_EQ(info.device_id, info.bus << 8 | info.device << 3 | info.function) << seen.back();
  }
  // Five entries and no more: a device is described at 00:00.0, so no host bridge is added to the
  // list.
  EXPECT_EQ(seen, (std::vector<std::string>{"00:00.0", "00:07.0", "00:07.1", "01:00.0", "02:0b.0"}));
  EXPECT_FALSE(bus->get_nth_info(-1, info));
  // The multi-function flag goes on function 0 of a device that has further functions. Function 1
  // itself and the lone 00:00.0 do not carry it.
  EXPECT_EQ(bus->find({0, 7, 0})->config_read(kPciHeaderType, 1), kPciHeaderMultiFunction);
  EXPECT_EQ(bus->find({0, 7, 1})->config_read(kPciHeaderType, 1), 0u);
  EXPECT_EQ(bus->find({0, 0, 0})->config_read(kPciHeaderType, 1), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Desk, BusOrder,
    testing::Values(OrderRow{"Ascending", {{0, 0, 0}, {0, 7, 0}, {0, 7, 1}, {1, 0, 0}, {2, 11, 0}}},
                    OrderRow{"Descending", {{2, 11, 0}, {1, 0, 0}, {0, 7, 1}, {0, 7, 0}, {0, 0, 0}}},
                    OrderRow{"Shuffled", {{0, 7, 1}, {2, 11, 0}, {0, 0, 0}, {1, 0, 0}, {0, 7, 0}}}),
    row_name<OrderRow>);

// Software expects something at 00:00.0, so build() supplies a bridge when the description leaves
// that slot free.
TEST(HostBridge, IsAddedWhenNothingIsDescribedAtTheFirstSlot)
{
  MachineDesc machine;
  machine.devices.push_back(geforce2_mx());
  auto bus = make_bus(machine);
  ASSERT_EQ(bus->count(), 2u);
  // A dword read at the vendor ID holds the device ID in its upper half: device 0x7190, vendor
  // 0x8086.
  EXPECT_EQ(bus->read_config(0, 0, 0, kPciVendorId, 4), 0x71908086u);
  // The revision is the low byte of this dword; shifting by 8 leaves the 24-bit class code, here a
  // host bridge.
  EXPECT_EQ(bus->read_config(0, 0, 0, kPciRevision, 4) >> 8, 0x060000u);
  EXPECT_EQ(bus->nth(1), bus->find(kCardSlot));
}

// The slot decides, not the kind of bridge: with anything described there nothing is added, so the
// count is 1 and the described IDs answer.
TEST(HostBridge, DescribedOneIsKept)
{
  MachineDesc machine;
  machine.devices.push_back(plain_device({0, 0, 0}, 0x1106, 0x3189, 0x060000, "via.toml:1"));
  auto bus = make_bus(machine);
  ASSERT_EQ(bus->count(), 1u);
  EXPECT_EQ(bus->read_config(0, 0, 0, kPciVendorId, 4), 0x31891106u);
}

// --- Descriptions that cannot be modelled ----------------------------------

struct BadDescRow {
  std::string name;
  // Breaks one rule in an otherwise valid card, so that the message can be traced to that rule.
  std::function<void(PciDeviceDesc&)> change;
  std::string message;  // the error after the origin "desk.toml:4: "
};

class BadDescription : public testing::TestWithParam<BadDescRow> {};

TEST_P(BadDescription, IsReportedWithItsOrigin)
{
  MachineDesc machine;
  machine.devices.push_back(geforce2_mx());
  GetParam().change(machine.devices.back());
  auto bus = PciBus::build(machine);
  // Fatal, because error() is meaningful only when the build failed.
  ASSERT_FALSE(bus);
  EXPECT_EQ(bus.error().message(), "desk.toml:4: " + GetParam().message);
}

// The numbers in the messages follow from the rows. 0x3000 is 12288 bytes, printed as 12K.
// 0xD0800000 lies 8 MiB past a multiple of 128 MiB, and 0xE1008000 lies 32 KiB past a multiple of
// 64 KiB. The wording is compared exactly, so a change to a message in the model needs the same
// change here.
INSTANTIATE_TEST_SUITE_P(
    GeForce2, BadDescription,
    testing::Values(
        BadDescRow{"BarSizeNotPowerOfTwo", [](PciDeviceDesc& d) { d.bars[0].size = 0x3000; },
                   "01:00.0: BAR0 size 12K is not a power of two"},
        BadDescRow{"MemoryBarTooSmall",
                   [](PciDeviceDesc& d) {
                     // 8 is a power of two and the address is a multiple of it, so the range check
                     // is the one that has to object.
                     d.bars[0] = {0xE0000000, 8};
                   },
                   "01:00.0: BAR0 size 8 is out of range for a memory BAR (16..2G)"},
        BadDescRow{"IoBarTooSmall", [](PciDeviceDesc& d) { d.bars[2].size = 2; },
                   "01:00.0: BAR2 size 2 is out of range for an I/O BAR (4..256)"},
        BadDescRow{"BarMisaligned", [](PciDeviceDesc& d) { d.bars[1].address = 0xD0800000; },
                   "01:00.0: BAR1 address 0xd0800000 is not aligned to its size (128M)"},
        BadDescRow{"BarAddressWithoutSize", [](PciDeviceDesc& d) { d.bars[4].address = 0xF000; },
                   "01:00.0: BAR4 has address 0xf000 but no size"},
        BadDescRow{"PrefetchableIo", [](PciDeviceDesc& d) { d.bars[2].prefetchable = true; },
                   "01:00.0: BAR2 is I/O space, which is never prefetchable"},
        BadDescRow{"RomTooSmall", [](PciDeviceDesc& d) { d.rom.size = 1024; },
                   "01:00.0: expansion ROM size 1K is out of range (2K..16M)"},
        BadDescRow{"RomMisaligned", [](PciDeviceDesc& d) { d.rom.address = 0xE1008000; },
                   "01:00.0: expansion ROM address 0xe1008000 is not aligned to its size (64K)"},
        BadDescRow{"ImageFileWithoutRom",
                   [](PciDeviceDesc& d) {
                     // Address and size are both zero, leaving an image file with no ROM to put it
                     // in.
                     d.rom = {0, 0, "bios.rom"};
                   },
                   "01:00.0: ROM image file 'bios.rom' given for a device without ROM"},
        BadDescRow{"MissingImageFile", [](PciDeviceDesc& d) { d.rom.image_file = "/nonexistent/bios.rom"; },
                   "01:00.0: ROM image /nonexistent/bios.rom: cannot read file: No such file or "
                   "directory"},
        BadDescRow{"WordInHeader", [](PciDeviceDesc& d) { d.config_words[0x10] = 1; },
                   "01:00.0: config offset 0x10 is not a dword past the standard header (0x40..0xfc, a "
                   "multiple of 4)"},
        BadDescRow{"WordOffDwordBoundary", [](PciDeviceDesc& d) { d.config_words[0x42] = 1; },
                   "01:00.0: config offset 0x42 is not a dword past the standard header (0x40..0xfc, a "
                   "multiple of 4)"},
        BadDescRow{"InterruptPinBeyondD", [](PciDeviceDesc& d) { d.interrupt_pin = 5; },
                   "01:00.0: interrupt pin 5 is not INTA#..INTD#"},
        BadDescRow{"FunctionBeyondSeven", [](PciDeviceDesc& d) { d.slot.function = 8; },
                   "01:00.8: no such slot on a PCI bus"}),
    row_name<BadDescRow>);

// The model reads a ROM image file whole, and no more than a ROM register
// decodes: a larger file is refused, naming it, before it is read.
TEST(BadDescription, RomImageFileLargerThanAnyRomIsRefused)
{
  const std::string path = testing::TempDir() + "pci_bus_test_oversized.rom";
  // The temporary stream writes one byte and closes at the end of the statement. The file has to
  // exist before resize_file() can extend it.
  std::ofstream(path, std::ios::binary).put('\x55');
  // One byte over the limit, 16777217 in all, to test the boundary itself.
  std::filesystem::resize_file(path, (16u << 20) + 1);
  MachineDesc machine;
  machine.devices.push_back(geforce2_mx());
  machine.devices.back().rom.image_file = path;
  auto bus = PciBus::build(machine);
  // Removed before the checks, so a failing assertion does not leave the large file behind.
  std::filesystem::remove(path);
  ASSERT_FALSE(bus);
  EXPECT_EQ(bus.error().message(),
            "desk.toml:4: 01:00.0: ROM image " + path + ": is larger than 16 MiB; not read");
}

// An unrelated device comes first, so the message must name the device that really holds the slot
// and not just the first in the list. The later description is the one at fault and supplies the
// prefix.
TEST(BadDescription, DuplicateSlotNamesBothOrigins)
{
  MachineDesc machine;
  machine.devices.push_back(plain_device({0, 7, 0}, 0x8086, 0x7110, 0x060100, "desk.toml:9"));
  machine.devices.push_back(geforce2_mx());
  machine.devices.push_back(plain_device(kCardSlot, 0x10DE, 0x0322, 0x030000, "desk.toml:20"));
  auto bus = PciBus::build(machine);
  ASSERT_FALSE(bus);
  EXPECT_EQ(bus.error().message(),
            "desk.toml:20: slot 01:00.0 is already taken by the device at desk.toml:4");
}

// --- The platform's record ---------------------------------------------------

TEST(PciInfo, ReflectsTheCurrentConfigurationSpace)
{
  auto card = make_function(geforce2_mx());
  // These writes move the card away from its described state, so a record filled from the
  // description instead of the live registers would fail below.
  card->config_write(kPciInterruptLine, 1, 5);
  card->config_write(kPciLatencyTimer, 1, 0x20);
  card->config_write(kPciCacheLineSize, 1, 0x08);
  card->config_write(kPciRomBase, 4, 0xE1000001);
  card->config_write(kPciBar0, 4, 0xE2000000);
  pci_info info{};
  // Fills the record with a pattern so that a field fill_pci_info() forgets, padding and reserved
  // bytes included, reads 0xAB and not a lucky zero.
  std::fill_n(reinterpret_cast<uint8_t*>(&info), sizeof info, 0xAB);
  card->fill_pci_info(info);

  EXPECT_EQ(info.vendor_id, 0x10DE);
  EXPECT_EQ(info.device_id, 0x0110);
  EXPECT_EQ(info.bus, 1);
  EXPECT_EQ(info.device, 0);
  EXPECT_EQ(info.function, 0);
  EXPECT_EQ(info.revision, 0xA1);
  // The class code 0x030000 is split into three bytes: interface 0x00, subclass 0x00 and base
  // class 0x03.
  EXPECT_EQ(info.class_api, 0x00);
  EXPECT_EQ(info.class_sub, 0x00);
  EXPECT_EQ(info.class_base, 0x03);
  EXPECT_EQ(info.line_size, 0x08);
  EXPECT_EQ(info.latency, 0x20);
  EXPECT_EQ(info.header_type, 0);
  EXPECT_EQ(info.bist, 0);
  EXPECT_EQ(info.reserved, 0);
  EXPECT_EQ(info.cardbus_cis, 0u);
  EXPECT_EQ(info.subsystem_vendor_id, 0x1043);
  EXPECT_EQ(info.subsystem_id, 0x4012);
  // The register was written as 0xE1000001; the record gives the address without the enable bit.
  EXPECT_EQ(info.rom_base_pci, 0xE1000000u);
  EXPECT_EQ(info.rom_base, 0xE1000000u);
  EXPECT_EQ(info.rom_size, 64u << 10);
  // Addresses without type bits: BAR0 as just moved, BAR2 as 0xD000 although its register reads
  // 0xD001. The type is reported through the flags instead.
  const std::array<uint32_t, 6> addresses{0xE2000000, 0xD8000000, 0xD000, 0, 0, 0};
  const std::array<uint32_t, 6> sizes{16u << 20, 128u << 20, 128, 0, 0, 0};
  const std::array<uint8_t, 6> flags{0, PCI_ADDRESS_PREFETCHABLE, PCI_ADDRESS_SPACE, 0, 0, 0};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(testing::Message() << "BAR " << i);
    EXPECT_EQ(info.base_registers_pci[i], addresses[i]);
    // The address as the CPU sees it equals the bus address, as the simulated bus maps one to the
    // other without an offset.
    EXPECT_EQ(info.base_registers[i], addresses[i]);
    EXPECT_EQ(info.base_register_sizes[i], sizes[i]);
    EXPECT_EQ(info.base_register_flags[i], flags[i]);
  }
  EXPECT_EQ(info.interrupt_line, 5);
  EXPECT_EQ(info.interrupt_pin, 1);
  EXPECT_EQ(info.min_grant, 0);
  EXPECT_EQ(info.max_latency, 0);
  EXPECT_EQ(info.pad[0], 0);
  EXPECT_EQ(info.pad[1], 0);
}

TEST(PciInfo, DeviceWithoutRomReportsNone)
{
  PciDeviceDesc desc = geforce2_mx();
  desc.rom = {};
  pci_info info{};
  make_function(desc)->fill_pci_info(info);
  EXPECT_EQ(info.rom_base_pci, 0u);
  EXPECT_EQ(info.rom_base, 0u);
  EXPECT_EQ(info.rom_size, 0u);
}

// --- Expansion ROM contents --------------------------------------------------

uint16_t le16(const std::vector<uint8_t>& bytes, size_t offset)
{
  return static_cast<uint16_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}

struct GeneratedRomRow {
  std::string name;
  uint32_t rom_size;
  // What the image header claims as its length, which can be less than the ROM's size.
  uint32_t image_length;
};

class GeneratedRom : public testing::TestWithParam<GeneratedRomRow> {};

// Walks the image as a BIOS would: signature, length, pointer to the PCI data structure, the
// identity in it, and last the checksum.
TEST_P(GeneratedRom, IsAValidX86Image)
{
  PciDeviceDesc desc = geforce2_mx();
  desc.rom = {0, GetParam().rom_size, ""};
  auto card = make_function(desc);
  const std::vector<uint8_t>& rom = card->rom_image();
  uint32_t length = GetParam().image_length;
  ASSERT_EQ(rom.size(), GetParam().rom_size);
  EXPECT_EQ(rom[0], 0x55);
  EXPECT_EQ(rom[1], 0xAA);
  // Byte 2 counts blocks of 512 bytes, so 64 KiB is stored as 128. One byte reaches at most 255
  // blocks, which is 512 bytes short of 128 KiB, so an image cannot fill a ROM of that size.
  EXPECT_EQ(rom[2] * 512u, length);

  size_t pcir = le16(rom, 0x18);
  // Guards the direct indexing below, which reaches up to 0x15 past the start of the structure.
  ASSERT_LT(pcir + 0x18, rom.size());
  EXPECT_EQ(std::string(rom.begin() + pcir, rom.begin() + pcir + 4), "PCIR");
  EXPECT_EQ(le16(rom, pcir + 0x04), 0x10DE);
  EXPECT_EQ(le16(rom, pcir + 0x06), 0x0110);
  // The structure's own length, 24 bytes.
  EXPECT_EQ(le16(rom, pcir + 0x0A), 0x18);
  EXPECT_EQ(rom[pcir + 0x0C], 0);  // structure revision
  // The class code lies low byte first, so the 0x03 of the base class comes last, at 0x0F.
  EXPECT_EQ(rom[pcir + 0x0D], 0x00);
  EXPECT_EQ(rom[pcir + 0x0E], 0x00);
  EXPECT_EQ(rom[pcir + 0x0F], 0x03);
  // The length appears a second time here, as a 16-bit count of 512-byte blocks, and must agree
  // with byte 2 of the header.
  EXPECT_EQ(le16(rom, pcir + 0x10) * 512u, length);
  EXPECT_EQ(le16(rom, pcir + 0x12), 0xA1);
  EXPECT_EQ(rom[pcir + 0x14], 0);     // x86 code
  EXPECT_EQ(rom[pcir + 0x15], 0x80);  // last image

  std::string text(rom.begin(), rom.begin() + length);
  EXPECT_NE(text.find("ZELK SIMULATED VIDEO BIOS 10DE:0110"), std::string::npos);
  // The bytes of an x86 expansion ROM must add up to zero modulo 256 or a BIOS ignores it. The sum
  // covers the claimed length alone; the largest possible total, 65536 * 255, fits an unsigned.
  EXPECT_EQ(std::accumulate(rom.begin(), rom.begin() + length, 0u) % 256, 0u);
  // Past the image the ROM reads as erased flash. In the 128 KiB row this covers 65536 bytes; in
  // the others the range is empty and the check holds trivially.
  EXPECT_TRUE(std::all_of(rom.begin() + length, rom.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(rom, PciFunction::generate_rom_image(desc));  // the same every time
}

INSTANTIATE_TEST_SUITE_P(Sizes, GeneratedRom,
                         testing::Values(GeneratedRomRow{"Smallest2K", 2u << 10, 2u << 10},
                                         GeneratedRomRow{"Rom32K", 32u << 10, 32u << 10},
                                         GeneratedRomRow{"Rom64K", 64u << 10, 64u << 10},
                                         GeneratedRomRow{"Rom128KHoldsA64KImage", 128u << 10, 64u << 10}),
                         row_name<GeneratedRomRow>);

// A network card gets the general wording where a display class gets the video BIOS text. The IDs
// are printed as four uppercase hex digits.
TEST(GeneratedRom, NamesTheDevice)
{
  PciDeviceDesc desc = plain_device({0, 9, 0}, 0x10EC, 0x8139, 0x020000, "nic.toml:1");
  desc.rom = {0, 2048, ""};
  std::vector<uint8_t> rom = PciFunction::generate_rom_image(desc);
  EXPECT_NE(std::string(rom.begin(), rom.end()).find("ZELK SIMULATED EXPANSION ROM 10EC:8139"),
            std::string::npos);
}

struct RomFileRow {
  std::string name;
  size_t file_length;
};

class RomImageFile : public testing::TestWithParam<RomFileRow> {};

// A file shorter than the ROM is padded and a longer one is cut; neither is an error.
TEST_P(RomImageFile, IsFittedToTheRomSize)
{
  constexpr uint32_t kRomSize = 4096;
  std::vector<uint8_t> contents(GetParam().file_length);
  // As 7 is odd, the pattern goes through all 256 values before it repeats, so shifted or swapped
  // bytes are noticed.
  for (size_t i = 0; i < contents.size(); ++i)
    contents[i] = static_cast<uint8_t>(i * 7 + 1);
  // The row's name is part of the path, so rows run in parallel do not overwrite each other's
  // file.
  std::string path = testing::TempDir() + "pci_bus_test_" + GetParam().name + ".rom";
  {
    // The block closes the stream, which flushes it, before the model opens the same file.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    ASSERT_TRUE(file.good());
  }
  PciDeviceDesc desc = geforce2_mx();
  desc.rom = {0xE1000000, kRomSize, path};
  auto card = make_function(desc);
  // The image is read when the function is created, so the file can go before the contents are
  // compared.
  std::remove(path.c_str());

  std::vector<uint8_t> expected = contents;
  // resize() states both rules at once: 100 bytes gain 3996 of 0xFF, and 10000 bytes are cut to
  // the first 4096.
  expected.resize(kRomSize, 0xFF);
  EXPECT_EQ(card->rom_image(), expected);
}

INSTANTIATE_TEST_SUITE_P(Lengths, RomImageFile,
                         testing::Values(RomFileRow{"Empty", 0}, RomFileRow{"Short", 100},
                                         RomFileRow{"Exact", 4096}, RomFileRow{"Long", 10000}),
                         row_name<RomFileRow>);

// --- The nForce memory controller --------------------------------------------

struct IgpRow {
  std::string name;
  uint16_t vendor_id;
  uint16_t device_id;
  uint16_t memory_controller;  // 0: none added
};

class IgpMemoryController : public testing::TestWithParam<IgpRow> {};

// An integrated GPU uses system memory, and software finds out how much from the memory controller
// at 00:00.1. The model adds that function when it sees such a GPU on the bus.
TEST_P(IgpMemoryController, IsAddedForNforceGpusOnly)
{
  const IgpRow& row = GetParam();
  MachineDesc machine;
  machine.devices.push_back(plain_device(kCardSlot, row.vendor_id, row.device_id, 0x030000, "igp.toml:2"));
  auto bus = make_bus(machine);
  PciFunction* controller = bus->find({0, 0, 1});
  // With no controller the host bridge stays a single-function device, and the bus holds it and
  // the card.
  if (row.memory_controller == 0) {
    EXPECT_EQ(controller, nullptr);
    EXPECT_EQ(bus->count(), 2u);
    EXPECT_EQ(bus->read_config(0, 0, 0, kPciHeaderType, 1), 0u);
    return;
  }
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(bus->count(), 3u);
  EXPECT_EQ(bus->read_config(0, 0, 1, kPciVendorId, 4), uint32_t{row.memory_controller} << 16 | 0x10DE);
  EXPECT_EQ(bus->read_config(0, 0, 1, kPciRevision, 4) >> 8, 0x050000u);
  // The field holds the number of megabytes less one: 31 shifted to bit 6 here is 0x7C0, and to
  // bit 4 in the other register is 0x1F0.
  EXPECT_EQ(bus->read_config(0, 0, 1, 0x7C, 4), 31u << 6);  // 32 MiB, nForce encoding
  EXPECT_EQ(bus->read_config(0, 0, 1, 0x84, 4), 31u << 4);  // 32 MiB, nForce2 encoding
  // Adding 00:00.1 turns the host bridge into function 0 of a device with several functions.
  // Without the flag, software that scans the bus would not look for function 1.
  EXPECT_EQ(bus->read_config(0, 0, 0, kPciHeaderType, 1), kPciHeaderMultiFunction);
}

// Vendor and device ID are matched together: the last row has the device ID of the first under
// another vendor and gets nothing.
INSTANTIATE_TEST_SUITE_P(Gpus, IgpMemoryController,
                         testing::Values(IgpRow{"Nforce", 0x10DE, 0x01A0, 0x01A4},
                                         IgpRow{"Nforce2", 0x10DE, 0x01F0, 0x01E0},
                                         IgpRow{"GeForce2Mx", 0x10DE, 0x0110, 0},
                                         IgpRow{"SameIdOtherVendor", 0x1002, 0x01A0, 0}),
                         row_name<IgpRow>);

TEST(IgpMemoryController, DescribedOneIsKept)
{
  MachineDesc machine;
  machine.devices.push_back(plain_device(kCardSlot, 0x10DE, 0x01A0, 0x030000, "igp.toml:2"));
  PciDeviceDesc controller = plain_device({0, 0, 1}, 0x10DE, 0x01A4, 0x050000, "igp.toml:9");
  // 15 shifted to bit 6, different from the 0x7C0 an added controller would carry, so the test can
  // tell which of the two answers.
  controller.config_words[0x7C] = 0x000003C0;
  machine.devices.push_back(controller);
  auto bus = make_bus(machine);
  EXPECT_EQ(bus->count(), 3u);
  EXPECT_EQ(bus->read_config(0, 0, 1, 0x7C, 4), 0x3C0u);
  // Not described, so it reads zero. The described controller is taken as it is, without the
  // defaults of the added one mixed in.
  EXPECT_EQ(bus->read_config(0, 0, 1, 0x84, 4), 0u);
}

// --- Observing configuration cycles ------------------------------------------

TEST(Observer, SeesEveryCycleWithItsValueInOrder)
{
  MachineDesc machine;
  machine.devices.push_back(geforce2_mx());
  auto bus = make_bus(machine);
  std::vector<PciBus::ConfigAccess> seen;
  // Installed after the bus is built, so the record holds just the seven cycles issued below.
  bus->set_observer([&](const PciBus::ConfigAccess& access) { seen.push_back(access); });

  bus->read_config(1, 0, 0, kPciVendorId, 4);
  bus->write_config(1, 0, 0, kPciBar0, 4, 0xFFFFFFFF);
  bus->read_config(1, 0, 0, kPciBar0, 4);
  bus->write_config(1, 0, 0, kPciBar0, 4, 0xE0000000);
  bus->read_config(1, 0, 0, kPciInterruptLine, 1);
  // Nothing exists at 03:01.0, yet cycles to it are reported too, which lets a trace show software
  // probing empty slots.
  bus->read_config(3, 1, 0, kPciVendorId, 2);
  bus->write_config(3, 1, 0, kPciCommand, 2, 0x0007);

  using A = PciBus::ConfigAccess;
  // A read is recorded with the value returned and a write with the value sent. The BAR0 probe
  // therefore appears as 0xFFFFFFFF going out and 0xFF000000 coming back.
  EXPECT_EQ(seen, (std::vector<A>{
                      A{kCardSlot, kPciVendorId, 4, 0x011010DE, false},
                      A{kCardSlot, kPciBar0, 4, 0xFFFFFFFF, true},
                      A{kCardSlot, kPciBar0, 4, 0xFF000000, false},
                      A{kCardSlot, kPciBar0, 4, 0xE0000000, true},
                      A{kCardSlot, kPciInterruptLine, 1, 11, false},
                      A{{3, 1, 0}, kPciVendorId, 2, 0xFFFF, false},
                      A{{3, 1, 0}, kPciCommand, 2, 0x0007, true},
                  }));
}

// --- A model's own function --------------------------------------------------

// An AGP bridge whose capability list starts at 0x44 and whose register at
// 0x40 counts the reads of it, as a model with live registers would.
class CountingAgpBridge : public PciFunction {
 public:
  explicit CountingAgpBridge(const PciDeviceDesc& desc) : PciFunction(desc, {})
  {
    // Also turns on the capabilities bit in the status register, which software checks before it
    // follows the pointer; the test below reads both.
    set_capabilities_pointer(0x44);
  }
  uint32_t config_read(uint8_t offset, uint8_t size) override
  {
    // Masking off the low two bits makes a read of any lane of the dword count. The register is
    // updated before the base class reads it, so the value returned already includes the current
    // read.
    if ((offset & 0xFC) == 0x40)
      set_raw_dword(0x40, ++reads_);
    return PciFunction::config_read(offset, size);
  }

 private:
  uint32_t reads_ = 0;
};

TEST(AddedFunction, TakesItsPlaceInBusOrderAndAnswersThroughTheBus)
{
  MachineDesc machine;
  machine.devices.push_back(geforce2_mx());
  auto bus = make_bus(machine);
  PciDeviceDesc desc = plain_device({0, 1, 0}, 0x8086, 0x7191, 0x060400, "");
  // Ownership passes to the bus, and the test reaches the function through the bus from here on.
  ASSERT_TRUE(bus->add(std::make_unique<CountingAgpBridge>(desc)));

  std::vector<std::string> order;
  for (size_t i = 0; i < bus->count(); ++i)
    order.push_back(format_slot(bus->nth(i)->slot()));
  // The bridge was added last but sorts between the other two, so indices taken before an add()
  // may name a different function afterwards.
  EXPECT_EQ(order, (std::vector<std::string>{"00:00.0", "00:01.0", "01:00.0"}));
  EXPECT_EQ(bus->nth(3), nullptr);
  EXPECT_EQ(bus->read_config(0, 1, 0, kPciStatus, 2) & kPciStatusCapabilitiesList,
            kPciStatusCapabilitiesList);
  EXPECT_EQ(bus->read_config(0, 1, 0, kPciCapabilitiesPointer, 1), 0x44u);
  // The result is dropped; this read brings the counter to 1, so that the next one must return 2.
  // Both go through the bus, which shows that it calls the override and not the base class.
  bus->read_config(0, 1, 0, 0x40, 4);
  EXPECT_EQ(bus->read_config(0, 1, 0, 0x40, 4), 2u);
}

TEST(AddedFunction, TakenSlotIsRefused)
{
  MachineDesc machine;
  machine.devices.push_back(geforce2_mx());
  auto bus = make_bus(machine);
  PciDeviceDesc other = plain_device(kCardSlot, 0x10DE, 0x0322, 0x030000, "");
  // The refusal leaves the bus as it was: the count is the same and the first card still answers
  // with 0x0110, not 0x0322.
  EXPECT_FALSE(bus->add(make_function(other)));
  EXPECT_EQ(bus->count(), 2u);
  EXPECT_EQ(bus->read_config(1, 0, 0, kPciDeviceId, 2), 0x0110u);
}

TEST(AddedFunction, SecondFunctionMakesFunctionZeroMultiFunction)
{
  MachineDesc machine;
  machine.devices.push_back(geforce2_mx());
  auto bus = make_bus(machine);
  // Read before and after the add, to show that the flag follows later changes and is not fixed
  // when the bus is built.
  EXPECT_EQ(bus->read_config(1, 0, 0, kPciHeaderType, 1), 0u);
  ASSERT_TRUE(bus->add(make_function(plain_device({1, 0, 1}, 0x10DE, 0x0111, 0x040300, ""))));
  EXPECT_EQ(bus->read_config(1, 0, 0, kPciHeaderType, 1), kPciHeaderMultiFunction);
  EXPECT_EQ(bus->read_config(1, 0, 1, kPciHeaderType, 1), 0u);
}

}  // namespace
}  // namespace sim
