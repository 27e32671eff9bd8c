// The settings record as the driver reads "zelk.settings" at load, seen in
// the loaded driver's current_settings byte for byte, at the offsets the
// accelerant reads.

#include <cstring>

#include "shared/settings.h"
#include "sim_fixture.h"

namespace zelk_test {
namespace {

// Starts the driver with a given settings text, takes a copy of its current_settings and compares
// that with a record built by hand. Two baselines carry the expectations: one for a missing file,
// and one for a file that is present but sets nothing. The table cases start from the second and
// change just the fields their text should set. Other tests check the order of the driver's
// settings calls and the raw offsets of the fields.
settings_record built_in()
{
  settings_record r;
  // Clears the reserved bytes and the rest of the text fields as well, since expect_same compares
  // the whole record with memcmp.
  std::memset(&r, 0, sizeof(r));
  std::strcpy(r.accelerant, "zelk.accelerant");
  std::strcpy(r.primary, "none");
  r.usebios = r.hardcursor = r.pgm_panel = r.dma_acc = 1;
  return r;
}

// What a settings file without any of the keys leaves.
settings_record file_without_keys()
{
  settings_record r = built_in();
  // The driver asks for these with false as the answer for an absent key, which overwrites the
  // built-in 1. The text fields are asked for with "" and keep their defaults.
  r.usebios = r.hardcursor = r.pgm_panel = r.dma_acc = 0;
  return r;
}

class Settings : public SimTest {
 protected:
  // Starts the driver and returns its settings as it read them.
  settings_record read(const std::optional<std::string>& file)
  {
    // No value means no file at all, while an empty string still writes one; the two lead to
    // different records.
    if (file)
      write_settings(*file);
    // The file has to be written before this, as the driver reads it while loading. No card is
    // needed for that.
    start(machine({}));
    return *driver_global<settings_record>("current_settings");
  }
};

void expect_same(const settings_record& got, const settings_record& want)
{
  EXPECT_STREQ(got.accelerant, want.accelerant);
  EXPECT_STREQ(got.primary, want.primary);
  EXPECT_EQ(got.logmask, want.logmask);
  EXPECT_EQ(got.memory, want.memory);
  EXPECT_EQ(got.tv_output, want.tv_output);
  // Walks the nine booleans as adjacent bytes, so the index in a failure message is the distance
  // from usebios: boolean 8 is the byte at offset 536.
  const uint8_t* g = &got.usebios;
  const uint8_t* w = &want.usebios;
  for (int i = 0; i < 9; i++)
    EXPECT_EQ(g[i], w[i]) << "boolean " << i << " from usebios";
  EXPECT_EQ(got.dumprom, want.dumprom);
  // Catches what the checks above can't see: the reserved bytes and whatever lies behind the
  // terminator of a text.
  EXPECT_EQ(std::memcmp(&got, &want, sizeof(got)), 0) << "every byte of the 540";
}

TEST_F(Settings, NoFileKeepsEveryBuiltInDefault)
{
  expect_same(read(std::nullopt), built_in());
  // After a failed load no parameter is asked for and nothing is unloaded.
  EXPECT_EQ(calls({"load_driver_settings", "get_driver_parameter", "unload_driver_settings"}),
            std::vector<std::string>{"load_driver_settings(\"zelk.settings\")"});
}

TEST_F(Settings, EmptyFileTurnsOffTheBooleansWhoseBuiltInValueIsOne)
{
  expect_same(read(""), file_without_keys());
}

TEST_F(Settings, ReadFirstAndKeysInTheirOrder)
{
  read("");
  auto c = kernel().trace().calls();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[0].name, "load_driver_settings") << "settings come before any bus module";
  std::vector<std::string> keys;
  // Both getters go into one list so that their order relative to each other is checked. Cutting
  // at the first quote drops the handle in front of the key.
  for (const auto& call : c)
    if (call.name == "get_driver_parameter" || call.name == "get_driver_boolean_parameter")
      keys.push_back(call.args.substr(call.args.find('"')));
  // Each entry holds the key, the answer for an absent key and the answer for a key without a
  // value. The last one is why a bare "usebios" reads as false.
  EXPECT_EQ(
      keys,
      (std::vector<std::string>{
          R"("accelerant", "", "")", R"("primary", "", "")", R"("dumprom", false, false)",
          R"("logmask", "0x00000000", "0x00000000")", R"("memory", "0", "0")", R"("tv_output", "0", "0")",
          R"("hardcursor", false, false)", R"("usebios", false, false)", R"("switchhead", false, false)",
          R"("force_pci", false, false)", R"("unhide_fw", false, false)", R"("pgm_panel", false, false)",
          R"("dma_acc", false, false)", R"("vga_on_tv", false, false)", R"("force_sync", false, false)"}));
  EXPECT_EQ(kernel().trace().count("unload_driver_settings"), 1u);
}

struct SettingsCase {
  std::string name;
  std::string file;
  std::function<void(settings_record&)> expect;  // changes from file_without_keys()
};

class SettingsRule : public Settings, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsRule, StoresWhatTheRuleSays)
{
  settings_record want = file_without_keys();
  GetParam().expect(want);
  expect_same(read(GetParam().file), want);
}

// The text fields are 256 bytes wide, at offsets 0 and 256. 254 characters are the most that is
// taken; 255 are ignored and the default stays, although they would fit with their terminator.
const std::string k254(254, 'a');
const std::string k255(255, 'b');

