// Legacy VGA routed as a PC routes it: the legacy ports reach bus 0 and the
// buses behind bridges whose VGA Enable bit is set; a conflict is two
// decoders on one route. The boot VGA device may be of any vendor, and its
// image lies at 0xC0000. Ports go where the base registers are now; the
// chipset's reset ports reset the machine.

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/bus_modules.h"
#include "sim/kernel/physical_memory.h"
#include "sim/pci/display_card.h"
#include "sim/pci/pci_bus.h"
#include "sim/pci/vga_ports.h"
#include "sim/util/text.h"
#include "sim_fixture.h"

namespace zelk_test {
namespace {

// The two values differ only in bit 0, so writing one after the other switches I/O decoding alone
// and leaves memory decoding and bus mastering on.
constexpr uint16_t kIoOn = 0x0007;   // I/O, memory, bus master
constexpr uint16_t kIoOff = 0x0006;  // as the driver leaves an open card

// A PCI-to-PCI bridge at 00:dev.0 to secondary, with its bridge control
// register when given (else the firmware's).
sim::PciDeviceDesc bridge(uint8_t device, uint8_t secondary, std::optional<uint16_t> control)
{
  // The bridge itself always sits on bus 0; only the bus behind it varies. An empty control is
  // passed through as it is, which leaves the register to the firmware at boot.
  sim::PciDeviceDesc d = other_device(0x8086, 0x2571, 0, device);
  // Base class 0x06, subclass 0x04 is a PCI-to-PCI bridge. The machine file parser tested below
  // accepts the bridge keys for this class only.
  d.class_code = 0x060400;
  d.secondary_bus = secondary;
  d.bridge_control = control;
  return d;
}

// An Intel integrated display: a display device the simulator does not
// model, with no ROM of its own (its BIOS is the system BIOS's).
sim::PciDeviceDesc intel_display(uint8_t bus, uint8_t device)
{
  sim::PciDeviceDesc d = other_device(0x8086, 0x2572, bus, device);
  d.class_code = 0x030000;
  // 128u << 20 is 128 MiB. The third field is false for a memory region; the network card further
  // down sets it to true for its ports.
  d.bars[0] = {0xF0000000u, 128u << 20, false, true};
  return d;
}

// Takes its descriptor by value and returns the changed copy, so a device can be marked as the
// boot VGA device inside an initializer list.
sim::PciDeviceDesc booting(sim::PciDeviceDesc d)
{
  d.boot_vga = true;
  return d;
}

// Flattens each fault to "kind: message" in recorded order, so that one comparison checks number,
// order and text together. An empty result means that nothing was recorded.
std::vector<std::string> kinds(const std::vector<sim::Fault>& faults)
{
  std::vector<std::string> out;
  for (const sim::Fault& f : faults)
    out.push_back(f.kind + ": " + f.message);
  return out;
}

class Routing : public SimTest {
 protected:
  pci_module_info& pci() { return kernel().bus_modules().pci; }
  isa_module_info& isa() { return kernel().bus_modules().isa; }
  // Replaces the whole 16-bit command register at offset 4 and keeps no earlier bits, so callers
  // pass the complete value. The write goes through the PCI module, which lets the bus check for
  // conflicts at that moment: one route case expects a fault from the write alone.
  void set_command(sim::PciSlot s, uint16_t command)
  {
    pci().write_pci_config(s.bus, s.device, s.function, 0x04, 2, command);
  }
  // The bus's account of the latest port access.
  std::string last_access() { return kernel().bus_modules().port_log().back().to_string(); }
};

// ---- Who answers a legacy port ----------------------------------------------

struct RouteCase {
  const char* name;
  std::vector<sim::PciDeviceDesc> devices;
  // The order matters, because a conflict is judged after each single write: switching a second
  // decoder on before the first is off would record a fault.
  std::vector<std::pair<sim::PciSlot, uint16_t>> commands;  // written in order after boot
  std::string answered;                                     // the read of 0x3CC, as the log has it
  // Faults from the writes come first and those from the read last, since the list is taken once,
  // after both.
  std::vector<std::string> faults;                          // what the writes and the read recorded
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name where it
// would otherwise dump the bytes of the struct.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

// Routing is already a test fixture, so only the parameter interface is added; deriving from
// TestWithParam as well would bring in a second test base class.
class Routes : public Routing, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routes, TheReadGoesWhereTheBridgesRouteIt)
{
  boot(machine(GetParam().devices));
  for (const auto& [slot, command] : GetParam().commands)
    set_command(slot, command);
  // The returned value is dropped because the log entry holds both the value and the device that
  // answered. 0x3CC is the read address of the VGA miscellaneous output register.
  isa().read_io_8(0x3CC);
  EXPECT_EQ(last_access(), GetParam().answered);
  EXPECT_EQ(kinds(take_faults()), GetParam().faults);
  kernel().fault_log().take_notes();
}

const RouteCase kRouteCases[] = {
    {"CardBehindABridgeWithVgaEnable",
     {bridge(0x01, 1, sim::kBridgeControlVgaEnable), card(0x10DE, 0x0322, 1, 0)},
     {},
     "isa.read_io_8(0x3cc) = 0x67 by 01:00.0",
     {}},
    {"CardBehindABridgeWithVgaEnableOff",
     {bridge(0x01, 1, 0), card(0x10DE, 0x0322, 1, 0)},
     {},
     "isa.read_io_8(0x3cc) = 0xff by nothing",
     {}},
    {"FirmwareSetsVgaEnableOnThePathToTheBootCard",
     {bridge(0x01, 1, std::nullopt), bridge(0x1E, 2, std::nullopt), card(0x10DE, 0x0110, 1, 0),
      booting(card(0x10DE, 0x0322, 2, 0x05))},
     {},
     "isa.read_io_8(0x3cc) = 0x67 by 02:05.0",
     {}},
    {"ImpliedBridgeToTheBootCardsBus",
     {card(0x10DE, 0x0322, 3, 0)},
     {},
     "isa.read_io_8(0x3cc) = 0x67 by 03:00.0",
     {}},
    {"ImpliedBridgeToAnotherBusForwardsNothing",
     {card(0x10DE, 0x0110, 1, 0), card(0x10DE, 0x0322, 2, 0)},
     {{{1, 0, 0}, kIoOff}, {{2, 0, 0}, kIoOn}},
     "isa.read_io_8(0x3cc) = 0xff by nothing",
     {}},
    {"BootDeviceOfAnotherVendorAnswersForACardOnAnotherRoute",
     {bridge(0x01, 1, std::nullopt), intel_display(0, 0x02), card(0x10DE, 0x0322, 1, 0)},
     {{{1, 0, 0}, kIoOn}},
     "isa.read_io_8(0x3cc) = 0x67 by 00:02.0",
     {}},
    {"TwoDecodersOnOneRoute",
     {intel_display(0, 0x02), card(0x10DE, 0x0322, 0, 0x0B)},
     {{{0, 0x0B, 0}, kIoOn}},
     "isa.read_io_8(0x3cc) = 0x67 by 00:02.0 and 00:0b.0",
     {"two cards decode I/O space: 00:02.0 and 00:0b.0 decode the legacy VGA ports after 00:0b.0 was written",
      "two cards decode I/O space: isa.read_io_8(0x3cc) reaches 00:02.0 and 00:0b.0"}},
    {"TwoDecodersOnTwoRoutes",
     {bridge(0x01, 1, 0), booting(card(0x10DE, 0x0110, 0, 0x0B)), card(0x10DE, 0x0322, 1, 0)},
     {{{1, 0, 0}, kIoOn}},
     "isa.read_io_8(0x3cc) = 0x67 by 00:0b.0",
     {}},
};

// The case name becomes the test name suffix, so it must be unique in the table and hold only
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Machines, Routes, ::testing::ValuesIn(kRouteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Routing, SoftwareSwitchesTheRouteWithTheBridgesVgaEnableBit)
{
  boot(machine({bridge(0x01, 1, std::nullopt), intel_display(0, 0x02), card(0x10DE, 0x0322, 1, 0)}));
  // With the integrated display's I/O off and the card's on, the card is the only decoder left, so
  // the bridge bit alone decides whether a read is answered.
  set_command({0, 2, 0}, kIoOff);
  set_command({1, 0, 0}, kIoOn);
  std::vector<std::string> seen;
  // Off, on, off shows that clearing the bit closes the route again. The zeros are spelled
  // uint16_t{0} because the list needs one common element type, which a bare 0, an int, would
  // break.
  for (uint16_t control : {uint16_t{0}, sim::kBridgeControlVgaEnable, uint16_t{0}}) {
    pci().write_pci_config(0, 1, 0, sim::kBridgeControlOffset, 2, control);
    isa().read_io_8(0x3CC);
    seen.push_back(last_access());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"isa.read_io_8(0x3cc) = 0xff by nothing",
                                            "isa.read_io_8(0x3cc) = 0x67 by 01:00.0",
                                            "isa.read_io_8(0x3cc) = 0xff by nothing"}));
  // The bridge must also look like one to software: its header type selects the bridge layout, in
  // which the secondary bus number is found.
  EXPECT_EQ(pci().read_pci_config(0, 1, 0, sim::kPciHeaderType, 1), sim::kPciHeaderBridge);
  EXPECT_EQ(pci().read_pci_config(0, 1, 0, sim::kPciSecondaryBus, 1), 1u);
  kernel().fault_log().take_notes();
}

