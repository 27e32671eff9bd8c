// Control requests on an open card, sent with ioctl from the accelerant's
// team: what comes back in the record, what the card, its configuration
// space, its I/O ports and the AGP module see, and what a record at a bad
// address gets (B_BAD_ADDRESS, with nothing written anywhere).

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include "control_fixture.h"
#include "sim/pci/nv_registers.h"

namespace zelk_test {
namespace {

// ---- The header ---------------------------------------------------------------

const uint32_t kPrivateCodes[] = {CARD_GET_SHARED_AREA,
                                  CARD_READ_PCI_CONFIG,
                                  CARD_WRITE_PCI_CONFIG,
                                  CARD_GET_DEVICE_PATH,
                                  CARD_SET_VBLANK_INTERRUPT,
                                  CARD_QUERY_AGP,
                                  CARD_AGP_COMMAND,
                                  CARD_ISA_WRITE,
                                  CARD_ISA_READ};

// Each case pairs a request code with a first word other than CARD_REQUEST_MAGIC, so the header
// alone decides the answer.
class BadMagic : public ControlTest, public ::testing::WithParamInterface<std::tuple<uint32_t, uint32_t>> {};

// The header check has to come before the lock is taken and before the card is reached. The copy
// of the record that the check needs is allowed, because hardware_and_lock_calls leaves out the
// user_ calls.
TEST_P(BadMagic, IsRefusedBeforeAnythingIsTouched)
{
  open_one();
  auto [op, magic] = GetParam();
  Record record(magic);
  Record before = record;
  EXPECT_EQ(control(op, record.data()), B_DEV_INVALID_IOCTL);
  // All 64 bytes are compared, so a stray write past the fields a request uses fails the test as
  // well.
  EXPECT_EQ(record.bytes, before.bytes);
  EXPECT_EQ(hardware_and_lock_calls(), std::vector<std::string>{}) << "no lock, no configuration, no port";
}

// Nine codes times three wrong words make 27 cases. The name carries both values because gtest
// needs a distinct name for each case.
INSTANTIATE_TEST_SUITE_P(Codes, BadMagic,
                         ::testing::Combine(::testing::ValuesIn(kPrivateCodes),
                                            ::testing::Values(8u, 0u, 0x09000000u)),
                         [](const auto& info) {
                           return "Code" + std::to_string(std::get<0>(info.param)) + "Magic" +
                                  sim::hex(std::get<1>(info.param));
                         });

class UnknownCode : public ControlTest, public ::testing::WithParamInterface<uint32_t> {};

// The record carries the right magic, so the code itself is the only thing left to refuse.
TEST_P(UnknownCode, IsRefusedAndLeavesTheBufferAlone)
{
  open_one();
  Record record(CARD_REQUEST_MAGIC);
  Record before = record;
  EXPECT_EQ(control(GetParam(), record.data()), B_DEV_INVALID_IOCTL);
  EXPECT_EQ(record.bytes, before.bytes);
  // Stricter than in BadMagic: the whole trace must be empty, user-memory copies included. An
  // unknown code is turned away before its buffer is even read.
  EXPECT_TRUE(kernel().trace().calls().empty());
}

// The code goes into the name in decimal, which keeps the four names distinct.
INSTANTIATE_TEST_SUITE_P(Codes, UnknownCode, ::testing::Values(0u, 8301u, 9999u, 10009u),
                         [](const auto& info) { return "Code" + std::to_string(info.param); });

// ---- Requests on the card -------------------------------------------------------

TEST_F(ControlTest, TheSignatureIsTheAccelerantsFileName)
{
  // The reply is the 15 letters of the name and its NUL, 16 bytes in all. Bytes 16 to 63 must
  // still hold kUntouched, so a reply padded to a fixed length would fail.
  open_one();
  Record buffer;  // first word 0xEEEEEEEE: no header is looked at
  EXPECT_EQ(control(B_GET_ACCELERANT_SIGNATURE, buffer.data()), B_OK);
  Record expected;
  std::memcpy(expected.data(), "zelk.accelerant", 16);
  EXPECT_EQ(buffer.bytes, expected.bytes);
}

// The id goes into the 32-bit field at offset 4. The rest of the record, magic included, has to
// come back as it was sent.
TEST_F(ControlTest, TheSharedAreaIsTheBlocksId)
{
  open_one();
  Record record(CARD_REQUEST_MAGIC);
  EXPECT_EQ(control(CARD_GET_SHARED_AREA, record.data()), B_OK);
  auto block = kernel_area(kKey + " shared");
  // An assertion rather than an expectation, since the block is dereferenced just below.
  ASSERT_TRUE(block);
  Record expected(CARD_REQUEST_MAGIC);
  expected.put32(4, (uint32_t)block->id);
  EXPECT_EQ(record.bytes, expected.bytes);
}

// The settings text is written before the cards start. The path is both what the test opens and
// what the request must report.
struct PathCase {
  const char* name;
  const char* settings;
  const char* path;
};

class DevicePath : public ControlTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(DevicePath, IsThePublishedPathWithItsNul)
{
  // The settings have to be in place before start_cards: the primary case expects its card under a
  // name with a leading dash, and that name is already needed at the open.
  write_settings(GetParam().settings);
  start_cards({card(0x10DE, 0x0110, 1, 0)});
  int fd = open_card(GetParam().path);
  ASSERT_GE(fd, 0);
  std::array<uint8_t, 40> path;
  path.fill(kUntouched);
  Record record(CARD_REQUEST_MAGIC);
  // The request takes the address of the path buffer in the 32-bit field at offset 4. The cast
  // keeps the whole address only where pointers are that wide.
  record.put32(4, (uint32_t)(uintptr_t)path.data());
  Record before = record;

