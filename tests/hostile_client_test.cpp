// What a client cannot make the driver do: reach a port outside the VGA
// ranges, hear another card answer its port request, move or switch off its
// card's decoding with a configuration write, have the handler take a card
// that reads all ones for its own, or take another card's BIOS for its
// card's own.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "control_fixture.h"
#include "sim/pci/display_card.h"
#include "sim/pci/nv_registers.h"
#include "vblank_fixture.h"

namespace zelk_test {
namespace {

using Lines = std::vector<std::string>;

// ---- Ports outside the VGA ranges ---------------------------------------------

struct PortCase {
  const char* name;
  uint16_t port;
  uint8_t width;
  bool allowed;
};

class PortRange : public ControlTest, public ::testing::WithParamInterface<std::tuple<uint32_t, PortCase>> {};

// A refused request takes no lock and touches no configuration register and
// no port; an allowed one makes its access as always.
TEST_P(PortRange, OnlyTheVgaPortsAreReached)
{
  open_one();
  auto [op, c] = GetParam();
  Record record = isa_record(c.port, c.width, 0x0011);
  Record before = record;
  const std::string access =
      std::string(op == CARD_ISA_WRITE ? "isa.write_io_" : "isa.read_io_") + (c.width == 1 ? "8" : "16");
  Lines expected = c.allowed ? Lines{"atomic_add", "pci.read_pci_config", "pci.write_pci_config",
                                     access,       "pci.read_pci_config", "pci.write_pci_config",
                                     "atomic_add"}
                             : Lines{};

  EXPECT_EQ(control(op, record.data()), c.allowed ? B_OK : B_NOT_ALLOWED);
  EXPECT_EQ(hardware_and_lock_calls(), expected);
  if (!c.allowed) {
    EXPECT_EQ(record.bytes, before.bytes);
  }
  EXPECT_EQ(command(), 0x0006);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PortRange,
    ::testing::Combine(
        ::testing::Values(CARD_ISA_READ, CARD_ISA_WRITE),
        ::testing::Values(
            PortCase{"Below3B0", 0x3AF, 1, false}, PortCase{"Below3B0IntoIt", 0x3AF, 2, false},
            PortCase{"First3B0", 0x3B0, 1, true}, PortCase{"First3B0Wide", 0x3B0, 2, true},
            PortCase{"Last3BB", 0x3BB, 1, true}, PortCase{"Last3BBWideReaches3BC", 0x3BB, 2, false},
            PortCase{"Wide3BAEndsAt3BB", 0x3BA, 2, true}, PortCase{"Gap3BC", 0x3BC, 1, false},
            PortCase{"Gap3BF", 0x3BF, 1, false}, PortCase{"Gap3BFWideInto3C0", 0x3BF, 2, false},
            PortCase{"First3C0", 0x3C0, 1, true}, PortCase{"Last3DF", 0x3DF, 1, true},
            PortCase{"Last3DFWideReaches3E0", 0x3DF, 2, false}, PortCase{"Last3DFWidth0", 0x3DF, 0, false},
            PortCase{"Wide3DEWidth255", 0x3DE, 255, true}, PortCase{"Above3E0", 0x3E0, 1, false},
            PortCase{"ConfigAddress", 0xCF8, 2, false}, PortCase{"ConfigData", 0xCFC, 1, false},
            PortCase{"ResetControl", 0xCF9, 1, false}, PortCase{"KeyboardController", 0x64, 1, false},
            PortCase{"MasterPic", 0x20, 1, false}, PortCase{"SlavePic", 0xA1, 1, false},
            PortCase{"Timer", 0x43, 1, false}, PortCase{"RealTimeClock", 0x70, 1, false},
            PortCase{"LastPortWideWraps", 0xFFFF, 2, false})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == CARD_ISA_WRITE ? "Write" : "Read") +
             std::get<1>(info.param).name;
    });

// ---- A served card that no one has opened -------------------------------------

// The three cards share bus 0, and so the one route of the legacy VGA ports.
constexpr sim::PciSlot kBootCard{0, 0x05, 0};
constexpr sim::PciSlot kIdleCard{0, 0x06, 0};
constexpr sim::PciSlot kOpenedCard{0, 0x07, 0};
constexpr sim::PciSlot kEthernet{0, 0x19, 0};

// An Ethernet controller with its own ports, decoding them.
sim::PciDeviceDesc ethernet()
{
  sim::PciDeviceDesc d = other_device(0x8086, 0x100E, kEthernet.bus, kEthernet.device);
  d.bars[0] = {.address = 0xE000, .size = 0x40, .io = true};
  return d;
}

class UnopenedBootCard : public ControlTest {
 protected:
  // CRTC register 0x11 of the card at slot set to value, with only that
  // card decoding I/O space meanwhile.
  void set_crtc11(sim::PciSlot slot, uint8_t value)
  {
    auto& bus = kernel().pci();
    std::vector<uint16_t> commands;
    for (sim::PciSlot s : {kBootCard, kIdleCard, kOpenedCard}) {
      commands.push_back(bus.find(s)->command());
      bus.find(s)->config_write(0x04, 2, s == slot ? 0x0007 : 0x0006);
    }
    kernel().bus_modules().io().write_16(0x3D4, uint16_t(value << 8 | 0x11));
    size_t i = 0;
    for (sim::PciSlot s : {kBootCard, kIdleCard, kOpenedCard})
      bus.find(s)->config_write(0x04, 2, commands[i++]);
  }
};

// The accelerant opened the primary card, not the boot card: the boot card
// still decodes the legacy ports as the firmware left it, and is switched
// off for the access and on again after it. The card no one opened that
// decodes nothing is only looked at; the Ethernet controller, not the
// driver's, is never touched.
TEST_F(UnopenedBootCard, IsSilencedForTheOpenedCardsAccess)
{
  write_settings("primary 10DE_0322_000700\n");
  start_cards({ethernet(), card(0x10DE, 0x0110, 0, 0x05), card(0x10DE, 0x0322, 0, 0x06),
               card(0x10DE, 0x0322, 0, 0x07)});
  fd_ = open_card("graphics/-10DE_0322_000700");
  ASSERT_GE(fd_, 0);
  ASSERT_EQ(kernel().bus_modules().io().vga_decoders(), std::vector<sim::PciSlot>{kBootCard});
  set_crtc11(kBootCard, 0xA0);
  set_crtc11(kOpenedCard, 0xB0);
  kernel().trace().clear();

  Record record = isa_record(0x3D5, 1);
  EXPECT_EQ(control(CARD_ISA_READ, record.data()), B_OK);
  EXPECT_EQ(record.get16(8), 0x00B0);
  EXPECT_EQ(bus_calls(), (Lines{
                             "atomic_add(1)",
                             "pci.read_pci_config(0, 5, 0, 0x4, 2) = 0x3",
                             "pci.write_pci_config(0, 5, 0, 0x4, 2, 0x2)",
                             "pci.read_pci_config(0, 6, 0, 0x4, 2) = 0x2",
                             "pci.read_pci_config(0, 7, 0, 0x4, 2) = 0x6",
                             "pci.write_pci_config(0, 7, 0, 0x4, 2, 0x7)",
                             "isa.read_io_8(0x3d5) = 0xb0",
                             "pci.read_pci_config(0, 7, 0, 0x4, 2) = 0x7",
                             "pci.write_pci_config(0, 7, 0, 0x4, 2, 0x6)",
                             "pci.read_pci_config(0, 5, 0, 0x4, 2) = 0x2",
                             "pci.write_pci_config(0, 5, 0, 0x4, 2, 0x3)",
                             "atomic_add(-1)",
                         }));
  EXPECT_EQ((std::vector<uint16_t>{command(kBootCard), command(kIdleCard), command(kOpenedCard),
                                   command(kEthernet)}),
            (std::vector<uint16_t>{0x0003, 0x0002, 0x0006, 0x0001}));
}

// ---- Configuration writes that would pull the card from under the driver -------

struct ConfigWriteCase {
  const char* name;
  uint8_t offset;
  uint8_t size;
  uint32_t value;
  bool allowed;
  bool reads_command;  // the write reaches the command register, read first to compare
};

class ConfigWriteGuard : public ControlTest, public ::testing::WithParamInterface<ConfigWriteCase> {};

// The card is open and its command register holds 0x0006: memory decoding
// and bus mastering on, I/O decoding off.
TEST_P(ConfigWriteGuard, RefusesWhatWouldMoveOrSwitchTheCardsDecoding)
{
  open_one();
  const ConfigWriteCase& c = GetParam();
  auto before = config_snapshot();
  Record record(CARD_REQUEST_MAGIC);
  record.put32(4, c.offset);
  record.put32(8, c.size);
  record.put32(12, c.value);
  Record record_before = record;
  Lines expected;
  if (c.reads_command)
    expected.push_back("pci.read_pci_config(1, 0, 0, 0x4, 2) = 0x6");
  if (c.allowed)
    expected.push_back("pci.write_pci_config(1, 0, 0, " + sim::hex0x(c.offset) + ", " +
                       std::to_string(c.size) + ", " + sim::hex0x(c.value) + ")");

  EXPECT_EQ(control(CARD_WRITE_PCI_CONFIG, record.data()), c.allowed ? B_OK : B_NOT_ALLOWED);
  EXPECT_EQ(bus_calls(), expected);
  EXPECT_EQ(record.bytes, record_before.bytes);
  EXPECT_EQ(command() & 0x7, 0x6) << "decoding and bus mastering as the driver left them";
  if (!c.allowed) {
    EXPECT_EQ(config_snapshot(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, ConfigWriteGuard,
    ::testing::Values(ConfigWriteCase{"CommandZero", 0x04, 2, 0x0000, false, true},
                      ConfigWriteCase{"CommandIoOn", 0x04, 2, 0x0007, false, true},
                      ConfigWriteCase{"CommandMemoryOff", 0x04, 1, 0x04, false, true},
                      ConfigWriteCase{"CommandMasterOff", 0x04, 1, 0x02, false, true},
                      ConfigWriteCase{"CommandOtherBits", 0x04, 2, 0x0146, true, true},
                      ConfigWriteCase{"CommandHighByte", 0x05, 1, 0x01, true, false},
                      ConfigWriteCase{"CommandAndStatusKeepingTheBits", 0x04, 4, 0xF9000006, true, true},
                      ConfigWriteCase{"CommandAndStatusClearingMemory", 0x04, 4, 0xF9000004, false, true},
                      ConfigWriteCase{"DwordAt2ReachesCommand", 0x02, 4, 0x00060000, true, true},
                      ConfigWriteCase{"DwordAt2ClearsCommand", 0x02, 4, 0x00000000, false, true},
                      ConfigWriteCase{"DwordAt0StopsBeforeCommand", 0x00, 4, 0x00000000, true, false},
                      ConfigWriteCase{"LatencyTimer", 0x0D, 1, 0x40, true, false},
                      ConfigWriteCase{"BistAndHeaderTypeBeforeBar0", 0x0E, 2, 0x0000, true, false},
                      ConfigWriteCase{"WordInto10", 0x0F, 2, 0x0000, false, false},
                      ConfigWriteCase{"Bar0", 0x10, 4, 0xD0000000, false, false},
                      ConfigWriteCase{"Bar1HighByte", 0x17, 1, 0xD0, false, false},
                      ConfigWriteCase{"Bar5LastByte", 0x27, 1, 0x00, false, false},
                      ConfigWriteCase{"CardbusCisAfterTheBars", 0x28, 4, 0x00000000, true, false},
                      ConfigWriteCase{"Subsystem", 0x2C, 4, 0x00000000, true, false},
                      ConfigWriteCase{"RomBase", 0x30, 4, 0xE0000001, false, false},
                      ConfigWriteCase{"RomBaseLastByte", 0x33, 1, 0x00, false, false},
                      ConfigWriteCase{"CapabilitiesAfterTheRomBase", 0x34, 1, 0x00, true, false},
                      ConfigWriteCase{"ShadowSwitch", 0x50, 4, 0x00000000, true, false},
                      ConfigWriteCase{"Size0CoversNothing", 0x10, 0, 0x00000000, true, false},
                      ConfigWriteCase{"Size3KeepingTheBits", 0x04, 3, 0x00000006, true, true},
                      ConfigWriteCase{"Size3ClearingThem", 0x04, 3, 0x00000000, false, true},
                      ConfigWriteCase{"Size6FromZeroHasNoValueByteForTheCommand", 0x00, 6, 0x00000006, false,
                                      true},
                      ConfigWriteCase{"Size255OverTheHeader", 0x00, 255, 0x00000000, false, false},
                      ConfigWriteCase{"Size255PastTheHeader", 0x40, 255, 0x00000000, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A handler on a card that reads all ones ----------------------------------

struct AllOnesCase {
  const char* name;
  uint8_t crtc2_present;
  bool decoding_off;                 // else head 2's status word reads all ones
  Lines accesses;                    // what reached the register model
  std::vector<uint32_t> unanswered;  // register reads nobody answered
};

class AllOnes : public VblankTest, public ::testing::WithParamInterface<AllOnesCase> {};

// A card whose memory decoding is off answers no register: every read is all
// ones. The handler does not take that for a pending blank of its card, so
// it writes nothing and answers unhandled, and a line some other device
// holds asserted can still be served by its own handler.
TEST_P(AllOnes, IsNotThisCardsInterrupt)
{
  const AllOnesCase& c = GetParam();
  open_card_at(1);
  block()->crtc2_present = c.crtc2_present;
  sim::PciFunction& card = function({1, 0, 0});
  if (c.decoding_off) {
    registers().vertical_blank(0);
    card.config_write(0x04, 2, 0x0004);
  } else {
    registers().poke(sim::REG_CRTC2_INTR_STATUS, 0xFFFFFFFF);
  }
  accesses();
  kernel().trace().clear();

  EXPECT_EQ(kernel().interrupts().raise(kCardIrq), B_UNHANDLED_INTERRUPT);

  EXPECT_EQ(accesses(), c.accesses);
  Lines faults;
  for (const sim::Fault& f : take_faults())
    faults.push_back(f.kind + ": " + f.message);
  Lines expected;
  for (uint32_t offset : c.unanswered)
    expected.push_back("memory decoding off: read of the register aperture at 0x" +
                       sim::hex_upper(offset, 6) + " of 01:00.0");
  EXPECT_EQ(faults, expected);
  EXPECT_EQ(calls({"get_sem_count", "release_sem_etc"}), Lines{});
  EXPECT_EQ(block()->irq_flags, 0);
  card.config_write(0x04, 2, 0x0006);
}

INSTANTIATE_TEST_SUITE_P(Cards, AllOnes,
                         ::testing::Values(AllOnesCase{"DecodingOffOneHead", 0, true, {}, {0x600100}},
                                           AllOnesCase{"DecodingOffTwoHeads", 1, true, {}, {0x600100}},
                                           AllOnesCase{"SecondHeadAllOnes",
                                                       1,
                                                       false,
                                                       {"read 4 0x600100 = 0x00000000",
                                                        "read 4 0x602100 = 0xFFFFFFFF"},
                                                       {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The legacy BIOS and the card it belongs to ---------------------------------

class LegacyBios : public CardTest {
 public:
  // A ROM image file, generated as the simulator makes one, whose PCI data
  // structure names vendor:device; edit changes it further.
  std::string rom_file(uint16_t vendor, uint16_t device,
                       const std::function<void(std::vector<uint8_t>&)>& edit = {})
  {
    sim::PciDeviceDesc naming;
    naming.vendor_id = vendor;
    naming.device_id = device;
    naming.class_code = 0x030000;
    naming.rom.size = 64u << 10;
    std::vector<uint8_t> image = sim::PciFunction::generate_rom_image(naming);
    if (edit)
      edit(image);
    std::filesystem::path path = settings_dir().parent_path() / ("rom-" + std::to_string(files_++) + ".bin");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    return path.string();
  }

 private:
  int files_ = 0;
};

struct LegacyCase {
  const char* name;
  std::function<std::vector<sim::PciDeviceDesc>(LegacyBios&)> devices;
  std::string opened;    // the card key
  bool own_rom_refused;  // its expansion ROM's mapping fails
  std::string copy;      // "the legacy image" or "zeros"
};

class LegacyCopy : public LegacyBios, public ::testing::WithParamInterface<LegacyCase> {};

// What the card's block holds: the legacy image the firmware left at
// 0xC0000, nothing (zeros), or something else.
TEST_P(LegacyCopy, HoldsTheLegacyImageOnlyWhenItCanBeTheCards)
{
  const LegacyCase& c = GetParam();
  start_cards(c.devices(*this));
  if (c.own_rom_refused)
    kernel().inject().fail_nth("map_physical_memory", 3, B_BAD_VALUE);  // window, registers, ROM
  int fd = open_card("graphics/" + c.opened);
  ASSERT_GE(fd, 0);
  shared_block* si = clone_block(c.opened);
  ASSERT_NE(si, nullptr);
  std::vector<uint8_t> copy(si->rom_copy, si->rom_copy + ROM_IMAGE_SIZE);
  std::vector<uint8_t> legacy = kernel().pci().boot_vga()->legacy_bios_image();
  std::string holds = copy == legacy                              ? "the legacy image"
                      : copy == std::vector<uint8_t>(copy.size()) ? "zeros"
                                                                  : "something else";
  EXPECT_EQ(holds, c.copy);
  EXPECT_EQ(team().close(fd), B_OK);
}

sim::PciDeviceDesc with_rom_file(sim::PciDeviceDesc d, std::string file)
{
  d.rom = {0xB0000000u + d.slot.bus * 0x01000000u, 64u << 10,
           std::move(file)};  // below the windows of card()
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Machines, LegacyCopy,
    ::testing::Values(
        LegacyCase{"SecondaryWithoutRomNamesTheBootCard",
                   [](LegacyBios&) {
                     return std::vector{card_with_rom(0x10DE, 0x0110, 1), card(0x10DE, 0x0322, 2, 0x0B)};
                   },
                   "10DE_0322_020B00", false, "zeros"},
        LegacyCase{"SecondaryWithRefusedRomNamesTheBootCard",
                   [](LegacyBios&) {
                     return std::vector{card_with_rom(0x10DE, 0x0110, 1), card_with_rom(0x10DE, 0x0322, 2)};
                   },
                   "10DE_0322_020000", true, "zeros"},
        LegacyCase{"SecondaryOfTheBootCardsModel",
                   [](LegacyBios&) {
                     return std::vector{card_with_rom(0x10DE, 0x0110, 1), card(0x10DE, 0x0110, 2, 0x0B)};
                   },
                   "10DE_0110_020B00", false, "the legacy image"},
        LegacyCase{"NamesADeviceTheDriverDoesNotServe",
                   [](LegacyBios& t) {
                     return std::vector{
                         ethernet(), with_rom_file(card(0x10DE, 0x0110, 1, 0), t.rom_file(0x8086, 0x100E))};
                   },
                   "10DE_0110_010000", true, "zeros"},
        LegacyCase{"IntegratedNamingItself",
                   [](LegacyBios&) { return std::vector{card(0x10DE, 0x01A0, 1, 0)}; }, "10DE_01A0_010000",
                   false, "the legacy image"},
        LegacyCase{"IntegratedNamingNoDeviceOnTheBus",
                   [](LegacyBios& t) {
                     return std::vector{
                         with_rom_file(card(0x10DE, 0x01F0, 1, 0), t.rom_file(0x10DE, 0x01F1))};
                   },
                   "10DE_01F0_010000", true, "the legacy image"},
        LegacyCase{"NamesTheFirstDeviceOnTheBus",  // the built-in host bridge
                   [](LegacyBios& t) {
                     return std::vector{
                         with_rom_file(card(0x10DE, 0x0110, 1, 0), t.rom_file(0x8086, 0x7190))};
                   },
                   "10DE_0110_010000", true, "zeros"},
        LegacyCase{"DataStructureAtTheImagesEnd",
                   [](LegacyBios& t) {
                     auto at_the_end = [](std::vector<uint8_t>& image) {
                       size_t pcir = image[0x18] | image[0x19] << 8;
                       std::memcpy(&image[0xFFF8], &image[pcir], 8);
                       image[0x18] = 0xF8;
                       image[0x19] = 0xFF;
                     };
                     return std::vector{
                         with_rom_file(card(0x10DE, 0x0110, 1, 0), t.rom_file(0x10DE, 0x0110, at_the_end)),
                         card(0x10DE, 0x0322, 2, 0x0B)};
                   },
                   "10DE_0322_020B00", false, "zeros"},
        LegacyCase{"NoPciDataStructure",
                   [](LegacyBios& t) {
                     auto broken = [](std::vector<uint8_t>& image) {
                       image[(image[0x18] | image[0x19] << 8) + 3] = 'X';  // "PCIX"
                     };
                     return std::vector{
                         with_rom_file(card(0x10DE, 0x0110, 1, 0), t.rom_file(0x10DE, 0x0110, broken)),
                         card(0x10DE, 0x0322, 2, 0x0B)};
                   },
                   "10DE_0322_020B00", false, "the legacy image"},
        LegacyCase{"DataStructurePastTheImage",
                   [](LegacyBios& t) {
                     auto at_the_end = [](std::vector<uint8_t>& image) {
                       image[0x18] = 0xFC;
                       image[0x19] = 0xFF;
                       std::memcpy(&image[0xFFFC], "PCIR", 4);
                     };
                     return std::vector{
                         with_rom_file(card(0x10DE, 0x0110, 1, 0), t.rom_file(0x10DE, 0x0110, at_the_end)),
                         card(0x10DE, 0x0322, 2, 0x0B)};
                   },
                   "10DE_0322_020B00", false, "the legacy image"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk_test