TEST_F(Routing, TheLegacyMemoryRangeFollowsTheSameRoute)
{
  // The boot device is named and the bridge control given as 0, so the starting route doesn't
  // depend on what the firmware would choose.
  boot(machine({bridge(0x01, 1, 0), booting(intel_display(0, 0x02)), card(0x10DE, 0x0322, 1, 0)}));
  // Asks the bus afresh on each call, so the same lambda gives the decoders before and after the
  // bridge write.
  auto slots = [&] {
    std::vector<sim::PciSlot> out;
    for (sim::PciFunction* f : kernel().pci().legacy_vga_decoders(sim::PciBus::LegacyRange::memory))
      out.push_back(f->slot());
    return out;
  };
  std::vector<sim::PciSlot> with_enable_off = slots();
  pci().write_pci_config(0, 1, 0, sim::kBridgeControlOffset, 2, sim::kBridgeControlVgaEnable);
  std::vector<sim::PciSlot> with_enable_on = slots();
  EXPECT_EQ(with_enable_off, (std::vector<sim::PciSlot>{{0, 2, 0}}));
  // Setting the bit adds the card and doesn't take the range from the display on bus 0: both are
  // listed, in bus order.
  EXPECT_EQ(with_enable_on, (std::vector<sim::PciSlot>{{0, 2, 0}, {1, 0, 0}}));
}

