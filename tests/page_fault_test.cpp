// The page-fault trap: the driver's own volatile loads and stores through the
// kernel's mapping of a card's registers reach the card's register model,
// each one, in order, with the card's semantics; read-only areas refuse
// stores; a fault anywhere else is still a crash.

#include <atomic>
#include <thread>

#include "sim/trap/mov_decoder.h"
#include "sim/trap/page_faults.h"
#include "trap_fixture.h"

namespace zelk_test {
namespace {

using sim::MovInstruction;
using sim::NvRegisters;

// ---- The decoder ---------------------------------------------------------------

struct DecodeCase {
  std::string name;
  // Holds the instruction's own bytes; the test adds the padding.
  std::vector<uint8_t> code;
  // Empty when the decoder has to refuse the bytes.
  std::optional<MovInstruction> expected;
};

// Builds the expected decoding of a load: the false says it is no store, and the immediate is 0.
// The length counts the whole instruction, with prefixes, addressing bytes and displacement,
// because execution resumes that many bytes further on. For 8B 55 08 it is load(3, 2): three
// bytes, into register 2, which is EDX.
MovInstruction load(uint8_t length, int8_t reg, uint8_t width = 4,
                    MovInstruction::Extend extend = MovInstruction::Extend::none)
{
  return {length, false, width, reg, 0, extend};
}
// The register is its number in the x86 encoding, so its meaning depends on the width: number 4 is
// AH in a one-byte store but ESP in a four-byte one.
MovInstruction store(uint8_t length, int8_t reg, uint8_t width = 4) { return {length, true, width, reg, 0}; }
// A register of -1 marks a value that comes from the instruction itself.
MovInstruction store_immediate(uint8_t length, uint32_t value, uint8_t width = 4)
{
  return {length, true, width, -1, value};
}

class Decoder : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoder, KnowsTheMovForms)
{
  std::vector<uint8_t> code = GetParam().code;
  // Pads with NOPs to 16 bytes. An x86 instruction has at most 15, so a decoder that looks ahead
  // stays inside the vector, and the length it reports has to come from the encoding, not from
  // where the bytes end.
  code.resize(16, 0x90);
  EXPECT_EQ(sim::decode_mov(code.data()), GetParam().expected);
}

using Z = MovInstruction::Extend;
// The rows are 32-bit encodings, in which A1 and A3 carry a four-byte offset. As an example, 8B 84
// 24 00 01 60 00 is an opcode, a ModRM byte (register 0, index byte follows), the index byte and a
// four-byte displacement: 1 + 1 + 1 + 4 = 7. The last four rows have to be refused: C1 names a
// register instead of memory, 09 and 83 are arithmetic, and the 08 after C7 puts 1 in the ModRM
// digit, where the mov form needs 0.
INSTANTIATE_TEST_SUITE_P(
    Instructions, Decoder,
    ::testing::Values(
        DecodeCase{"LoadThroughRegister", {0x8B, 0x01}, load(2, 0)},
        DecodeCase{"LoadWithByteDisplacement", {0x8B, 0x55, 0x08}, load(3, 2)},
        DecodeCase{
            "LoadWithIndexAndWordDisplacement", {0x8B, 0x84, 0x24, 0x00, 0x01, 0x60, 0x00}, load(7, 0)},
        DecodeCase{"LoadWithIndexAndNoBase", {0x8B, 0x04, 0x8D, 0x00, 0x00, 0x00, 0x00}, load(7, 0)},
        DecodeCase{"LoadFromAbsoluteAddress", {0x8B, 0x3D, 0x44, 0x33, 0x22, 0x11}, load(6, 7)},
        DecodeCase{"LoadIntoEaxFromOffset", {0xA1, 0x00, 0x10, 0x00, 0x00}, load(5, 0)},
        DecodeCase{"StoreOfRegister", {0x89, 0x18}, store(2, 3)},
        DecodeCase{"StoreOfEaxToOffset", {0xA3, 0x00, 0x10, 0x00, 0x00}, store(5, 0)},
        DecodeCase{"StoreOfImmediateWithWordDisplacement",
                   {0xC7, 0x80, 0x00, 0x01, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00},
                   store_immediate(10, 1)},
        DecodeCase{"StoreOfImmediateWithIndex",
                   {0xC7, 0x44, 0x24, 0x04, 0x78, 0x56, 0x34, 0x12},
                   store_immediate(8, 0x12345678)},
        DecodeCase{"SixteenBitStore", {0x66, 0x89, 0x08}, store(3, 1, 2)},
        DecodeCase{"SixteenBitImmediate", {0x66, 0xC7, 0x00, 0x34, 0x12}, store_immediate(5, 0x1234, 2)},
        DecodeCase{"ByteStoreOfAh", {0x88, 0x20}, store(2, 4, 1)},
        DecodeCase{"ByteImmediate", {0xC6, 0x00, 0x7F}, store_immediate(3, 0x7F, 1)},
        DecodeCase{"ByteLoadZeroExtended", {0x0F, 0xB6, 0x00}, load(3, 0, 1, Z::zero)},
        DecodeCase{"WordLoadSignExtended", {0x0F, 0xBF, 0x48, 0x02}, load(4, 1, 2, Z::sign)},
        DecodeCase{"SegmentPrefixIsSkipped", {0x3E, 0x8B, 0x00}, load(3, 0)},
        DecodeCase{"RegisterToRegisterIsNotAMemoryAccess", {0x8B, 0xC1}, std::nullopt},
        DecodeCase{"OrIntoMemoryIsNotAMov", {0x09, 0x08}, std::nullopt},
        DecodeCase{"AddImmediateIsNotAMov", {0x83, 0x00, 0x01}, std::nullopt},
        DecodeCase{"C7WithAnotherDigitIsNotAMov", {0xC7, 0x08, 0x01, 0x00, 0x00, 0x00}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---- Register semantics, through the driver's own accesses -------------------------

struct Step {
  // Reads and writes run through the driver's code and so through the trap; a vertical blank is
  // raised on the model directly.
  enum Kind { read, write, vertical_blank } kind;
  uint32_t offset;  // the head for a vertical blank
  // Used by write steps alone.
  uint32_t value = 0;
};

struct SemanticsCase {
  std::string name;
  std::vector<Step> steps;
  // The expected log. A vertical blank adds no line to it, so this list can be shorter than the
  // steps.
  std::vector<std::string> accesses;
};

class RegisterSemantics : public TrappedCard, public ::testing::WithParamInterface<SemanticsCase> {};

TEST_P(RegisterSemantics, AreTheCards)
{
  start_cards();
  for (const Step& step : GetParam().steps) {
    // The loaded value is not checked here, since the log line of a read carries the value the
    // model answered with.
    if (step.kind == Step::read)
      call<uint32_t>("mmio_read", step.offset);
    else if (step.kind == Step::write)
      call<void>("mmio_write", step.offset, step.value);
    else
      registers().vertical_blank((int)step.offset);
  }
  EXPECT_EQ(accesses(), GetParam().accesses);
}

constexpr Step read(uint32_t offset) { return {Step::read, offset}; }
constexpr Step write(uint32_t offset, uint32_t value) { return {Step::write, offset, value}; }
// The head number travels in the offset field.
constexpr Step vblank(uint32_t head) { return {Step::vertical_blank, head}; }

// The second head's registers lie 0x2000 above the first's: 0x600100 and 0x602100 are the status
// words, 0x600140 and 0x602140 the enables. A logged write shows the value the driver stored, not
// what the register kept. Writing 0xFFFFFFFE to a pending status sets every bit but bit 0, so the
// log has that value while the next read still gives 1.
INSTANTIATE_TEST_SUITE_P(
    Registers, RegisterSemantics,
    ::testing::Values(SemanticsCase{"StatusReadsNeverClearIt",
                                    {vblank(0), read(0x600100), read(0x600100)},
                                    {"read 4 0x600100 = 0x00000001", "read 4 0x600100 = 0x00000001"}},
                      SemanticsCase{"StatusWriteOfOneClearsIt",
                                    {vblank(0), write(0x600100, 1), read(0x600100)},
                                    {"write 4 0x600100 = 0x00000001", "read 4 0x600100 = 0x00000000"}},
                      SemanticsCase{"StatusWriteOfZeroLeavesItPending",
                                    {vblank(1), write(0x602100, 0), read(0x602100)},
                                    {"write 4 0x602100 = 0x00000000", "read 4 0x602100 = 0x00000001"}},
                      SemanticsCase{"StatusIgnoresItsOtherBits",
                                    {vblank(0), write(0x600100, 0xFFFFFFFE), read(0x600100)},
                                    {"write 4 0x600100 = 0xFFFFFFFE", "read 4 0x600100 = 0x00000001"}},
                      SemanticsCase{"HeadsHaveTheirOwnStatus",
                                    {vblank(1), read(0x600100), read(0x602100)},
                                    {"read 4 0x600100 = 0x00000000", "read 4 0x602100 = 0x00000001"}},
                      SemanticsCase{"EnablesComeUpWithOtherBitsSet",
                                    {read(0x600140), read(0x602140)},
                                    {"read 4 0x600140 = 0x00000010", "read 4 0x602140 = 0x00000010"}},
                      SemanticsCase{
                          "EnablesReadBackWhatWasWritten",
                          {write(0x600140, 0x11), read(0x600140), write(0x602140, 0), read(0x602140)},
                          {"write 4 0x600140 = 0x00000011", "read 4 0x600140 = 0x00000011",
                           "write 4 0x602140 = 0x00000000", "read 4 0x602140 = 0x00000000"}},
                      SemanticsCase{"MasterEnableIsAWrittenWord",
                                    {write(0x000140, 1), write(0x000140, 0)},
                                    {"write 4 0x000140 = 0x00000001", "write 4 0x000140 = 0x00000000"}},
                      SemanticsCase{"OtherWordsHoldWhatIsWritten",
                                    {write(0x001000, 0xDEADBEEF), read(0x001000), read(0x001004)},
                                    {"write 4 0x001000 = 0xDEADBEEF", "read 4 0x001000 = 0xDEADBEEF",
                                     "read 4 0x001004 = 0x00000000"}}),
    [](const auto& info) { return info.param.name; });

// ---- Widths and instructions ---------------------------------------------------

TEST_F(TrappedCard, NarrowAccessesAddressTheirBytes)
{
  start_cards();
  // Little-endian order puts the bytes 34 12 FF 80 at 0x1000 to 0x1003. The byte at 0x1001 is
  // therefore 0x12, the upper half is 0x80FF, and the 0x80 at 0x1003 reads as -128 once
  // sign-extended.
  call<void>("mmio_write", 0x1000u, 0x80FF1234u);
  EXPECT_EQ(call<uint32_t>("mmio_read8", 0x1001u), 0x12u);
  EXPECT_EQ(call<int32_t>("mmio_read8_signed", 0x1003u), -128);
  EXPECT_EQ(call<uint32_t>("mmio_read16", 0x1002u), 0x80FFu);
  // The byte store turns the lowest 0x34 into 0xAB and the 16-bit store replaces the upper half,
  // while the 0x12 at 0x1001 has to survive: 0x567812AB.
  call<void>("mmio_write8", 0x1000u, (uint8_t)0xAB);
  call<void>("mmio_write16", 0x1002u, (uint16_t)0x5678);
  EXPECT_EQ(call<uint32_t>("mmio_read", 0x1000u), 0x567812ABu);
  // The model sees the raw byte 0x80 for the signed load; the sign extension happens on the
  // processor's side, so it does not appear in the log.
  EXPECT_EQ(accesses(), (std::vector<std::string>{
                            "write 4 0x001000 = 0x80FF1234",
                            "read 1 0x001001 = 0x00000012",
                            "read 1 0x001003 = 0x00000080",
                            "read 2 0x001002 = 0x000080FF",
                            "write 1 0x001000 = 0x000000AB",
                            "write 2 0x001002 = 0x00005678",
                            "read 4 0x001000 = 0x567812AB",
                        }));
}

TEST_F(TrappedCard, AStoreOfAnImmediateIsOneWrite)
{
  start_cards();
  // Makes the status pending first, so that the final 0 proves the acknowledging write cleared it.
  registers().vertical_blank(0);
  call<void>("mmio_ack_crtc1");
  EXPECT_EQ(accesses(), std::vector<std::string>{"write 4 0x600100 = 0x00000001"});
  EXPECT_EQ(registers().peek(0x600100), 0u);
}

TEST_F(TrappedCard, AnotherInstructionIsSteppedAsAReadAndAWrite)
{
  start_cards();
  // The counter is shared by the whole process and other tests may have raised it, so the check is
  // on the difference.
  uint64_t stepped = sim::PageFaults::counts().stepped;
  // An or into memory is no mov, so the decoder refuses it and the trap steps the instruction
  // instead. It reads 0x10 and writes back 0x10 | 0x01 = 0x11, and both halves have to appear in
  // the log.
  call<void>("mmio_or", 0x600140u, 0x1u);
  EXPECT_EQ(accesses(),
            (std::vector<std::string>{"read 4 0x600140 = 0x00000010", "write 4 0x600140 = 0x00000011"}));
  EXPECT_EQ(sim::PageFaults::counts().stepped, stepped + 1);
  EXPECT_EQ(registers().peek(0x600140), 0x11u);
}

TEST_F(TrappedCard, AUserCloneOfTheRegistersIsTrappedToo)
{
  start_cards();
  // Local to the test body, so the team ends before the fixture tears down the kernel it refers
  // to.
  sim::UserTeam client(kernel(), devices(), "client");
  void* address = nullptr;
  area_id regs = kernel().areas().find_by_name("mmio regs")->id;
  ASSERT_GE(client.clone_area("client regs", &address, B_ANY_ADDRESS, B_READ_AREA | B_WRITE_AREA, regs), 0);
  auto* words = static_cast<volatile uint32_t*>(address);
  // The test itself stores here, without the driver. Register offsets count bytes and the pointer
  // counts words, hence the division by 4; volatile keeps both the store and the load that follows
  // as real accesses.
  words[0x600140 / 4] = 0x13;
  EXPECT_EQ(words[0x600140 / 4], 0x13u);
  EXPECT_EQ(accesses(),
            (std::vector<std::string>{"write 4 0x600140 = 0x00000013", "read 4 0x600140 = 0x00000013"}));
}

// Two threads at once: one whose every access is stepped on an opened page,
// one storing with plain movs to the same page. No access is lost, none
// reaches the page past the model, and each thread's accesses keep their order.
TEST_F(TrappedCard, ConcurrentAccessesAreEachSeenOnce)
{
  start_cards();
  // The two threads use neighbouring words, 0x2000 and 0x2004, of one 4 KiB page. They compete for
  // the same page, yet the offset still tells whose access a log entry is.
  constexpr uint32_t kAdds = 300, kStores = 3000;
  std::thread adder([&] { call<void>("mmio_add_ones", 0x2000u, kAdds); });
  std::thread storer([&] { call<void>("mmio_store_sequence", 0x2004u, kStores); });
  adder.join();
  storer.join();
  std::vector<uint32_t> stored;
  uint32_t reads = 0, writes = 0, last_write = 0;
  bool paired = true;
  // The log mixes both threads in the order the model saw them, so each entry is checked only
  // against earlier ones of the same word.
  for (const auto& a : registers().take_accesses()) {
    if (a.offset == 0x2004) {
      stored.push_back(a.value);
    } else if (a.offset == 0x2000) {
      // A read of n is followed, for this word, by the write of n + 1.
      if (a.write) {
        // With last_write starting at 0, the first read has to give 0 and the first write 1, the
        // next pair 1 and 2, and so on. A write without its read fails the count check, also at
        // the start, where reads - 1 wraps around to a huge number. Once false, paired stays
        // false.
        paired = paired && a.value == last_write + 1 && writes == reads - 1;
        last_write = a.value;
        writes++;
      } else {
        paired = paired && a.value == last_write && reads == writes;
        reads++;
      }
    }
  }
  // The storer writes 0, 1, 2 up to 2999. Comparing the whole vector catches a lost, doubled or
  // reordered store at once.
  std::vector<uint32_t> expected(kStores);
  for (uint32_t i = 0; i < kStores; i++)
    expected[i] = i;
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(reads, kAdds);
  EXPECT_EQ(writes, kAdds);
  EXPECT_TRUE(paired);
  // Adding one 300 times from 0 leaves 300 only if no increment was overwritten.
  EXPECT_EQ(registers().peek(0x2000), kAdds);
}

// Threads that start while an instruction is stepped are parked as well:
// a store of one that ran while the page was open would bypass the model.
TEST_F(TrappedCard, ThreadsStartedDuringStepsAreParkedToo)
{
  start_cards();
  // The adder runs long enough for many batches of short-lived threads to start while it is being
  // stepped. Their word, 0x2400, lies in the same 4 KiB page as 0x2000.
  constexpr uint32_t kAdds = 3000, kBatches = 150, kBatch = 8, kStores = 4;
  // Atomic because the adder thread clears it while the main thread polls it.
  std::atomic<bool> adding{true};
  std::thread adder([&] {
    call<void>("mmio_add_ones", 0x2000u, kAdds);
    adding = false;
  });
  uint32_t started = 0;
  // Ends early once the adder is done, as threads started later would meet no step. The number of
  // batches thus varies from run to run, which is why started is counted rather than computed.
  for (uint32_t b = 0; b < kBatches && adding; b++) {
    std::vector<std::thread> batch;
    for (uint32_t i = 0; i < kBatch; i++)
      batch.emplace_back([&] { call<void>("mmio_store_sequence", 0x2400u, kStores); });
    for (auto& t : batch)
      t.join();
    started += kBatch;
  }
  adder.join();
  uint32_t stores = 0, adds = 0;
  for (const auto& a : registers().take_accesses()) {
    // Each comparison counts as 0 or 1, so these are tallies of the writes per word.
    stores += a.offset == 0x2400 && a.write;
    adds += a.offset == 0x2000 && a.write;
  }
  // Each started thread makes 4 stores, so with 10 batches of 8 the log has to hold 320. All of
  // them go to one word, so its final content could not show a lost one; the count does.
  EXPECT_EQ(stores, started * kStores) << "a store of a thread started during a step bypassed the model";
  EXPECT_EQ(adds, kAdds);
  EXPECT_EQ(registers().peek(0x2000), kAdds);
}

TEST_F(TrappedCard, AnotherCardsRegistersReachItsOwnModel)
{
  start_cards();
  ASSERT_GE(map(1), 0);
  call<void>("mmio_write", 0x600140u, 0x11u);
  // With both cards mapped, the driver's store has to show up in the first card's log and leave
  // the second card's empty.
  EXPECT_EQ(registers(1).accesses(), std::vector<sim::RegisterAccess>{});
  EXPECT_EQ(accesses(0), std::vector<std::string>{"write 4 0x600140 = 0x00000011"});
}

TEST_F(TrappedCard, AnUnmappedApertureIsNoLongerTrapped)
{
  start_cards();
  call<void>("mmio_unmap", 0);
  // Confirms that the area is really gone, so the mapping made next is a new one and not the old
  // one still in place.
  EXPECT_EQ(kernel().areas().find_by_name("mmio regs"), std::nullopt);
  // A fresh mapping of the same aperture is trapped again.
  ASSERT_GE(map(0), 0);
  call<void>("mmio_write", 0x1000u, 7u);
  EXPECT_EQ(accesses(), std::vector<std::string>{"write 4 0x001000 = 0x00000007"});
}

using TrappedCardDeathTest = TrappedCard;

// The suite's name ends in DeathTest, which makes GoogleTest run it ahead of the other suites.
TEST_F(TrappedCardDeathTest, AFaultOutsideTheTrapIsACrash)
{
  // In this style the child process starts the test program anew and runs this test from its top,
  // instead of going on from a bare fork, which is unreliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  start_cards();
  // The pattern is matched against what the dying child prints on standard error; the .* leaves
  // room for details between the address and the reason.
  EXPECT_DEATH(call<uint32_t>("mmio_read_unmapped"),
               "zelk sim: segmentation fault: access to 0x00000010 .* in no trapped range");
}

// ---- Read-only areas ---------------------------------------------------------------

// A read-only view of an area, a writable view of the same memory, and the
// store through the read-only one.
struct ReadOnlyView {
  // Takes an offset in bytes, whereas alias is indexed in words: offset 4 is alias[1].
  std::function<void(uint32_t offset, uint32_t value)> store;
  volatile uint32_t* alias = nullptr;
};

struct ReadOnlyCase {
  std::string name;
  // Takes the base fixture because ReadOnlyArea is declared further down. The table's functions
  // cast back to it, which holds as long as only ReadOnlyArea tests call them.
  std::function<ReadOnlyView(TrappedCard&)> make;
  // The area name the fault has to report, which is that of the view stored through, not of the
  // area it was cloned from.
  std::string area;
};

// The using lines make inherited members public, since the functions in the table are not members
// of the fixture and need to call them.
class ReadOnlyArea : public TrappedCard, public ::testing::WithParamInterface<ReadOnlyCase> {
 public:
  using TrappedCard::bar;
  using TrappedCard::call;
  using TrappedCard::devices;
  using TrappedCard::kernel;
  void TearDown() override
  {
    client.reset();  // the team ends before its kernel
    TrappedCard::TearDown();
  }
  // Filled by the user-team row alone. It is kept in the fixture because the client's mapping is
  // still used after the function that made it has returned.
  std::optional<sim::UserTeam> client;
};

// Clones the area with write permission for the kernel team. Both views share the same memory, so
// a test can fill and inspect what the read-only view covers without storing through that view.
volatile uint32_t* writable_alias(sim::Kernel& kernel, area_id source)
{
  void* address = nullptr;
  kernel.areas().clone("alias", &address, B_ANY_KERNEL_ADDRESS, B_READ_AREA | B_WRITE_AREA, source,
                       sim::kKernelTeam);
  return static_cast<volatile uint32_t*>(address);
}

TEST_P(ReadOnlyArea, RefusesAStoreAndKeepsItsMemory)
{
  start_cards();
  ReadOnlyView view = GetParam().make(*this);
  ASSERT_NE(view.alias, nullptr);
  // Puts a known value in the very word the refused store aims at, so that a store that slips
  // through would be seen.
  view.alias[1] = 0x600DF00D;
  view.store(4, 0xBAD);
  // Execution goes on after the refused store: the fault is recorded rather than fatal, and
  // exactly one is expected.
  auto faults = take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].kind + ": " + faults[0].message,
            "store into a read-only area: area \"" + GetParam().area + "\" at offset 0x4");
  EXPECT_EQ(view.alias[1], 0x600DF00Du);
}

INSTANTIATE_TEST_SUITE_P(
    Views, ReadOnlyArea,
    ::testing::Values(ReadOnlyCase{"CreatedByTheKernel",
                                   [](TrappedCard& t) {
                                     auto& self = static_cast<ReadOnlyArea&>(t);
                                     area_id id = self.call<area_id>("mmio_create_read_only");
                                     // Captures the fixture by reference, which is fine because
                                     // the view lives only inside the test body.
                                     return ReadOnlyView{[&self](uint32_t o, uint32_t v) {
                                                           self.call<void>("mmio_store_read_only", o, v);
                                                         },
                                                         writable_alias(self.kernel(), id)};
                                   },
                                   "read-only area"},
                      ReadOnlyCase{"MappedByTheKernel",
                                   [](TrappedCard& t) {
                                     auto& self = static_cast<ReadOnlyArea&>(t);
                                     area_id id =
                                         self.call<area_id>("mmio_map_read_only", self.bar(0, 1), 0x2000u);
                                     return ReadOnlyView{[&self](uint32_t o, uint32_t v) {
                                                           self.call<void>("mmio_store_read_only", o, v);
                                                         },
                                                         writable_alias(self.kernel(), id)};
                                   },
                                   "read-only mapping"},
                      ReadOnlyCase{
                          "ClonedByAUserTeam",
                          [](TrappedCard& t) {
                            auto& self = static_cast<ReadOnlyArea&>(t);
                            // The source area belongs to the kernel; the client then clones it
                            // with read permission alone, and the store goes through that clone.
                            area_id id = self.call<area_id>("mmio_create_read_only");
                            self.client.emplace(self.kernel(), self.devices(), "client");
                            void* address = nullptr;
                            self.client->clone_area("client view", &address, B_ANY_ADDRESS, B_READ_AREA, id);
                            auto* words = static_cast<volatile uint32_t*>(address);
                            volatile uint32_t* alias = writable_alias(self.kernel(), id);
                            // The pointer is captured by value because the local variable ends
                            // with this function. The store is the test's own code, not a driver
                            // call.
                            return ReadOnlyView{[words](uint32_t o, uint32_t v) { words[o / 4] = v; }, alias};
                          },
                          "client view"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TrappedCard, AReadOnlyAreaReadsAsItsMemory)
{
  start_cards();
  area_id id = call<area_id>("mmio_create_read_only");
  // Word 2 is byte offset 8, the offset the driver loads from below. The value is written through
  // the alias, so reading it back shows that both views share memory.
  writable_alias(kernel(), id)[2] = 0x1234;
  EXPECT_EQ(call<uint32_t>("mmio_load_read_only", 8u), 0x1234u);
}

}  // namespace
}  // namespace zelk_test
