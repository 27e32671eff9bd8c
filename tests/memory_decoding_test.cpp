// A card's register aperture answers only while the card decodes memory
// (bit 1 of its command register): with decoding off, a load gets all ones,
// a store is lost, the card's registers see neither, and the kernel reports
// the access as a fault.

#include "sim/pci/pci_bus.h"
#include "trap_fixture.h"

namespace zelk_test {
namespace {

// Switches one bit in the first card's configuration space, has the driver make a single access to
// one enable register, and compares the value loaded, the logged accesses, the register's content
// and the reported faults with a table row. The bit is changed directly on the simulated PCI
// function, after the cards are started. A second test turns decoding off and on again within one
// run.
constexpr uint8_t kCommand = 0x04;
constexpr uint16_t kMemorySpace = 0x0002;
constexpr uint32_t kEnable1 = 0x600140;

struct DecodingCase {
  std::string name;
  bool decoding;
  bool store;
  unsigned width;  // bytes of a load
  // Stays 0 in the store rows, which load nothing. A refused byte load gives 0xFF, all ones of one
  // byte, not 0xFFFFFFFF.
  uint32_t loaded;
  std::vector<std::string> accesses;  // what the card's registers see
  std::vector<std::string> faults;
};

class MemoryDecoding : public TrappedCard, public ::testing::WithParamInterface<DecodingCase> {
 protected:
  // Changes bit 1 alone and writes the other command bits back as read: 0x0006 becomes 0x0004 when
  // switched off.
  void set_decoding(bool on)
  {
    sim::PciFunction& f = *kernel().pci().find(cards_[0].slot);
    uint16_t command = (uint16_t)f.config_read(kCommand, 2);
    f.config_write(kCommand, 2, on ? command | kMemorySpace : command & ~kMemorySpace);
  }
};

TEST_P(MemoryDecoding, DecidesWhetherTheRegistersAnswer)
{
  const DecodingCase& c = GetParam();
  start_cards();
  // Discards what was logged so far, so that the comparison below covers the access under test
  // alone.
  accesses();
  set_decoding(c.decoding);
  uint32_t loaded = 0;
  if (c.store)
    call<void>("mmio_write", kEnable1, 0x11u);
  else if (c.width == 1)
    loaded = call<uint32_t>("mmio_read8", kEnable1);
  else
    loaded = call<uint32_t>("mmio_read", kEnable1);
  EXPECT_EQ(loaded, c.loaded);
  EXPECT_EQ(accesses(), c.accesses);
  // Looks into the model itself, which works with decoding off too. The register starts at 0x10,
  // and 0x11 shows up if the store got through.
  EXPECT_EQ(registers().peek(kEnable1), c.store && c.decoding ? 0x11u : 0x10u);
  std::vector<std::string> faults;
  for (const auto& f : take_faults())
    faults.push_back(f.kind + ": " + f.message);
  EXPECT_EQ(faults, c.faults);
}

const std::string kCard = "01:00.0";

INSTANTIATE_TEST_SUITE_P(
    Accesses, MemoryDecoding,
    ::testing::Values(
        DecodingCase{"LoadWhileDecoding", true, false, 4, 0x10, {"read 4 0x600140 = 0x00000010"}, {}},
        DecodingCase{"StoreWhileDecoding", true, true, 4, 0, {"write 4 0x600140 = 0x00000011"}, {}},
        DecodingCase{"LoadWhileOff",
                     false,
                     false,
                     4,
                     0xFFFFFFFF,
                     {},
                     {"memory decoding off: read of the register aperture at 0x600140 of " + kCard}},
        DecodingCase{"ByteLoadWhileOff",
                     false,
                     false,
                     1,
                     0xFF,
                     {},
                     {"memory decoding off: read of the register aperture at 0x600140 of " + kCard}},
        DecodingCase{"StoreWhileOff",
                     false,
                     true,
                     4,
                     0,
                     {},
                     {"memory decoding off: write of the register aperture at 0x600140 of " + kCard}}),
    [](const auto& info) { return info.param.name; });

TEST_F(MemoryDecoding, TheRegistersAnswerAgainOnceDecodingIsBack)
{
  start_cards();
  set_decoding(false);
  call<void>("mmio_write", kEnable1, 0x11u);
  // Takes the fault of the lost store before decoding returns.
  EXPECT_EQ(take_faults().size(), 1u);
  set_decoding(true);
  call<void>("mmio_write", kEnable1, 0x11u);
  EXPECT_EQ(call<uint32_t>("mmio_read", kEnable1), 0x11u);
  EXPECT_EQ(registers().peek(kEnable1), 0x11u);
}

}  // namespace
}  // namespace zelk_test
