// A card's mappings at its first open: which video BIOS image lands in the
// shared block, and the card's configuration registers afterwards.

#include <cstring>
#include <fstream>
#include <vector>

#include "card_fixture.h"

namespace zelk_test {
namespace {

constexpr sim::PciSlot kSlot{1, 0, 0};
const std::string kPath = "graphics/10DE_0110_010000";
const std::string kKey = "10DE_0110_010000";

// Where a card's copy came from.
enum class Source { legacy, rom, none };

struct RomCase {
  std::string name;
  uint32_t rom_size;    // 0: no expansion ROM
  uint32_t image_size;  // 0: a generated image; else an image file of this size
  uint8_t first_byte;   // of the image file
  int refused;          // the map_physical_memory call refused, counted from the open; 0 none
  bool and_later;       // and every later one
  Source source;
};

class RomSource : public CardTest, public ::testing::WithParamInterface<RomCase> {
 protected:
  sim::PciDeviceDesc described_card()
  {
    sim::PciDeviceDesc d = GetParam().rom_size ? card_with_rom(0x10DE, 0x0110, 1, GetParam().rom_size)
                                               : card(0x10DE, 0x0110, 1, 0);
    if (GetParam().image_size) {
      std::vector<uint8_t> image(GetParam().image_size);
      for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<uint8_t>(i * 7 + i / 65536);
      image[0] = GetParam().first_byte;
      image[1] = 0xAA;
      d.rom.image_file = (settings_dir() / "card.rom").string();
      std::ofstream(d.rom.image_file, std::ios::binary)
          .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    return d;
  }
};

TEST_P(RomSource, CopiesTheRightImageAndLeavesTheRegistersAsFound)
{
  start_cards({described_card()});
  auto& fn = dynamic_cast<sim::DisplayCard&>(function(kSlot));
  uint32_t shadow_before = fn.raw_dword(sim::kRomShadowSwitch);
  ASSERT_NE(shadow_before, 0u);  // the chip shadows after reset
  if (GetParam().refused != 0)
    kernel().inject().fail_nth("map_physical_memory", GetParam().refused, B_NO_MEMORY, GetParam().and_later);
  int fd = open_card(kPath);

  EXPECT_EQ(fn.raw_dword(sim::kRomShadowSwitch), shadow_before);
  EXPECT_FALSE(fn.rom_enabled());
  if (GetParam().source == Source::none) {
    EXPECT_EQ(fd, B_NO_MEMORY);
    EXPECT_EQ(kernel().areas().all().size(), 0u);
    return;
  }
  ASSERT_GE(fd, 0);
  shared_block* si = clone_block(kKey);
  ASSERT_NE(si, nullptr);
  std::vector<uint8_t> expected;
  if (GetParam().source == Source::legacy) {
    expected = kernel().pci().boot_vga()->legacy_bios_image();
  } else {
    expected = fn.rom_image();
    expected.resize(ROM_IMAGE_SIZE, 0);  // a smaller ROM: zeros behind it
  }
  EXPECT_EQ(std::vector<uint8_t>(si->rom_copy, si->rom_copy + ROM_IMAGE_SIZE), expected);
  EXPECT_EQ(team().close(fd), B_OK);
}

// The open's map_physical_memory calls: 1 the DMA window, 2 the registers,
// 3 the expansion ROM, 4 the legacy range.
INSTANTIATE_TEST_SUITE_P(
    Roms, RomSource,
    ::testing::Values(RomCase{"NoRomRegister", 0, 0, 0x55, 0, false, Source::legacy},
                      RomCase{"RomWithSignature", 64u << 10, 0, 0x55, 0, false, Source::rom},
                      RomCase{"BadSignature", 64u << 10, 64u << 10, 0x00, 0, false, Source::legacy},
                      RomCase{"RomMappingRefused", 64u << 10, 0, 0x55, 3, false, Source::legacy},
                      RomCase{"BothMappingsRefused", 64u << 10, 0, 0x55, 3, true, Source::none},
                      RomCase{"ImageLargerThanTheCopy", 128u << 10, 128u << 10, 0x55, 0, false, Source::rom},
                      RomCase{"RomSmallerThanTheCopy", 32u << 10, 0, 0x55, 0, false, Source::rom},
                      RomCase{"SmallImageFile", 16u << 10, 16u << 10, 0x55, 0, false, Source::rom}),
    [](const auto& info) { return info.param.name; });

// The legacy range holds the boot card's image: the first display card,
// unless the description names another.
// A card without ROM copies the legacy range when the image there is its
// own, and nothing (zeros) when it names the other card on the bus.
TEST_F(CardTest, TheLegacyRangeHoldsTheBootCardsImage)
{
  for (bool second_boots : {false, true}) {
    sim::PciDeviceDesc first = card(0x10DE, 0x0110, 1, 0);
    sim::PciDeviceDesc second = card_with_rom(0x10DE, 0x0322, 2);
    second.boot_vga = second_boots;
    start_cards({first, second});
    int fd = open_card(kPath);
    ASSERT_GE(fd, 0);
    shared_block* si = clone_block(kKey);
    ASSERT_NE(si, nullptr);
    std::vector<uint8_t> copy(si->rom_copy, si->rom_copy + ROM_IMAGE_SIZE);
    EXPECT_EQ(copy == kernel().pci().boot_vga()->legacy_bios_image(), !second_boots) << second_boots;
    EXPECT_EQ(copy == std::vector<uint8_t>(ROM_IMAGE_SIZE), second_boots) << second_boots;
    EXPECT_EQ(team().close(fd), B_OK);
  }
}

TEST_F(CardTest, TheShadowCopyDiffersFromTheRom)
{
  start_cards({card_with_rom(0x10DE, 0x0110, 1)});
  auto& fn = dynamic_cast<sim::DisplayCard&>(function(kSlot));
  EXPECT_NE(fn.shadow_image(), fn.rom_image());
  EXPECT_EQ(fn.shadow_image()[0], 0x55);
  EXPECT_EQ(fn.shadow_image()[1], 0xAA);
}

TEST_F(CardTest, RomDecodingOnBeforeTheOpenIsOffAfterIt)
{
  start_cards({card_with_rom(0x10DE, 0x0110, 1)});
  auto& fn = function(kSlot);
  fn.set_raw_dword(0x30, fn.raw_dword(0x30) | 1);
  ASSERT_TRUE(fn.rom_enabled());
  int fd = open_card(kPath);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(fn.rom_enabled());
  EXPECT_EQ(team().close(fd), B_OK);
}

TEST_F(CardTest, CommandRegisterAfterMappingAndUnmapping)
{
  start_cards({card(0x10DE, 0x0110, 1, 0)});
  auto& fn = function(kSlot);
  ASSERT_EQ(fn.command() & 0x7, 0x3);  // as the firmware left it: I/O and memory
  int fd = open_card(kPath);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fn.command() & 0x7, 0x6);  // memory and bus master, no I/O
  EXPECT_EQ(team().close(fd), B_OK);
  EXPECT_EQ(fn.command() & 0x7, 0x4);  // bus master kept
}

TEST_F(CardTest, UnmappingClearsTheStatusBitsThatReadOne)
{
  start_cards({card(0x10DE, 0x0110, 1, 0)});
  auto& fn = function(kSlot);
  int fd = open_card(kPath);
  ASSERT_GE(fd, 0);
  constexpr uint32_t kReceivedMasterAbort = 1u << 13;
  fn.set_raw_dword(0x04, fn.raw_dword(0x04) | kReceivedMasterAbort << 16);
  EXPECT_EQ(team().close(fd), B_OK);
  EXPECT_EQ(fn.status() & kReceivedMasterAbort, 0u);
}

}  // namespace
}  // namespace zelk_test