// ---- The boot VGA device of another vendor --------------------------------------

TEST_F(Routing, ABootDeviceOfAnotherVendorLeavesItsGenericImageAt0xC0000)
{
  boot(machine({bridge(0x01, 1, std::nullopt), intel_display(0, 0x02), card(0x10DE, 0x0322, 1, 0)}));
  std::array<uint8_t, 0x10000> image{};
  // Maps the 64 KiB from 0xC0000 to 0xCFFFF. The bytes are copied out and the mapping released
  // before any of them is checked, so a failing expectation can't leave it mapped.
  void* legacy = kernel().memory().map(0xC0000, image.size(), false);
  ASSERT_NE(legacy, nullptr);
  std::memcpy(image.data(), legacy, image.size());
  sim::PhysicalMemory::unmap(legacy, image.size());

  // An expansion ROM keeps a little-endian 16-bit pointer to its PCI data structure at 0x18; bytes
  // 0x34 0x12 would mean 0x1234. In that structure the vendor id is at offset 4 and the device id
  // at 6, which the check below compares after the 0x55 0xAA signature.
  uint16_t pcir = static_cast<uint16_t>(image[0x18] | image[0x19] << 8);
  // Reads up to the first zero byte, so the image must end its text with one.
  std::string text(reinterpret_cast<const char*>(&image[0x40]));
  EXPECT_EQ((std::vector<uint32_t>{image[0], image[1], uint32_t(image[pcir + 4] | image[pcir + 5] << 8),
                                   uint32_t(image[pcir + 6] | image[pcir + 7] << 8)}),
            (std::vector<uint32_t>{0x55, 0xAA, 0x8086, 0x2572}));
  EXPECT_EQ(text, "ZELK SIMULATED VIDEO BIOS 8086:2572");
  // The firmware left the legacy ports to it alone.
  EXPECT_EQ(kernel().bus_modules().io().vga_decoders(), (std::vector<sim::PciSlot>{{0, 2, 0}}));
  EXPECT_EQ(kernel().pci().boot_vga()->slot(), (sim::PciSlot{0, 2, 0}));
}

// ---- Bridges in machine files and listings -----------------------------------------

