// Listings as real machines print them, run through the driver: each card
// of the listing opens, and maps its register aperture and framebuffer
// where the listing placed them, with the sizes the reader gave them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_fixture.h"
#include "sim/machine/machine.h"
#include "sim/util/text.h"

namespace zelk_test {
namespace {

// Reads lspci listings from the examples folder, starts cards for the devices found, opens the
// published paths and compares the mapped registers and framebuffer with this table. The listing
// goes through load_lspci_file, start_cards and publish in that order, and a card is opened before
// its areas are looked up. Expected lines stand in the order publish returns the paths.
struct ListingRun {
  std::string file;
  // Per published card: "<path>: regs <size>@<physical> framebuffer <size>@<physical>".
  std::vector<std::string> cards;
};

void PrintTo(const ListingRun& c, std::ostream* os) { *os << c.file; }

const ListingRun kListingRuns[] = {
    {"lspci-v-virtual-rom.txt", {"graphics/10DE_0322_010000: regs 16M@dc000000 framebuffer 128M@d0000000"}},
    {"lspci-vn-partial-sizes.txt",
     {"graphics/10DE_0322_000B00: regs 16M@f4000000 framebuffer 64M@f0000000",
      "graphics/10DE_0110_010000: regs 16M@e4000000 framebuffer 128M@d8000000"}},
    {"lspci-vvnn-bridge-vga.txt", {"graphics/10DE_0322_010000: regs 16M@f4000000 framebuffer 128M@e8000000"}},
};

class AListingFromARealMachine : public CardTest, public ::testing::WithParamInterface<ListingRun> {
 protected:
  std::string mapping(const std::string& name)
  {
    auto area = kernel_area(name);
    // A missing area becomes text, so the comparison shows it beside the expected line.
    if (!area)
      return "(no area " + name + ")";
    return sim::format_size(area->size) + "@" + sim::hex(area->physical);
  }
};

TEST_P(AListingFromARealMachine, OpensEachCardWithItsRegistersAndFramebuffer)
{
  const ListingRun& c = GetParam();
  sim::Result<sim::MachineDesc> listed =
      sim::load_lspci_file(std::string(ZELK_SOURCE_DIR) + "/examples/machines/" + c.file);
  ASSERT_TRUE(listed) << listed.error().message();
  start_cards(listed->devices);
  std::vector<std::string> cards;
  for (const std::string& path : devices().publish()) {
    const int fd = open_card(path);
    // Turns "graphics/10DE_0322_010000" into "10DE_0322_010000", the start of the area names.
    // Without a slash, npos + 1 wraps to 0 and the whole path is kept.
    const std::string key = path.substr(path.find('/') + 1);
    // A negative descriptor is written out as the card's line, so one failed open does not hide
    // the other cards.
    cards.push_back(fd < 0 ? path + ": open " + std::to_string(fd)
                           : path + ": regs " + mapping(key + " regs") + " framebuffer " +
                                 mapping(key + " framebuffer"));
  }
  EXPECT_EQ(cards, c.cards);
}

INSTANTIATE_TEST_SUITE_P(Examples, AListingFromARealMachine, ::testing::ValuesIn(kListingRuns),
                         [](const auto& info) {
                           std::string name = info.param.file;
                           // GoogleTest takes only letters, digits and underscores in a
                           // parameter's name.
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch)))
                               ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace zelk_test
