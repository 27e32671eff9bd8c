// The I/O port space and the AGP module as the driver reaches them: through
// the tables of the bus modules. A display card answers the legacy VGA ports
// only while its command register's I/O space bit is set; a port nobody
// decodes floats high; two cards decoding at once is reported the moment it
// happens. The AGP module knows the display card behind the AGP port.

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "sim/kernel/bus_modules.h"
#include "sim/pci/pci_bus.h"
#include "sim_fixture.h"

namespace zelk_test {
namespace {

// Two cards on one legacy VGA route: the boot card behind the bridge to
// bus 1, the other on bus 0.
constexpr sim::PciSlot kAgpCard{1, 0, 0};
constexpr sim::PciSlot kPciCard{0, 0x0B, 0};
// Used by AtBoot, whose second card sits on bus 2 and so comes after the bus 1 card in bus order.
constexpr sim::PciSlot kBus2Card{2, 0x0B, 0};

// Boots both cards and then clears I/O decoding on each, so a test starts with no card on the
// legacy ports and turns on exactly the one it needs through set_command.
class IoPorts : public SimTest {
 protected:
  void SetUp() override
  {
    SimTest::SetUp();
    sim::PciDeviceDesc agp_card = card(0x10DE, 0x0110, 1, 0);
    // The other card is on bus 0 and would come first in bus order, so the boot card has to be
    // named.
    agp_card.boot_vga = true;
    boot(machine({agp_card, card(0x10DE, 0x0322, 0, 0x0B)}));
    // As an open card leaves it: memory decoding and bus mastering, no I/O.
    set_command(kAgpCard, 0x0006);
    set_command(kPciCard, 0x0006);
  }

  sim::BusModules& modules() { return kernel().bus_modules(); }
  isa_module_info& isa() { return modules().isa; }
  pci_module_info& pci() { return modules().pci; }