class ExampleBridges : public Routing, public ::testing::WithParamInterface<std::string> {};

// Both example files must describe the same layout: a bridge at 00:01.0 to bus 1 with VGA Enable
// clear, and the boot VGA device at 00:02.0. A change to one of them has to keep this true.
TEST_P(ExampleBridges, CarryTheirSecondaryBusAndBridgeControl)
{
  const std::string path = std::string(ZELK_SOURCE_DIR) + "/examples/machines/" + GetParam();
  // The file's extension picks the parser: machine files end in .toml, and other names are read as
  // lspci listings.
  sim::Result<sim::MachineDesc> m =
      GetParam().ends_with(".toml") ? sim::load_machine_toml_file(path) : sim::load_lspci_file(path);
  ASSERT_TRUE(m) << m.error().message();
  boot(*m);
  // The control register is masked to the VGA Enable bit, so an example may set other bridge
  // control bits without failing here.
  EXPECT_EQ((std::vector<uint32_t>{pci().read_pci_config(0, 1, 0, sim::kPciSecondaryBus, 1),
                                   pci().read_pci_config(0, 1, 0, sim::kBridgeControlOffset, 2) &
                                       sim::kBridgeControlVgaEnable}),
            (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(kernel().pci().boot_vga()->slot(), (sim::PciSlot{0, 2, 0}));
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleBridges,
                         ::testing::Values("intel-boot-vga.toml", "lspci-vvnn-intel-boot-vga.txt"),
                         [](const auto& info) {
                           // File names contain dots and hyphens, which GoogleTest refuses in test
                           // names, so the extension is mapped to a word. A second file of either
                           // sort would produce a duplicate name.
                           return info.param.ends_with(".toml") ? "MachineFile" : "Listing";
                         });

struct TomlBridgeCase {
  const char* name;
  const char* device;  // the keys after slot and id
  std::string error;   // empty: read
};

void PrintTo(const TomlBridgeCase& c, std::ostream* os) { *os << c.name; }

// Only the parser runs here and no machine is booted, so the plain parameterized base is enough.
class TomlBridgeKeys : public ::testing::TestWithParam<TomlBridgeCase> {};

TEST_P(TomlBridgeKeys, AreForBridgesAndChecked)
{
  std::string text = std::string("[[device]]\nslot = \"00:01.0\"\nid = \"8086:2571\"\n") + GetParam().device;
  sim::Result<sim::MachineDesc> m = sim::parse_machine_toml(text, "m.toml");
  // A successful parse is turned into an empty message, so one comparison covers both outcomes and
  // a failure shows the parser's own text.
  EXPECT_EQ(m ? std::string() : m.error().message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TomlBridgeKeys,
    ::testing::Values(
        TomlBridgeCase{"Bridge", "class = 0x060400\nsecondary_bus = 2\nbridge_control = 0x0008\n", ""},
        TomlBridgeCase{"NotABridge", "class = 0x020000\nbridge_control = 8\n",
                       "m.toml:5: 'bridge_control' is for PCI-to-PCI bridges only (class 0x0604xx)"},
        TomlBridgeCase{"SecondaryBusNotAboveItsOwn", "class = 0x060400\nsecondary_bus = 0\n",
                       "m.toml:5: 'secondary_bus' 0 is out of range (1..255)"},
        TomlBridgeCase{"BitsNoBridgeHas", "class = 0x060400\nbridge_control = 0x1000\n",
                       "m.toml:5: 'bridge_control' 0x1000 is out of range (0x0..0xfff)"},
        // Refused as the machine is read, not first when its bus is built.
        TomlBridgeCase{"TwoBridgesToOneBus",
                       "class = 0x060400\nsecondary_bus = 2\n[[device]]\nslot = \"00:1e.0\"\n"
                       "id = \"8086:244e\"\nclass = 0x060400\nsecondary_bus = 2\n",
                       "m.toml:6: 00:1e.0: bus 02 is reached through 00:01.0 already"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Ports as the hardware has them ------------------------------------------------

struct PortCase {
  const char* name;
  uint16_t port;
  bool write;
  // Ignored for reads, where the table gives 0.
  uint8_t value;  // written
  std::string logged;
  std::vector<std::string> faults;
  // Kept apart from faults: an access that nobody decodes is only noted, while one that resets the
  // machine is a fault.
  std::vector<std::string> notes;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class Ports : public Routing, public ::testing::WithParamInterface<PortCase> {};

TEST_P(Ports, AnswerAsThePcDoes)
{
  boot(machine({card(0x10DE, 0x0322, 1, 0)}));
  const PortCase& c = GetParam();
  // Exactly one access is made, so the latest log entry, the faults and the notes all belong to
  // it.
  if (c.write)
    isa().write_io_8(c.port, c.value);
  else
    isa().read_io_8(c.port);
  EXPECT_EQ(last_access(), c.logged);
  EXPECT_EQ(kinds(take_faults()), c.faults);
  EXPECT_EQ(kinds(kernel().fault_log().take_notes()), c.notes);
}

// In the reset control port 0xCF9, bit 2 triggers the reset and bit 1 only chooses its kind. 0x04,
// 0x06 and 0x0e have bit 2 set and record a fault; 0x02 doesn't and passes quietly. At port 0x64,
// 0xfe pulses the reset line, while 0xd1 only announces a write to the output port. 0x3BC lies
// between the VGA ranges 0x3B0-0x3BB and 0x3C0-0x3DF, so the boot card must not claim it.
const PortCase kPortCases[] = {
    {"PostCodePortNobodyDecodes",
     0x80,
     false,
     0,
     "isa.read_io_8(0x80) = 0xff by nothing",
     {},
     {"port nobody decodes: isa.read_io_8(0x80) = 0xff by nothing"}},
    {"ParallelPortInsideTheVgaSpan",
     0x3BC,
     true,
     0x12,
     "isa.write_io_8(0x3bc, 0x12) by nothing",
     {},
     {"port nobody decodes: isa.write_io_8(0x3bc, 0x12) by nothing"}},
    {"VgaPortOfTheBootCard", 0x3CC, false, 0, "isa.read_io_8(0x3cc) = 0x67 by 01:00.0", {}, {}},
    {"KeyboardControllerStatus", 0x64, false, 0, "isa.read_io_8(0x64) = 0x1c by the chipset", {}, {}},
    {"KeyboardControllerCommand", 0x64, true, 0xD1, "isa.write_io_8(0x64, 0xd1) by the chipset", {}, {}},
    {"KeyboardControllerPulseReset",
     0x64,
     true,
     0xFE,
     "isa.write_io_8(0x64, 0xfe) by the chipset",
     {"machine reset: isa.write_io_8(0x64) of 0xfe resets the machine"},
     {}},
    {"ResetControlSoftReset",
     0xCF9,
     true,
     0x04,
     "isa.write_io_8(0xcf9, 0x04) by the chipset",
     {"machine reset: isa.write_io_8(0xcf9) of 0x04 resets the machine"},
     {}},
    {"ResetControlHardReset",
     0xCF9,
     true,
     0x06,
     "isa.write_io_8(0xcf9, 0x06) by the chipset",
     {"machine reset: isa.write_io_8(0xcf9) of 0x06 resets the machine"},
     {}},
    {"ResetControlFullReset",
     0xCF9,
     true,
     0x0E,
     "isa.write_io_8(0xcf9, 0x0e) by the chipset",
     {"machine reset: isa.write_io_8(0xcf9) of 0x0e resets the machine"},
     {}},
    {"ResetControlChoosingAHardResetOnly",
     0xCF9,
     true,
     0x02,
     "isa.write_io_8(0xcf9, 0x02) by the chipset",
     {},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Accesses, Ports, ::testing::ValuesIn(kPortCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A network card with 32 ports at 0xD000 (BAR0) and a register window
// (BAR1), beside a display card.
sim::PciDeviceDesc network_card()
{
  sim::PciDeviceDesc d = other_device(0x10EC, 0x8139, 0, 0x0D);
  // 32 ports from 0xD000 end at 0xD01F, which makes 0xD020 the first port outside; the move cases
  // probe both edges.
  d.bars[0] = {0xD000, 32, true, false};
  d.bars[1] = {0xFEB00000u, 256, false, false};
  return d;
}

struct MoveCase {
  const char* name;
  uint8_t bar_offset;
  // The raw register value, not the address: bit 0 marks an I/O region, so 0xE001 places the ports
  // at 0xE000.
  uint32_t moved_to;
  std::vector<uint16_t> ports;  // read after the move
  std::vector<std::string> logged;
  std::vector<std::string> faults;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class BaseRegisterMoves : public Routing, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(BaseRegisterMoves, MoveTheRegionTheDeviceDecodes)
{
  sim::PciDeviceDesc display = card(0x10DE, 0x0322, 1, 0);
  boot(machine({network_card(), display}));
  const MoveCase& c = GetParam();
  // The card is at 00:0d.0, and the full 32-bit register is written in one access, so no
  // half-moved address is ever in force.
  pci().write_pci_config(0, 0x0D, 0, c.bar_offset, 4, c.moved_to);
  std::vector<std::string> logged;
  for (uint16_t port : c.ports) {
    isa().read_io_8(port);
    // Collected after each read, because last_access() reports only the latest entry.
    logged.push_back(last_access());
  }
  EXPECT_EQ(logged, c.logged);
  EXPECT_EQ(kinds(take_faults()), c.faults);
  kernel().fault_log().take_notes();
}

// 0x03C1 puts the 32 ports at 0x3C0-0x3DF, over the VGA port 0x3CC. The display card still decodes
// it, so the log names both devices and the read records a fault; the value is the network card's
// 0xff and not the 0x67 the display card gives when alone.
const MoveCase kMoveCases[] = {
    {"PortsStayWhileTheRegisterDoes",
     sim::kPciBar0,
     0xD001,
     {0xD000, 0xD01F, 0xD020},
     {"isa.read_io_8(0xd000) = 0xff by 00:0d.0", "isa.read_io_8(0xd01f) = 0xff by 00:0d.0",
      "isa.read_io_8(0xd020) = 0xff by nothing"},
     {}},
    {"PortsMoveWithTheRegister",
     sim::kPciBar0,
     0xE001,
     {0xD000, 0xE000, 0xE01F},
     {"isa.read_io_8(0xd000) = 0xff by nothing", "isa.read_io_8(0xe000) = 0xff by 00:0d.0",
      "isa.read_io_8(0xe01f) = 0xff by 00:0d.0"},
     {}},
    {"PortsMovedOntoTheLegacyVgaRange",
     sim::kPciBar0,
     0x03C1,
     {0x3CC},
     {"isa.read_io_8(0x3cc) = 0xff by 00:0d.0 and 01:00.0"},  // the first in bus order answers
     {"two cards decode I/O space: isa.read_io_8(0x3cc) reaches 00:0d.0 and 01:00.0"}},
};

INSTANTIATE_TEST_SUITE_P(Writes, BaseRegisterMoves, ::testing::ValuesIn(kMoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Routing, AMemoryRegionMovedOntoAnothersIsAFault)
{
  sim::PciDeviceDesc display = card(0x10DE, 0x0322, 1, 0);
  // Taken from the descriptor before boot, so the expected text follows the fixture's address if
  // that ever changes.
  const uint32_t registers = display.bars[0].address;
  boot(machine({network_card(), display}));
  // Offset 4 past BAR0 is BAR1, the 256-byte memory window. It lands at 0x100-0x1FF inside the
  // display card's 16M region, and the write alone must record the fault, with no access to the
  // overlap.
  pci().write_pci_config(0, 0x0D, 0, sim::kPciBar0 + 4, 4, registers + 0x100);
  EXPECT_EQ(kinds(take_faults()),
            (std::vector<std::string>{"regions overlap: 00:0d.0 BAR1 (256 at " +
                                      sim::hex0x(registers + 0x100) + ") overlaps 01:00.0 BAR0 (16M at " +
                                      sim::hex0x(registers) + ") after 00:0d.0 was written"}));
}

TEST_F(Routing, TheRegisterApertureFollowsBaseRegister0)
{
  boot(machine({card(0x10DE, 0x0322, 1, 0)}));
  // The cast gives null if nothing is at 01:00.0 or if the device there isn't a DisplayCard; the
  // assertion stops the test before the pointer is used.
  auto* display = dynamic_cast<sim::DisplayCard*>(kernel().pci().find({1, 0, 0}));
  ASSERT_NE(display, nullptr);
  pci().write_pci_config(1, 0, 0, sim::kPciBar0, 4, 0xF9000000u);
  // The pointer was taken before the write, so this checks that the running card object itself
  // reports the new base, without a second boot.
  EXPECT_EQ(display->mmio_region().base, 0xF9000000u);
}

}  // namespace
}  // namespace zelk_test