// An empty function means that the text must leave the record as a file without keys does. The
// prefix of a number selects its base, so 010 is 8 and 0x10 is 16, and trailing characters as in
// 16MB make the driver ignore it. A shorter text replaces only its own characters and the
// terminator: "ab" over "none" leaves the final e in place, which the expected four bytes spell
// out.
INSTANTIATE_TEST_SUITE_P(
    Rules, SettingsRule,
    ::testing::Values(
        SettingsCase{"Accelerant", "accelerant my.accelerant\n",
                     [](auto& r) { std::strcpy(r.accelerant, "my.accelerant"); }},
        SettingsCase{"Accelerant254IsTaken", "accelerant " + k254 + "\n",
                     [](auto& r) { std::strcpy(r.accelerant, k254.c_str()); }},
        SettingsCase{"Accelerant255IsIgnored", "accelerant " + k255 + "\n", [](auto&) {}},
        SettingsCase{"Primary255IsIgnored", "primary " + k255 + "\n", [](auto&) {}},
        SettingsCase{"AccelerantWithoutValueKeepsDefault", "accelerant\n", [](auto&) {}},
        SettingsCase{"EmptyQuotedTextKeepsDefault", "accelerant \"\"\n", [](auto&) {}},
        SettingsCase{"ShortTextLeavesOldBytesZero", "primary ab\n",
                     [](auto& r) { std::memcpy(r.primary, "ab\0e", 4); }},
        SettingsCase{"MemoryOctal", "memory 010\n", [](auto& r) { r.memory = 8; }},
        SettingsCase{"MemoryHex", "memory 0x10\n", [](auto& r) { r.memory = 16; }},
        SettingsCase{"MemoryDecimal", "memory 16\n", [](auto& r) { r.memory = 16; }},
        SettingsCase{"MemoryWithUnitIsIgnored", "memory 16MB\n", [](auto&) {}},
        SettingsCase{"FirstOccurrenceCounts", "memory 0x10\nmemory 32\n", [](auto& r) { r.memory = 16; }},
        SettingsCase{"TrailingCharactersLeaveTheField", "tv_output 12x\n", [](auto&) {}},
        SettingsCase{"EmptyNumberStoresZero", "memory \"\"\n", [](auto&) {}},
        SettingsCase{"NumberWithoutValueStoresZero", "logmask\n", [](auto&) {}},
        SettingsCase{"LogmaskAllBits", "logmask 0xFFFFFFFF\n", [](auto& r) { r.logmask = 0xFFFFFFFF; }},
        SettingsCase{"BooleanWithoutValueReadsZero", "usebios\nhardcursor\n", [](auto&) {}},
        SettingsCase{"BooleanWordsForTrue",
                     "dumprom 1\nusebios true\nhardcursor yes\nswitchhead on\nforce_pci enabled\n"
                     "unhide_fw TRUE\npgm_panel On\ndma_acc 1\nvga_on_tv yes\nforce_sync true\n",
                     [](auto& r) {
                       r.dumprom = 1;
                       // Sets the nine adjacent booleans in one loop; dumprom is set separately
                       // because it lies apart from them, at offset 512.
                       uint8_t* b = &r.usebios;
                       for (int i = 0; i < 9; i++)
                         b[i] = 1;
                     }},
        SettingsCase{"BooleanWordsForFalse",
                     "dumprom 0\nusebios false\nhardcursor no\nswitchhead off\nforce_pci disabled\n",
                     [](auto&) {}},
        SettingsCase{"UnknownBooleanWordReadsFalse", "usebios maybe\n", [](auto&) {}},
        SettingsCase{"CommentsAndQuotes",
                     "# zelk settings\naccelerant \"my accel\" # trailing\nmemory 32 # MiB\n",
                     [](auto& r) {
                       // strcpy leaves the "lerant" of the longer default behind the new
                       // terminator, and the byte comparison expects the same from the driver.
                       std::strcpy(r.accelerant, "my accel");
                       r.memory = 32;
                     }}),
    [](const auto& info) { return info.param.name; });

// The accelerant reads the record at fixed offsets, little-endian.
TEST_F(Settings, FieldsLieAtTheirOffsets)
{
  // All bytes of the three numbers differ, so a swapped byte or field shows up.
  auto r = read("accelerant A\nprimary P\ndumprom 1\nlogmask 0x11223344\nmemory 0x55667788\n"
                "tv_output 0x99AABBCC\nusebios 1\nswitchhead 1\nunhide_fw 1\ndma_acc 1\nforce_sync 1\n");
  const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
  // Builds the value byte by byte, which makes the check independent of the host's byte order and
  // alignment. The casts come before the shifts because 0x99 shifted by 24 doesn't fit a signed
  // 32-bit int.
  auto u32 = [&](size_t offset) {
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
           uint32_t(bytes[offset + 3]) << 24;
  };
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 0)), "A");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 256)), "P");
  EXPECT_EQ(bytes[512], 1);
  EXPECT_EQ(u32(516), 0x11223344u);
  EXPECT_EQ(u32(520), 0x55667788u);
  EXPECT_EQ(u32(524), 0x99AABBCCu);
  // Alternating values expose a boolean that has moved by one byte.
  const uint8_t booleans[9] = {1, 0, 1, 0, 1, 0, 1, 0, 1};
  for (int i = 0; i < 9; i++)
    EXPECT_EQ(bytes[528 + i], booleans[i]) << "offset " << 528 + i;
  // 513 to 515 fill the gap between dumprom and logmask, and 537 to 539 round the record up to 540
  // bytes.
  for (size_t reserved : {513, 514, 515, 537, 538, 539})
    EXPECT_EQ(bytes[reserved], 0) << "reserved byte " << reserved;
}

}  // namespace
}  // namespace zelk_test