  EXPECT_EQ(control(CARD_GET_DEVICE_PATH, record.data(), fd), B_OK);
  std::array<uint8_t, 40> expected;
  expected.fill(kUntouched);
  // The plain path is 25 characters, so 26 bytes are written with the NUL and the last 14 of the
  // 40 stay kUntouched. The primary path has one dash more, hence 27 and 13.
  std::memcpy(expected.data(), GetParam().path, std::strlen(GetParam().path) + 1);
  EXPECT_EQ(path, expected);
  EXPECT_EQ(record.bytes, before.bytes);
}

INSTANTIATE_TEST_SUITE_P(Cards, DevicePath,
                         ::testing::Values(PathCase{"PlainCard26Bytes", "", "graphics/10DE_0110_010000"},
                                           PathCase{"PrimaryCard", "primary 10DE_0110_010000\n",
                                                    "graphics/-10DE_0110_010000"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The card's register accesses of one request, in order, from enable
// registers at their reset value 0x10.
struct VblankCase {
  const char* name;
  uint8_t head;
  uint8_t enable;
  std::vector<std::string> accesses;
};

// The register model logs each access, so these cases check the order of reads and writes and not
// just the final register values.
class VblankSwitch : public ControlTest, public ::testing::WithParamInterface<VblankCase> {};

TEST_P(VblankSwitch, SwitchesTheHeadItNames)
{
  open_one();
  sim::NvRegisters* registers = sim::card_registers(kernel(), kSlot);
  ASSERT_NE(registers, nullptr);
  // Drains the accesses made while the card was opened, so that the next take_accesses returns
  // those of the request alone.
  registers->take_accesses();
  Record record(CARD_REQUEST_MAGIC);
  record.put8(4, GetParam().head);
  record.put8(5, GetParam().enable);
  Record before = record;

  EXPECT_EQ(control(CARD_SET_VBLANK_INTERRUPT, record.data()), B_OK);
  std::vector<std::string> seen;
  for (const auto& access : registers->take_accesses())
    seen.push_back(sim::to_string(access));
  EXPECT_EQ(seen, GetParam().accesses);
  EXPECT_EQ(record.bytes, before.bytes);
}

// Switching off reads 0x600140, writes it back with bit 0 clear (0x10 stays 0x10), and only then
// writes 1 to 0x600100.
const std::vector<std::string> kHead1Off = {"read 4 0x600140 = 0x00000010", "write 4 0x600140 = 0x00000010",
                                            "write 4 0x600100 = 0x00000001"};
// Switching on turns the order round: 1 goes to 0x600100 first, then 0x600140 goes from 0x10 to
// 0x11, and 0x000140 is written last. The comparison is ordered, so swapping any two steps fails.
const std::vector<std::string> kHead1On = {"write 4 0x600100 = 0x00000001", "read 4 0x600140 = 0x00000010",
                                           "write 4 0x600140 = 0x00000011", "write 4 0x000140 = 0x00000001"};
// The second head uses the same steps with its registers 0x2000 higher.
const std::vector<std::string> kHead2Off = {"read 4 0x602140 = 0x00000010", "write 4 0x602140 = 0x00000010",
                                            "write 4 0x602100 = 0x00000001"};
// The final write goes to 0x000140 as for the first head: that register is shared, and only the
// 0x60xxxx ones move by 0x2000.
const std::vector<std::string> kHead2On = {"write 4 0x602100 = 0x00000001", "read 4 0x602140 = 0x00000010",
                                           "write 4 0x602140 = 0x00000011", "write 4 0x000140 = 0x00000001"};

// Head field 0 selects the kHead1 lists and field 1 the kHead2 lists. The last case shows that 7
// also means the second head and that 0x80 switches on although its bit 0 is clear, so the enable
// byte is tested for nonzero and not masked.
INSTANTIATE_TEST_SUITE_P(HeadsAndEnables, VblankSwitch,
                         ::testing::Values(VblankCase{"Head0Off", 0, 0, kHead1Off},
                                           VblankCase{"Head0On", 0, 1, kHead1On},
                                           VblankCase{"Head1Off", 1, 0, kHead2Off},
                                           VblankCase{"Head1On", 1, 1, kHead2On},
                                           VblankCase{"Head7Enable80IsHead2On", 7, 0x80, kHead2On}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Configuration space ----------------------------------------------------------

struct ConfigReadCase {
  const char* name;
  // Offset and size are sent as full 32-bit fields, of which the request uses only the low byte.
  uint32_t offset_field;
  uint32_t size_field;
  std::string call;  // what the PCI module is asked
  // What must appear in the field at offset 12 afterwards.
  uint32_t value;
};

class ConfigRead : public ControlTest, public ::testing::WithParamInterface<ConfigReadCase> {};

// The record names no bus, device or function. The call must carry 1, 0, 0, the slot of the card
// that the descriptor was opened on.
TEST_P(ConfigRead, AsksTheCardsOwnFunctionWithTheLowBytes)
{
  open_one();
  Record record(CARD_REQUEST_MAGIC);
  record.put32(4, GetParam().offset_field);
  record.put32(8, GetParam().size_field);
  Record expected = record;
  expected.put32(12, GetParam().value);

  EXPECT_EQ(control(CARD_READ_PCI_CONFIG, record.data()), B_OK);
  EXPECT_EQ(record.bytes, expected.bytes);
  EXPECT_EQ(bus_calls(), std::vector<std::string>{GetParam().call});
}

// Offset 0x104 is cut to 0x04 and size 0x302 to 2. Sizes 0, 3 and 255 are passed to the module as
// they are; it answers with all ones, and the request still returns B_OK with that value in the
// record.
INSTANTIATE_TEST_SUITE_P(
    Accesses, ConfigRead,
    ::testing::Values(
        ConfigReadCase{"VendorAndDevice", 0, 4, "pci.read_pci_config(1, 0, 0, 0x0, 4) = 0x11010de",
                       0x011010DE},
        ConfigReadCase{"Offset104IsOffset4", 0x104, 2, "pci.read_pci_config(1, 0, 0, 0x4, 2) = 0x6", 0x0006},
        ConfigReadCase{"SizeByteAlone", 0x2, 0x302, "pci.read_pci_config(1, 0, 0, 0x2, 2) = 0x110", 0x0110},
        ConfigReadCase{"Size0", 0, 0, "pci.read_pci_config(1, 0, 0, 0x0, 0) = 0xffffffff", 0xFFFFFFFF},
        ConfigReadCase{"Size3", 0, 3, "pci.read_pci_config(1, 0, 0, 0x0, 3) = 0xffffffff", 0xFFFFFFFF},
        ConfigReadCase{"Size255", 0, 255, "pci.read_pci_config(1, 0, 0, 0x0, 255) = 0xffffffff", 0xFFFFFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

// Offset 0x20D is cut to 0x0D and size 0x101 to 1, but the value reaches the module whole. The
// one-byte size then makes only its low byte, 0x40, land in the card.
TEST_F(ControlTest, AConfigWriteReachesTheCardAndLeavesTheRecordUnchanged)
{
  open_one();
  Record record(CARD_REQUEST_MAGIC);
  record.put32(4, 0x20D);  // latency timer
  record.put32(8, 0x101);
  record.put32(12, 0x12345640);
  Record before = record;
  EXPECT_EQ(control(CARD_WRITE_PCI_CONFIG, record.data()), B_OK);
  EXPECT_EQ(record.bytes, before.bytes);
  EXPECT_EQ(bus_calls(), std::vector<std::string>{"pci.write_pci_config(1, 0, 0, 0xd, 1, 0x12345640)"});
  // Reads the simulated device directly, so the check does not depend on the request path it is
  // testing.
  EXPECT_EQ(kernel().pci().find(kSlot)->config_read(0x0D, 1), 0x40u);
}

// Sizes the bridge does not know reach the module as given and touch nothing
// on the bus, the card's own space included. The write lies past the
// header: over the command, base or ROM registers the request refuses it
// before the module sees it (hostile_client_test).
class ConfigWriteOddSize : public ControlTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(ConfigWriteOddSize, ChangesNothingAnywhere)
{
  open_one();
  // The snapshot is taken after the open, so the changes the open makes do not count as a
  // difference.
  auto before = config_snapshot();
  Record record(CARD_REQUEST_MAGIC);
  record.put32(4, 0x40);
  record.put32(8, GetParam());
  record.put32(12, 0);
  EXPECT_EQ(control(CARD_WRITE_PCI_CONFIG, record.data()), B_OK);
  // The parameter is a uint8_t, which to_string promotes to int: 255 appears as the number and not
  // as a character.
  EXPECT_EQ(bus_calls(), std::vector<std::string>{"pci.write_pci_config(1, 0, 0, 0x40, " +
                                                  std::to_string(GetParam()) + ", 0x0)"});
  EXPECT_EQ(config_snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ConfigWriteOddSize, ::testing::Values(0, 3, 255),
                         [](const auto& info) { return "Size" + std::to_string(info.param); });

// ---- AGP --------------------------------------------------------------------------

struct AgpCase {
  const char* name;
  bool module;
  uint8_t index;
  // Expected bytes at offsets 4 and 6. Without the module both are 0; with it, present is 1 and
  // found tells whether the index was accepted.
  uint8_t present, found;
  // True when the module's agp_info must appear from offset 8 on. Otherwise those bytes stay as
  // the client left them.
  bool info_filled;
};

class AgpQuery : public ControlTest, public ::testing::WithParamInterface<AgpCase> {};

// The request returns B_OK in each case, without a module or with a refused index too. The client
// has to look at the present and found bytes to tell the cases apart.
TEST_P(AgpQuery, ReportsWhatTheModuleKnows)
{
  sim::KernelOptions options;
  if (!GetParam().module)
    options.absent_modules = {B_AGP_MODULE_NAME};
  open_one(options);
  Record record(CARD_REQUEST_MAGIC);
  record.put8(5, GetParam().index);
  EXPECT_EQ(control(CARD_QUERY_AGP, record.data()), B_OK);

  Record expected(CARD_REQUEST_MAGIC);
  expected.put8(4, GetParam().present);
  expected.put8(5, GetParam().index);
  expected.put8(6, GetParam().found);
  // The expected info comes from the simulated module itself. Index 0 is fixed here because the
  // one case that fills the info asks for index 0. The struct has to fit in the 56 bytes after
  // offset 8.
  if (GetParam().info_filled) {
    agp_info info;
    ASSERT_EQ(kernel().bus_modules().agp.agp_info_at(0, &info), B_OK);
    std::memcpy(&expected.bytes[8], &info, sizeof(info));
  }
  EXPECT_EQ(record.bytes, expected.bytes);
}

INSTANTIATE_TEST_SUITE_P(Modules, AgpQuery,
                         ::testing::Values(AgpCase{"WithoutModule", false, 0, 0, 0, false},
                                           AgpCase{"KnownIndex", true, 0, 1, 1, true},
                                           AgpCase{"RefusedIndex", true, 1, 1, 0, false},
                                           AgpCase{"RefusedIndex255", true, 255, 1, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reaches the state of the WithoutModule case through the machine description instead of
// absent_modules. The slot and ids in the text have to match kPath, or the open below fails.
TEST_F(ControlTest, AMachineFileCanLeaveTheAgpModuleOut)
{
  auto parsed =
      sim::parse_machine_toml("agp_module = false\n[[device]]\nslot = \"01:00.0\"\nid = \"10de:0110\"\n"
                              "class = 0x030000\nirq = 11\npin = 1\n"
                              "bars = [{ size = \"16M\" }, { size = \"16M\", prefetchable = true }]\n",
                              "no-agp.toml");
  ASSERT_TRUE(parsed) << parsed.error().message();
  start(*parsed);
  sim::UserTeam accelerant(kernel(), devices(), "accelerant");
  int fd = accelerant.open(kPath);
  ASSERT_GE(fd, 0);
  Record record(CARD_REQUEST_MAGIC);
  EXPECT_EQ(accelerant.ioctl(fd, CARD_QUERY_AGP, record.data(), 64), B_OK);
  // Offset 4 is the present byte and offset 6 the found byte; both were 0xEE before the request,
  // so the zeros were written by it.
  EXPECT_EQ((std::array<uint8_t, 2>{record.bytes[4], record.bytes[6]}), (std::array<uint8_t, 2>{0, 0}));
  accelerant.end();
}

// The low three bits go in as 7 and come back as 2, while the other bits pass unchanged:
// 0x1F000307 becomes 0x1F000302. Byte 4 becomes 1 to say that a module took the command.
TEST_F(ControlTest, AnAgpCommandComesBackAsTheBridgeAcceptedIt)
{
  open_one();
  Record record(CARD_REQUEST_MAGIC);
  record.put32(8, 0x1F000307);
  EXPECT_EQ(control(CARD_AGP_COMMAND, record.data()), B_OK);
  Record expected(CARD_REQUEST_MAGIC);
  expected.put8(4, 1);
  expected.put32(8, 0x1F000302);
  EXPECT_EQ(record.bytes, expected.bytes);
  // The bridge must hold the same value the client was told, so the reply cannot be a mere echo of
  // the request.
  EXPECT_EQ(kernel().bus_modules().agp_command(), 0x1F000302u);
}

// A missing module is not an error here. The request succeeds, byte 4 is 0, and the command field
// is overwritten with 0 so that the client does not take its own value for an accepted one.
TEST_F(ControlTest, AnAgpCommandWithoutTheModuleIsZero)
{
  sim::KernelOptions options;
  options.absent_modules = {B_AGP_MODULE_NAME};
  open_one(options);
  Record record(CARD_REQUEST_MAGIC);
  record.put32(8, 0x1F000302);
  EXPECT_EQ(control(CARD_AGP_COMMAND, record.data()), B_OK);
  Record expected(CARD_REQUEST_MAGIC);
  expected.put8(4, 0);
  expected.put32(8, 0);
  EXPECT_EQ(record.bytes, expected.bytes);
  EXPECT_EQ(hardware_and_lock_calls(), std::vector<std::string>{});
}

// ---- I/O ports ----------------------------------------------------------------------

struct IsaCase {
  const char* name;
  uint32_t op;
  uint8_t width;
  // The single port access expected between the two changes of the command register, as bus_calls
  // prints it.
  std::string port_call;
  uint16_t io_value_after;  // the field after the request
};

class IsaRequest : public ControlTest, public ::testing::WithParamInterface<IsaCase> {};

// The card decodes I/O space for the one access, under the lock: 0x0006
// before, 0x0007 during, 0x0006 after.
TEST_P(IsaRequest, DecodesForTheOneAccessUnderTheLock)
{
  // The setup below switches decoding on by hand, so the command register is checked first to be
  // sure that the request starts from 0x0006.
  open_one();
  ASSERT_EQ(command(), 0x0006);
  // CRTC register 0x11 holds 0xAB and the index points at it.
  kernel().pci().find(kSlot)->config_write(0x04, 2, 0x0007);
  // A 16-bit write to 0x3D4 puts the low byte 0x11 in the index port and the high byte 0xAB in the
  // data port 0x3D5. The card takes it only while bit 0 of its command register is set, hence the
  // writes of 0x0007 and 0x0006 around it.
  kernel().bus_modules().io().write_16(0x3D4, 0xAB11);
  kernel().pci().find(kSlot)->config_write(0x04, 2, 0x0006);
  // Drops the setup's own port write from the trace; bus_calls must list only what the request
  // does.
  kernel().trace().clear();

  Record record(CARD_REQUEST_MAGIC);
  record.put16(4, 0x3D5);
  record.put8(6, GetParam().width);
  // Both bytes differ, so a one-byte write must show 0x5A alone and a one-byte read must clear the
  // 0xCD above it.
  record.put16(8, 0xCD5A);
  Record expected = record;
  expected.put16(8, GetParam().io_value_after);

  EXPECT_EQ(control(GetParam().op, record.data()), B_OK);
  EXPECT_EQ(record.bytes, expected.bytes);
  // The lock counter goes up before the command register is touched and down after decoding is
  // off. The register is read a second time before it is restored, and bit 0 is cleared from that
  // fresh value, 0x7 to 0x6.
  EXPECT_EQ(bus_calls(), (std::vector<std::string>{
                             "atomic_add(1)",
                             "pci.read_pci_config(1, 0, 0, 0x4, 2) = 0x6",
                             "pci.write_pci_config(1, 0, 0, 0x4, 2, 0x7)",
                             GetParam().port_call,
                             "pci.read_pci_config(1, 0, 0, 0x4, 2) = 0x7",
                             "pci.write_pci_config(1, 0, 0, 0x4, 2, 0x6)",
                             "atomic_add(-1)",
                         }));
  EXPECT_EQ(command(), 0x0006);
}

// Only width 1 means a byte; 0, 2 and 255 all give a 16-bit access. A 16-bit read at 0x3D5 takes
// its high byte from the next port, which reads 0xFF, so the result is 0xFFAB.
INSTANTIATE_TEST_SUITE_P(
    Widths, IsaRequest,
    ::testing::Values(
        IsaCase{"Write8", CARD_ISA_WRITE, 1, "isa.write_io_8(0x3d5, 0x5a)", 0xCD5A},
        IsaCase{"Write16Width0", CARD_ISA_WRITE, 0, "isa.write_io_16(0x3d5, 0xcd5a)", 0xCD5A},
        IsaCase{"Write16Width2", CARD_ISA_WRITE, 2, "isa.write_io_16(0x3d5, 0xcd5a)", 0xCD5A},
        IsaCase{"Write16Width255", CARD_ISA_WRITE, 255, "isa.write_io_16(0x3d5, 0xcd5a)", 0xCD5A},
        IsaCase{"Read8ZeroExtends", CARD_ISA_READ, 1, "isa.read_io_8(0x3d5) = 0xab", 0x00AB},
        IsaCase{"Read16Width0", CARD_ISA_READ, 0, "isa.read_io_16(0x3d5) = 0xffab", 0xFFAB},
        IsaCase{"Read16Width2", CARD_ISA_READ, 2, "isa.read_io_16(0x3d5) = 0xffab", 0xFFAB},
        IsaCase{"Read16Width255", CARD_ISA_READ, 255, "isa.read_io_16(0x3d5) = 0xffab", 0xFFAB}),
    [](const auto& info) { return std::string(info.param.name); });

// The request clears bit 0 at the end and does not put back the value it found: a card that starts
// at 0x0007 ends at 0x0006.
TEST_F(ControlTest, AnIsaRequestLeavesIoDecodingOffWhateverItWasBefore)
{
  open_one();
  kernel().pci().find(kSlot)->config_write(0x04, 2, 0x0007);
  Record record(CARD_REQUEST_MAGIC);
  record.put16(4, 0x3CC);
  record.put8(6, 1);
  EXPECT_EQ(control(CARD_ISA_READ, record.data()), B_OK);
  EXPECT_EQ(record.get16(8), 0x0067);  // the misc output register as the BIOS left it
  EXPECT_EQ(command(), 0x0006);
}

// A read whose value cannot be handed back is refused only after the lock is
// released and the card's I/O decoding is off again.
TEST_F(ControlTest, AnIsaReadRefusedOnTheWayBackLeavesNeitherLockNorDecoding)
{
  open_one();
  // The fourth copy has to be the one that hands the value back, as the port read in the trace
  // below confirms. If the request ever makes more or fewer copies, this number must change with
  // it.
  kernel().inject().fail_nth("user_memcpy", 4, B_BAD_ADDRESS);
  Record record(CARD_REQUEST_MAGIC);
  record.put16(4, 0x3CC);
  record.put8(6, 1);
  Record before = record;
  EXPECT_EQ(control(CARD_ISA_READ, record.data()), B_BAD_ADDRESS);
  EXPECT_EQ(record.bytes, before.bytes);
  // The same sequence as for a successful read. The failure comes after the release, so no step of
  // the cleanup may be skipped.
  EXPECT_EQ(bus_calls(), (std::vector<std::string>{
                             "atomic_add(1)",
                             "pci.read_pci_config(1, 0, 0, 0x4, 2) = 0x6",
                             "pci.write_pci_config(1, 0, 0, 0x4, 2, 0x7)",
                             "isa.read_io_8(0x3cc) = 0x67",
                             "pci.read_pci_config(1, 0, 0, 0x4, 2) = 0x7",
                             "pci.write_pci_config(1, 0, 0, 0x4, 2, 0x6)",
                             "atomic_add(-1)",
                         }));
  EXPECT_EQ(command(), 0x0006);
}

// Two clients, two cards on one legacy VGA route (the boot card behind its
// bridge, the other on bus 0), ISA requests at once: each lands on its own
// card, and never do both cards decode I/O space together (the kernel would
// record it).
TEST_F(ControlTest, TwoThreadsOnTwoCardsNeverDecodeTogether)
{
  sim::PciDeviceDesc boot_card = card(0x10DE, 0x0110, 1, 0);
  boot_card.boot_vga = true;
  start_cards({boot_card, card(0x10DE, 0x0322, 0, 0x0B)});
  int fds[2] = {open_card("graphics/10DE_0110_010000"), open_card("graphics/10DE_0322_000B00")};
  ASSERT_GE(fds[0], 0);
  ASSERT_GE(fds[1], 0);
  constexpr int kRounds = 300;
  // Each thread writes only its own element and the test reads both after the joins, so plain ints
  // are enough.
  int mismatches[2] = {0, 0};
  auto client = [&](int which) {
    for (int i = 0; i < kRounds; i++) {
      // Client 0 uses values 0x00 to 0x7F and client 1 values 0x80 to 0xFF, so a byte that came
      // from the other card can never look right.
      uint8_t value = (uint8_t)(which * 0x80 + i % 0x80);
      Record write(CARD_REQUEST_MAGIC);
      write.put16(4, 0x3D4);
      write.put8(6, 2);
      // Index 0x11 in the low byte and the value in the high byte set register 0x11 in one access:
      // value 0x85 is sent as 0x8511. The read is a separate request and relies on the card's
      // index still being 0x11, even if the other client ran in between.
      write.put16(8, (uint16_t)(value << 8 | 0x11));
      Record read(CARD_REQUEST_MAGIC);
      read.put16(4, 0x3D5);
      read.put8(6, 1);
      // The fields end at offset 10, so a length of 12 covers them. A failed write skips the read,
      // and a round adds at most one mismatch.
      if (team().ioctl(fds[which], CARD_ISA_WRITE, write.data(), 12) != B_OK ||
          team().ioctl(fds[which], CARD_ISA_READ, read.data(), 12) != B_OK || read.get16(8) != value)
        mismatches[which]++;
    }
  };
  std::thread first = team().spawn("client 1", [&] { client(0); });
  std::thread second = team().spawn("client 2", [&] { client(1); });
  first.join();
  second.join();

  EXPECT_EQ((std::array<int, 2>{mismatches[0], mismatches[1]}), (std::array<int, 2>{0, 0}));
  auto& io = kernel().bus_modules().io();
  // The last round is 299, and 299 % 128 is 43, so the first card ends with 0x2B and the second
  // with 0xAB.
  EXPECT_EQ(io.vga_registers({1, 0, 0}).crtc[0x11], (kRounds - 1) % 0x80);
  EXPECT_EQ(io.vga_registers({0, 0x0B, 0}).crtc[0x11], 0x80 + (kRounds - 1) % 0x80);
  // With both clients done, no card may still be decoding the VGA ports.
  EXPECT_EQ(io.vga_decoders(), std::vector<sim::PciSlot>{});
}

// ---- Fault injection while requests run ---------------------------------------------

// Requests on two threads at once: every copy each one makes is counted,
// none lost between the threads. A shared area request copies the record
// in and out.
TEST_F(ControlTest, CopiesOfRequestsOnTwoThreadsAreAllCounted)
{
  open_one();
  constexpr int kRequests = 2000;
  int refused[2] = {0, 0};
  auto client = [&](int which) {
    for (int i = 0; i < kRequests; i++) {
      // A fresh record on each thread's own stack, so the threads share the descriptor and the
      // block but no buffer.
      Record record(CARD_REQUEST_MAGIC);
      if (control(CARD_GET_SHARED_AREA, record.data()) != B_OK)
        refused[which]++;
    }
  };
  std::thread first = team().spawn("client 1", [&] { client(0); });
  std::thread second = team().spawn("client 2", [&] { client(1); });
  first.join();
  second.join();
  EXPECT_EQ((std::array<int, 2>{refused[0], refused[1]}), (std::array<int, 2>{0, 0}));
  // Two threads, two copies a request and 2000 requests give 8000. The total is exact, so it also
  // relies on the open making no user_memcpy of its own.
  EXPECT_EQ(kernel().inject().counts().at("user_memcpy"), 2 * 2 * kRequests);
  EXPECT_EQ(kernel().trace().count("user_memcpy"), size_t(2 * 2 * kRequests));
}

// A rule set from one thread while another sends requests takes every
// request that thread sends once it knows the rule is set, from the first;
// and once the rule is cleared, every request is answered again.
TEST_F(ControlTest, ARuleSetWhileRequestsRunTakesTheFirstRequestAfterIt)
{
  open_one();
  // The client sends requests as fast as it can for the whole test and none is checked through the
  // trace, so recording them would only pile up entries.
  kernel().trace().set_enabled(false);
  constexpr int kRounds = 50;
  // 2k - 1: round k's rule is set; 2k: it is cleared; -1: it is being set
  // or cleared.
  std::atomic<int> phase{0};
  std::atomic<bool> stop{false};
  int answered_under_rule = 0;  // requests answered while a rule was set all along
  int refused_with_none = 0;    // requests refused while no rule was set all along
  int refused = 0;
  std::thread client = team().spawn("client", [&] {
    while (!stop.load()) {
      // The phase is read on both sides of the request. Values other than -1 never repeat, so two
      // equal readings of 0 or more prove that the rule did not change in between.
      int before = phase.load();
      Record record(CARD_REQUEST_MAGIC);
      status_t status = control(CARD_GET_SHARED_AREA, record.data());
      int after = phase.load();
      // Counts refusals before the phase is judged, those during a change included, because the
      // total is compared with the injector's own count.
      refused += status != B_OK;
      if (before != after || before < 0)
        continue;  // the rule changed during the request: either answer is right
      if (before % 2 == 1 && status == B_OK)
        answered_under_rule++;
      if (before % 2 == 0 && status != B_OK)
        refused_with_none++;
    }
  });
  for (int round = 1; round <= kRounds; round++) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The -1 must be stored before the rule changes and the new phase after it. Otherwise a
    // request could read a settled phase while the rule is still changing and be counted as a
    // wrong answer. Round 3, for example, goes -1, 5, -1, 6.
    phase.store(-1);
    // Persistent, so the rule fails each copy from the first one on until it is cleared, and not a
    // single copy only.
    kernel().inject().fail_nth("user_memcpy", 1, B_BAD_ADDRESS, /*persistent=*/true);
    phase.store(2 * round - 1);
    // Leaves the client time to send requests under the rule; the sleep at the top of the loop
    // does the same for the time without one.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    phase.store(-1);
    kernel().inject().clear();
    phase.store(2 * round);
  }
  stop.store(true);
  // The three counters are plain ints written by the client, so they may be read only after this
  // join.
  client.join();
  kernel().trace().set_enabled(true);
  EXPECT_EQ(answered_under_rule, 0);
  EXPECT_EQ(refused_with_none, 0);
  // A request stops at its first failed copy, so each refusal matches exactly one injected
  // failure. The count is read after the last clear, so it has to run on across clears.
  EXPECT_EQ(kernel().inject().injected(), refused);
  // Guards against an empty pass: had no request met a rule, the checks above would hold without
  // proving anything.
  EXPECT_GT(refused, 0);
}

// ---- Bad addresses ------------------------------------------------------------------

enum class Where { null, kernel, unmapped, other_teams_clone };

std::string where_name(Where where)
{
  switch (where) {
    case Where::null:
      return "Null";
    case Where::kernel:
      return "Kernel";
    case Where::unmapped:
      return "Unmapped";
    case Where::other_teams_clone:
      return "OtherTeamsClone";
  }
  // Reached only for a value outside the enum. The switch has no default, so a compiler can warn
  // when a new kind is added without a name.
  return "";
}

// Supplies the addresses that a request must not accept, and a view of the block's bytes that
// shows whether anything was written through them.
class BadAddresses : public ControlTest {
 protected:
  void SetUp() override
  {
    ControlTest::SetUp();
    // A page with no access at all: no mapping a copy could use, and one
    // the host cannot hand to anybody else while the test holds it.
    hole_ = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // mmap reports failure with MAP_FAILED and not with a null pointer.
    ASSERT_NE(hole_, MAP_FAILED);
  }

  void TearDown() override
  {
    munmap(hole_, 4096);
    // The second team was built on this fixture's kernel and devices, so it goes before the base
    // class tears down.
    other_.reset();
    ControlTest::TearDown();
  }

  // An address of the kind asked for; a kernel one points into the card's
  // shared block (its kernel mapping), whose bytes the test watches.
  void* address(Where where)
  {
    // The kernel and clone cases look up the card's shared block, so a card must be open before
    // this is called.
    switch (where) {
      case Where::null:
        return nullptr;
      case Where::kernel:
        // Offset 0x100 is the start of the window that kernel_bytes copies; the two must stay in
        // step.
        return static_cast<uint8_t*>(kernel_area(kKey + " shared")->address) + 0x100;
      case Where::unmapped:
        return hole_ + 64;
      case Where::other_teams_clone: {
        // Another client's clone of the same block: mapped, writable, and
        // still no memory of the team that sends the request.
        other_.emplace(kernel(), devices(), "another client");
        void* clone = nullptr;
        area_id id = other_->clone_area("another client's block", &clone, B_ANY_ADDRESS,
                                        B_READ_AREA | B_WRITE_AREA, kernel_area(kKey + " shared")->id);
        // An expectation, because gtest's ASSERT macros return without a value and cannot be used
        // in a function that returns a pointer.
        EXPECT_GE(id, 0);
        // The clone shows the same memory as the block, so a write through it would turn up in
        // kernel_bytes too. The team stays in other_ until TearDown, which keeps the clone mapped
        // during the request.
        return static_cast<uint8_t*>(clone) + 0x100;
      }
    }
    return nullptr;
  }

  // Copies the 64 bytes, the length control passes, so that a later call can be compared with an
  // earlier one.
  std::vector<uint8_t> kernel_bytes()
  {
    auto* base = static_cast<uint8_t*>(kernel_area(kKey + " shared")->address) + 0x100;
    return std::vector<uint8_t>(base, base + 64);
  }

  uint8_t* hole_ = nullptr;
  std::optional<sim::UserTeam> other_;
};

class BadRecord : public BadAddresses, public ::testing::WithParamInterface<std::tuple<uint32_t, Where>> {};

TEST_P(BadRecord, IsRefusedWithNothingWritten)
{
  open_one();
  auto [op, where] = GetParam();
  // A kernel record that would pass the header check, if it were read.
  auto* block = static_cast<uint8_t*>(kernel_area(kKey + " shared")->address) + 0x100;
  uint32_t magic = CARD_REQUEST_MAGIC;
  std::memcpy(block, &magic, 4);
  // Taken after the magic is planted, so the test's own write does not count as a change.
  std::vector<uint8_t> before = kernel_bytes();
  uint16_t command_before = command();

  // The planted magic makes this answer telling: a record read from the kernel block or its clone
  // would pass the header check, so only the address can be the reason for the refusal.
  EXPECT_EQ(control(op, address(where)), B_BAD_ADDRESS);
  EXPECT_EQ(kernel_bytes(), before);
  EXPECT_EQ(command(), command_before);
  EXPECT_EQ(hardware_and_lock_calls(), std::vector<std::string>{}) << "no lock, no configuration, no port";
}

// The signature request and every request with a header.
std::vector<uint32_t> all_codes()
{
  // The signature request is kept out of kPrivateCodes because it looks at no header and would not
  // be refused in BadMagic. Its buffer address must be checked all the same, so it joins the list
  // here.
  std::vector<uint32_t> codes = {B_GET_ACCELERANT_SIGNATURE};
  codes.insert(codes.end(), std::begin(kPrivateCodes), std::end(kPrivateCodes));
  return codes;
}

// Ten codes times four kinds of address make 40 cases.
INSTANTIATE_TEST_SUITE_P(Codes, BadRecord,
                         ::testing::Combine(::testing::ValuesIn(all_codes()),
                                            ::testing::Values(Where::null, Where::kernel, Where::unmapped,
                                                              Where::other_teams_clone)),
                         [](const auto& info) {
                           return "Code" + std::to_string(std::get<0>(info.param)) +
                                  where_name(std::get<1>(info.param));
                         });

class BadPathBuffer : public BadAddresses, public ::testing::WithParamInterface<Where> {};

// Here the record itself is good and only the address inside it, at offset 4, is bad. The checks
// on the record do not cover that second address, so it needs a refusal of its own.
TEST_P(BadPathBuffer, IsRefusedWithNothingWritten)
{
  open_one();
  std::vector<uint8_t> before = kernel_bytes();
  Record record(CARD_REQUEST_MAGIC);
  record.put32(4, (uint32_t)(uintptr_t)address(GetParam()));
  Record record_before = record;
  EXPECT_EQ(control(CARD_GET_DEVICE_PATH, record.data()), B_BAD_ADDRESS);
  EXPECT_EQ(kernel_bytes(), before);
  // The record is writable, yet a refused request must leave it exactly as it was sent.
  EXPECT_EQ(record.bytes, record_before.bytes);
}

INSTANTIATE_TEST_SUITE_P(Buffers, BadPathBuffer,
                         ::testing::Values(Where::null, Where::kernel, Where::unmapped,
                                           Where::other_teams_clone),
                         [](const auto& info) { return where_name(info.param); });

}  // namespace
}  // namespace zelk_test