  // Writes the 16-bit command register at configuration offset 4 through the driver's own PCI
  // table. Bit 0 is I/O space, bit 1 memory space, bit 2 bus mastering: 0x0006 leaves the ports
  // off, 0x0007 turns them on.
  void set_command(sim::PciSlot slot, uint16_t command)
  {
    pci().write_pci_config(slot.bus, slot.device, slot.function, 0x04, 2, command);
  }
};

struct BootCase {
  const char* name;
  bool second_is_boot_card;
  std::vector<sim::PciSlot> decoding;
};

// Built on SimTest rather than IoPorts, because IoPorts rewrites the command registers in SetUp
// and would hide the state that booting leaves.
class AtBoot : public SimTest, public ::testing::WithParamInterface<BootCase> {};

TEST_P(AtBoot, OnlyTheBootCardDecodesTheLegacyPorts)
{
  sim::PciDeviceDesc second = card(0x10DE, 0x0322, 2, 0x0B);
  second.boot_vga = GetParam().second_is_boot_card;
  boot(machine({card(0x10DE, 0x0110, 1, 0), second}));
  EXPECT_EQ(kernel().bus_modules().io().vga_decoders(), GetParam().decoding);
}

// With no card named, bus 1 wins over bus 2. Naming the later card overrides that order, and the
// first one then does not decode.
INSTANTIATE_TEST_SUITE_P(Machines, AtBoot,
                         ::testing::Values(BootCase{"FirstInBusOrder", false, {kAgpCard}},
                                           BootCase{"NamedBootCard", true, {kBus2Card}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IoPorts, ReadsNobodyDecodesAnswerAllOnes)
{
  // Both cards have I/O off here. The ones fill the width of the access: 0xFF, 0xFFFF or
  // 0xFFFFFFFF, and both module tables must agree on it.
  std::vector<uint32_t> seen = {isa().read_io_8(0x3CC), isa().read_io_16(0x3D4), isa().read_io_8(0x3B0),
                                isa().read_io_8(0x80),  pci().read_io_32(0x3D4), pci().read_io_8(0x3DF)};
  EXPECT_EQ(seen, (std::vector<uint32_t>{0xFF, 0xFFFF, 0xFF, 0xFF, 0xFFFFFFFF, 0xFF}));
}

TEST_F(IoPorts, ACardAnswersOnlyWhileItsIoSpaceBitIsSet)
{
  set_command(kAgpCard, 0x0007);
  isa().write_io_8(0x3C2, 0x23);
  uint8_t while_on = isa().read_io_8(0x3CC);
  set_command(kAgpCard, 0x0006);
  isa().write_io_8(0x3C2, 0x99);  // goes nowhere
  uint8_t while_off = isa().read_io_8(0x3CC);
  // The third read tells a dropped write from a hidden one: 0x23 shows that the register outlived
  // the time with I/O off and that 0x99 never reached it.
  set_command(kAgpCard, 0x0007);
  uint8_t again = isa().read_io_8(0x3CC);

  EXPECT_EQ((std::array<uint8_t, 3>{while_on, while_off, again}), (std::array<uint8_t, 3>{0x23, 0xFF, 0x23}));
}

// One access sequence on a decoding card and what it reads back.
struct PortCase {
  const char* name;
  // Takes the module table as an argument because the cases are built before any kernel is booted.
  std::function<uint32_t(isa_module_info&)> run;
  uint32_t read;
};

// SetUp boots a new machine for each case, so MiscOutputAtBoot sees the boot value whatever the
// other cases wrote.
class VgaRegisters : public IoPorts, public ::testing::WithParamInterface<PortCase> {};

TEST_P(VgaRegisters, RoundTrip)
{
  // Only this card is turned on; the bus 0 card stays at 0x0006, so the two never answer together.
  set_command(kAgpCard, 0x0007);
  EXPECT_EQ(GetParam().run(isa()), GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, VgaRegisters,
    ::testing::Values(PortCase{"MiscOutputWrittenAt3C2ReadsAt3CC",
                               [](isa_module_info& isa) {
                                 isa.write_io_8(0x3C2, 0x63);
                                 return uint32_t{isa.read_io_8(0x3CC)};
                               },
                               0x63},
                      PortCase{"MiscOutputAtBoot",
                               [](isa_module_info& isa) { return uint32_t{isa.read_io_8(0x3CC)}; }, 0x67},
                      PortCase{"CrtcIndexReadsBack",
                               [](isa_module_info& isa) {
                                 isa.write_io_8(0x3D4, 0x1F);
                                 return uint32_t{isa.read_io_8(0x3D4)};
                               },
                               0x1F},
                      PortCase{"CrtcDataByIndex",
                               [](isa_module_info& isa) {
                                 isa.write_io_8(0x3D4, 0x11);
                                 isa.write_io_8(0x3D5, 0xAB);
                                 // A second index gets its own value, so that reading 0x11 again
                                 // gives 0xAB only if data is stored per index; a single data
                                 // latch would answer 0xCD.
                                 isa.write_io_8(0x3D4, 0x12);
                                 isa.write_io_8(0x3D5, 0xCD);
                                 isa.write_io_8(0x3D4, 0x11);
                                 return uint32_t{isa.read_io_8(0x3D5)};
                               },
                               0xAB},
                      PortCase{"SixteenBitWriteSetsIndexThenData",
                               [](isa_module_info& isa) {
                                 // The low byte goes to the addressed port and the high byte to
                                 // the next one: 0x38 becomes the index at 0x3D4, 0x5A the data at
                                 // 0x3D5.
                                 isa.write_io_16(0x3D4, 0x5A38);
                                 isa.write_io_8(0x3D4, 0x38);
                                 return uint32_t{isa.read_io_8(0x3D5)};
                               },
                               0x5A},
                      PortCase{"SixteenBitReadIsIndexAndData",
                               [](isa_module_info& isa) {
                                 isa.write_io_16(0x3D4, 0x7744);
                                 return uint32_t{isa.read_io_16(0x3D4)};
                               },
                               0x7744},
                      PortCase{"MonoAddressesWhenMiscBit0IsClear",
                               [](isa_module_info& isa) {
                                 // 0x66 has bit 0 clear, which moves the CRTC pair from 0x3D4 to
                                 // 0x3B4.
                                 isa.write_io_8(0x3C2, 0x66);
                                 isa.write_io_8(0x3B4, 0x13);
                                 isa.write_io_8(0x3B5, 0x42);
                                 // Packs both reads into one value: the colour address floats at
                                 // 0xFF in the high byte, the mono address returns 0x42 in the low
                                 // one, giving 0xFF42.
                                 return uint32_t{isa.read_io_8(0x3D5)} << 8 | isa.read_io_8(0x3B5);
                               },
                               0xFF42},
                      PortCase{"UnmodelledPortInTheRangeReadsFF",
                               [](isa_module_info& isa) {
                                 isa.write_io_8(0x3C0, 0x12);
                                 return uint32_t{isa.read_io_8(0x3C0)};
                               },
                               0xFF}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IoPorts, EachCardKeepsItsOwnRegisters)
{
  set_command(kAgpCard, 0x0007);
  isa().write_io_16(0x3D4, 0xA011);
  // The first card goes off before the second comes on; the other order would have both decoding
  // and raise a fault.
  set_command(kAgpCard, 0x0006);
  set_command(kPciCard, 0x0007);
  isa().write_io_16(0x3D4, 0xB011);
  set_command(kPciCard, 0x0006);

  // Neither card decodes any more, so the registers are read from the simulation itself. Both
  // writes used index 0x11 and differ only in the data byte.
  EXPECT_EQ(modules().io().vga_registers(kAgpCard).crtc[0x11], 0xA0);
  EXPECT_EQ(modules().io().vga_registers(kPciCard).crtc[0x11], 0xB0);
}

TEST_F(IoPorts, TwoCardsDecodingIsReportedTheMomentItHappens)
{
  set_command(kAgpCard, 0x0007);
  EXPECT_TRUE(take_faults().empty());
  // The configuration write alone must raise the fault, with no port access yet.
  set_command(kPciCard, 0x0007);
  auto faults = take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].kind, "two cards decode I/O space");
  EXPECT_EQ(faults[0].message, "00:0b.0 and 01:00.0 decode the legacy VGA ports after 00:0b.0 was written");

  // An access while both decode is a fault of its own. The earlier one was drained by take_faults,
  // so exactly one is expected again.
  isa().read_io_8(0x3CC);
  faults = take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].message, "isa.read_io_8(0x3cc) reaches 00:0b.0 and 01:00.0");
}

// Configuration accesses of a size the bus does not know address no byte:
// the read answers all ones and nothing anywhere on the bus changes.
class OddConfigSizes : public IoPorts, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(OddConfigSizes, ReachNothing)
{
  // Zeros are written below, so a write that got through would show in the snapshot, for instance
  // by clearing the 0x0006 in the command register.
  auto before = config_snapshot();
  uint8_t size = GetParam();
  for (uint8_t offset : {0x04, 0x10, 0x30, 0x3C, 0x50})
    pci().write_pci_config(1, 0, 0, offset, size, 0);
  // Offset 0 holds the vendor and device IDs, 0x10DE and 0x0110, so all ones cannot be the card's
  // real contents.
  EXPECT_EQ(pci().read_pci_config(1, 0, 0, 0x00, size), 0xFFFFFFFFu);
  EXPECT_EQ(config_snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OddConfigSizes, ::testing::Values(0, 3, 255),
                         [](const auto& info) { return "Size" + std::to_string(info.param); });

// ---- AGP ---------------------------------------------------------------------

TEST_F(IoPorts, TheAgpModuleReportsTheCardBehindTheAgpPort)
{
  agp_info info;
  // The filler makes a field the module forgets to set stand out, above all those expected to be
  // zero.
  std::memset(&info, 0xEE, sizeof(info));
  ASSERT_EQ(modules().agp.agp_info_at(0, &info), B_OK);
  // Only the low byte of the capability word is compared, the capability ID, which is 2 for AGP.
  EXPECT_EQ((std::vector<uint32_t>{info.vendor_id, info.device_id, info.bus, info.device, info.function,
                                   info.class_base, info.class_sub, info.capability & 0xFF, info.command}),
            (std::vector<uint32_t>{0x10DE, 0x0110, 1, 0, 0, 0x03, 0x00, 0x02, 0}));

  agp_info untouched;
  std::memset(&untouched, 0xEE, sizeof(untouched));
  agp_info refused = untouched;
  // The machine has two display cards but one AGP device, so index 1 is past the end. A refused
  // call must leave the caller's structure as it was, byte for byte.
  EXPECT_EQ(modules().agp.agp_info_at(1, &refused), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(std::memcmp(&refused, &untouched, sizeof(refused)), 0);
}

TEST_F(IoPorts, AMachineWithoutAnAgpCardHasNoAgpDevice)
{
  // Replaces the two-card machine from SetUp with one whose only card is not behind the AGP port.
  boot(machine({card(0x10DE, 0x0322, 2, 0x0B)}));
  agp_info info;
  EXPECT_EQ(kernel().bus_modules().agp.agp_info_at(0, &info), B_ENTRY_NOT_FOUND);
}

struct AgpCommandCase {
  const char* name;
  uint32_t requested;
  uint32_t accepted;
};

class AgpCommands : public IoPorts, public ::testing::WithParamInterface<AgpCommandCase> {};

TEST_P(AgpCommands, TheBridgeKeepsWhatItSupports)
{
  // A local copy, since the call writes the accepted word back through the pointer. The same word
  // must then show up in agp_info.
  uint32_t command = GetParam().requested;
  modules().agp.agp_set_command(&command);
  agp_info info;
  ASSERT_EQ(modules().agp.agp_info_at(0, &info), B_OK);
  EXPECT_EQ((std::array<uint32_t, 2>{command, info.command}),
            (std::array<uint32_t, 2>{GetParam().accepted, GetParam().accepted}));
}

// The low three bits are rates, of which the bridge keeps the fastest it shares: 7 becomes 2. A
// request for 4 alone shares none, so the rate and the enable bit 0x100 both go and 0x304 becomes
// 0x200. The top byte is the queue depth, cut from 0xFF to the bridge's 0x1F but left at 0x07 when
// smaller.
INSTANTIATE_TEST_SUITE_P(Words, AgpCommands,
                         ::testing::Values(AgpCommandCase{"TwoTimesEnabled", 0x1F000302, 0x1F000302},
                                           AgpCommandCase{"FourTimesFallsToTwo", 0x1F000307, 0x1F000302},
                                           AgpCommandCase{"OneTime", 0x07000101, 0x07000101},
                                           AgpCommandCase{"NoCommonRateLeavesItOff", 0x1F000304, 0x1F000200},
                                           AgpCommandCase{"DeeperQueueThanTheBridge", 0xFF000102, 0x1F000102},
                                           AgpCommandCase{"Zero", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk_test
