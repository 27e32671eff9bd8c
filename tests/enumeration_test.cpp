// Card enumeration at load: which devices become cards, in what order, under
// which names, and what the driver reads of the bus on the way.

#include "sim_fixture.h"

namespace zelk_test {
namespace {

// Runs a load against simulated machines and compares the published device paths with the expected
// ones, order included. A test describes its bus with card() and other_device(), and start() loads
// the driver on it and returns the paths. nth_reads() then tells which bus indexes were asked for,
// so the point where the walk stopped is checked too. A settings file has to be written before
// start(), since the load is what reads it.
TEST_F(SimTest, NoCardPublishesNothing)
{
  EXPECT_EQ(start(machine({other_device(0x8086, 0x7110, 0, 7)})), std::vector<std::string>{});
  // Index 1 is the unsupported device; the read of index 2 finds nothing and ends the walk.
  EXPECT_EQ(nth_reads(), (std::vector<std::string>{"0", "1", "2"}));
}

// The limit is eight cards, and reaching it ends the walk by itself, without a further read that
// fails.
TEST_F(SimTest, NineSupportedCardsPublishEightAndTheNinthIsNotRead)
{
  std::vector<sim::PciDeviceDesc> devices;
  for (uint8_t bus = 1; bus <= 9; bus++)
    devices.push_back(card(0x10DE, 0x0322, bus, 0));
  auto published = start(machine(devices));
  std::vector<std::string> expected;
  for (int bus = 1; bus <= 8; bus++) {
    char path[40];
    snprintf(path, sizeof(path), "graphics/10DE_0322_%02X0000", bus);
    expected.push_back(path);
  }
  EXPECT_EQ(published, expected);
  // Index 0 is the host bridge, 1 to 8 the cards; index 9, the ninth card, is never read.
  EXPECT_EQ(nth_reads(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8"}));
}

TEST_F(SimTest, MixedVendorsArePublishedAlikeInBusOrder)
{
  auto published = start(machine({
      other_device(0x8086, 0x7110, 0, 7),
      card(0x1048, 0x0C60, 0, 9),
      card(0x12D2, 0x0020, 0, 12),
      other_device(0x10DE, 0x0C60, 0, 13),  // an ELSA id under NVIDIA: passed over
      card(0x1888, 0x3505, 0, 14),
      card(0x10DE, 0x0110, 1, 0),
      card(0x10DE, 0x0110, 1, 0, 1),
      card(0x10DE, 0x032A, 2, 11),
  }));
  // The last six digits are bus, device and function in hex, two each: bus 0, device 12, function
  // 0 gives 000C00. Two functions of one device are two cards, 010000 and 010001.
  EXPECT_EQ(published, (std::vector<std::string>{
                           "graphics/1048_0C60_000900",
                           "graphics/12D2_0020_000C00",
                           "graphics/1888_3505_000E00",
                           "graphics/10DE_0110_010000",
                           "graphics/10DE_0110_010001",
                           "graphics/10DE_032A_020B00",
                       }));
  for (const auto& path : published)
    EXPECT_NE(devices().find_device(path), nullptr) << path;
}

// One settings text and the paths it must lead to; name becomes the test's suffix, so it must be
// unique and hold only letters and digits.
struct PrimaryCase {
  std::string name;
  std::string settings;  // empty: no settings file
  std::vector<std::string> published;
};

class Primary : public SimTest, public ::testing::WithParamInterface<PrimaryCase> {};

TEST_P(Primary, MarksOnlyTheCardWhoseKeyMatchesExactly)
{
  if (!GetParam().settings.empty())
    write_settings(GetParam().settings);
  // The first two cards share vendor and device ids, so only the bus digits of the key can tell
  // them apart.
  auto published =
      start(machine({card(0x10DE, 0x0110, 1, 0), card(0x10DE, 0x0110, 2, 0), card(0x10DE, 0x0322, 3, 0)}));
  EXPECT_EQ(published, GetParam().published);
  // A marked card must be found under its path with the dash, the one that was published.
  for (const auto& path : published)
    EXPECT_NE(devices().find_device(path), nullptr) << path;
}

const std::vector<std::string> kNoPrimary = {"graphics/10DE_0110_010000", "graphics/10DE_0110_020000",
                                             "graphics/10DE_0322_030000"};

// A match puts a dash before the key and leaves the order alone. The near misses differ in case,
// in a leading dash or in length, so a comparison that ignores case or stops at the shorter text
// would fail here.
INSTANTIATE_TEST_SUITE_P(
    Settings, Primary,
    ::testing::Values(
        PrimaryCase{"NoSettingsFile", "", kNoPrimary},
        PrimaryCase{"DefaultNone", "primary none\n", kNoPrimary},
        PrimaryCase{"FirstCard",
                    "primary 10DE_0110_010000\n",
                    {"graphics/-10DE_0110_010000", "graphics/10DE_0110_020000", "graphics/10DE_0322_030000"}},
        PrimaryCase{"ThirdCardKeepsItsPlace",
                    "primary 10DE_0322_030000\n",
                    {"graphics/10DE_0110_010000", "graphics/10DE_0110_020000", "graphics/-10DE_0322_030000"}},
        PrimaryCase{"LowerCaseMatchesNothing", "primary 10de_0110_010000\n", kNoPrimary},
        PrimaryCase{"DashPrefixedMatchesNothing", "primary -10DE_0110_010000\n", kNoPrimary},
        PrimaryCase{"PrefixOfAKeyMatchesNothing", "primary 10DE_0110_0100\n", kNoPrimary},
        PrimaryCase{"KeyOfNoCard", "primary 10DE_0110_040000\n", kNoPrimary}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelk_test
