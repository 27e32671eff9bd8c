// The ROM dump file: written at every first open while dumprom is on, one
// file per card, holding exactly the image the card's block holds.

#include <filesystem>
#include <fstream>
#include <iterator>

#include "card_fixture.h"

namespace zelk_test {
namespace {

// Runs the driver on simulated cards and compares three records of a ROM dump: the file calls the
// kernel traced, the bytes on the host's disk and the rom_copy in the card's shared block.
// Settings are written before start_cards because the driver reads them at load, and opening the
// device is what triggers the dump. The block is read while the descriptor is still open, and the
// tests close it afterwards. The parameterized suites vary the ROM size, the file left by an
// earlier dump and the write that fails.
class RomDump : public CardTest {
 protected:
  // Host path of the file the driver opens under /boot/home, so boot_dir() takes the place of
  // /boot. The key is the device name without its "graphics/" prefix.
  std::filesystem::path dump_file(const std::string& key)
  {
    return boot_dir() / "home" / ("zelk." + key + ".rom");
  }

  // Reads through istreambuf_iterator, which hands over raw bytes where istream_iterator would
  // skip whitespace values. A file that can't be opened gives an empty vector, the same as an
  // empty file.
  std::vector<uint8_t> file_bytes(const std::filesystem::path& path)
  {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Returns an empty vector when the block can't be cloned, otherwise a copy that doesn't depend
  // on the block afterwards.
  std::vector<uint8_t> block_rom(const std::string& key)
  {
    shared_block* si = clone_block(key);
    return si ? std::vector<uint8_t>(si->rom_copy, si->rom_copy + ROM_IMAGE_SIZE) : std::vector<uint8_t>{};
  }

  // Keeps the three calls in trace order. A write is cut down to the text after its last comma,
  // the byte count, so arguments ending in ", 32768" become write(32768) and the expectations
  // don't depend on what comes before.
  std::vector<std::string> file_calls()
  {
    std::vector<std::string> out;
    for (const auto& c : kernel().trace().calls())
      if (c.name == "open" || c.name == "write" || c.name == "close")
        out.push_back(c.name + "(" + (c.name == "write" ? c.args.substr(c.args.rfind(", ") + 2) : c.args) +
                      ")");
    return out;
  }
};

TEST_F(RomDump, IsOffByDefault)
{
  // The folder exists here, so its absence can't be the reason why no dump appears.
  std::filesystem::create_directories(boot_dir() / "home");
  start_cards({card_with_rom(0x10DE, 0x0110, 1)});
  int fd = open_card("graphics/10DE_0110_010000");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(file_calls(), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::is_empty(boot_dir() / "home"));
  EXPECT_EQ(team().close(fd), B_OK);
}

struct DumpCase {
  std::string name;
  uint32_t rom_size;       // 0: no expansion ROM, the legacy range is copied
  uint64_t existing_file;  // bytes of an earlier file; 0: none
};

class DumpFile : public RomDump, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(DumpFile, HoldsExactlyTheCopiedImage)
{
  write_settings("dumprom true\n");
  std::filesystem::create_directories(boot_dir() / "home");
  const std::string key = "10DE_0110_010000";
  // 100000 old bytes outlast the 65536 of the image: without truncation, 34464 of them would
  // remain behind it and the byte comparison would fail.
  if (GetParam().existing_file)
    std::ofstream(dump_file(key), std::ios::binary) << std::string(GetParam().existing_file, 'x');
  start_cards({GetParam().rom_size ? card_with_rom(0x10DE, 0x0110, 1, GetParam().rom_size)
                                   : card(0x10DE, 0x0110, 1, 0)});
  int fd = open_card("graphics/" + key);
  ASSERT_GE(fd, 0);
  // The same four calls are expected in each case: the image goes out as two chunks of 32768,
  // 65536 bytes in all, even when the card's ROM has only 32768. The length follows the block's
  // image and not the ROM.
  EXPECT_EQ(file_calls(), (std::vector<std::string>{
                              "open(\"/boot/home/zelk.10DE_0110_010000.rom\", 0x601, 0x1b6)",
                              "write(32768)",
                              "write(32768)",
                              "close(3)",
                          }));
  std::vector<uint8_t> image = block_rom(key);
  // Stops here if the block couldn't be cloned, since an empty image would compare equal to a
  // missing file.
  ASSERT_EQ(image.size(), ROM_IMAGE_SIZE);
  EXPECT_EQ(file_bytes(dump_file(key)), image);
  EXPECT_EQ(team().close(fd), B_OK);
}

INSTANTIATE_TEST_SUITE_P(Files, DumpFile,
                         ::testing::Values(DumpCase{"ExpansionRom", 64u << 10, 0},
                                           DumpCase{"LegacyRange", 0, 0},
                                           DumpCase{"RomSmallerThanTheImage", 32u << 10, 0},
                                           DumpCase{"OverALongerFile", 64u << 10, 100000},
                                           DumpCase{"OverAShorterFile", 64u << 10, 100}),
                         [](const auto& info) { return info.param.name; });

// A write that fails or writes less than its chunk ends the dump: the file
// is opened once more, truncated, so that no partial image is left behind
// (and none of an earlier dump); the open goes on.
struct FailedWriteCase {
  std::string name;
  int nth;                 // the write that fails, 1 the first
  int32_t result;          // what it answers: a status, or a byte count short of 32768
  uint64_t existing_file;  // bytes of an earlier file; 0: none
};

class FailedWrite : public RomDump, public ::testing::WithParamInterface<FailedWriteCase> {};

TEST_P(FailedWrite, LeavesAnEmptyFile)
{
  const FailedWriteCase& c = GetParam();
  write_settings("dumprom true\n");
  std::filesystem::create_directories(boot_dir() / "home");
  const std::string key = "10DE_0110_010000";
  if (c.existing_file)
    std::ofstream(dump_file(key), std::ios::binary) << std::string(c.existing_file, 'x');
  start_cards({card_with_rom(0x10DE, 0x0110, 1)});
  // Set up before open_card, because the dump runs inside the open.
  kernel().inject().fail_nth("write", c.nth, c.result);
  int fd = open_card("graphics/" + key);
  ASSERT_GE(fd, 0);
  std::vector<std::string> expected = {"open(\"/boot/home/zelk.10DE_0110_010000.rom\", 0x601, 0x1b6)"};
  // The failing write is traced too, so c.nth entries are expected: with nth 1 the second chunk is
  // not tried.
  for (int i = 0; i < c.nth; i++)
    expected.push_back("write(32768)");
  // The first descriptor is closed before the file is opened again, and nothing is written through
  // the second one: the open alone empties the file.
  expected.insert(expected.end(), {"close(3)", "open(\"/boot/home/zelk.10DE_0110_010000.rom\", 0x401, 0x0)",
                                   "close(4)"});  // the kernel hands out a new descriptor
  EXPECT_EQ(file_calls(), expected);
  // In the cases with nth 2 this also covers the 32768 bytes that the good first chunk had already
  // written.
  EXPECT_EQ(std::filesystem::file_size(dump_file(key)), 0u);
  shared_block* si = clone_block(key);
  ASSERT_NE(si, nullptr);
  // The image in the block doesn't depend on the dump and is still there after the write failed.
  EXPECT_EQ(si->rom_copy[0], 0x55);
  EXPECT_EQ(team().close(fd), B_OK);
}

// 1000 and 32767 are positive counts and not error statuses, so a check for negative results alone
// would miss them. 32767 is the closest miss, one byte short of the chunk.
INSTANTIATE_TEST_SUITE_P(Writes, FailedWrite,
                         ::testing::Values(FailedWriteCase{"FirstChunkFails", 1, B_IO_ERROR, 0},
                                           FailedWriteCase{"SecondChunkFails", 2, B_FILE_ERROR, 0},
                                           FailedWriteCase{"ShortFirstChunk", 1, 1000, 0},
                                           FailedWriteCase{"ShortSecondChunk", 2, 32767, 0},
                                           FailedWriteCase{"OverAnEarlierDump", 2, B_IO_ERROR, 100000}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RomDump, IsWrittenAtEveryFirstOpenAndNotAtLoad)
{
  write_settings("dumprom true\n");
  std::filesystem::create_directories(boot_dir() / "home");
  start_cards({card_with_rom(0x10DE, 0x0110, 1)});
  auto file = dump_file("10DE_0110_010000");
  EXPECT_FALSE(std::filesystem::exists(file));
  // The second round shows that closing the last descriptor makes the next open a first open
  // again.
  for (int round = 0; round < 2; round++) {
    int fd = open_card("graphics/10DE_0110_010000");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::filesystem::file_size(file), ROM_IMAGE_SIZE) << round;
    int second = open_card("graphics/10DE_0110_010000");
    ASSERT_GE(second, 0);
    // With the file removed while both descriptors are open, a file found after the two closes
    // must have been written by a close. The removal also lets the size check of the next round
    // prove a new dump.
    std::filesystem::remove(file);
    EXPECT_EQ(team().close(second), B_OK);
    EXPECT_EQ(team().close(fd), B_OK);
    EXPECT_FALSE(std::filesystem::exists(file)) << "written by a later open or a free";
  }
}

TEST_F(RomDump, TwoCardsTwoFiles)
{
  write_settings("dumprom true\n");
  std::filesystem::create_directories(boot_dir() / "home");
  start_cards({card_with_rom(0x10DE, 0x0110, 1), card_with_rom(0x10DE, 0x0322, 2)});
  int a = open_card("graphics/10DE_0110_010000");
  int b = open_card("graphics/10DE_0322_020000");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(file_bytes(dump_file("10DE_0110_010000")), block_rom("10DE_0110_010000"));
  EXPECT_EQ(file_bytes(dump_file("10DE_0322_020000")), block_rom("10DE_0322_020000"));
  // Without this, the two checks above would also pass if both cards had the same image, or if
  // neither files nor blocks could be read.
  EXPECT_NE(block_rom("10DE_0110_010000"), block_rom("10DE_0322_020000"));
  EXPECT_EQ(team().close(a), B_OK);
  EXPECT_EQ(team().close(b), B_OK);
}

// A secondary card without ROM finds the boot card's BIOS in the legacy
// range: it gets no image, so nothing is dumped for it.
TEST_F(RomDump, ACardWithoutAnImageHasNoDump)
{
  write_settings("dumprom true\n");
  std::filesystem::create_directories(boot_dir() / "home");
  sim::PciDeviceDesc boot_card = card(0x10DE, 0x0110, 1, 0);
  boot_card.rom = {0xB0000000u, 64u << 10, {}};  // below the windows card() hands out
  // Only the second card is opened, so a file call in the trace would belong to it and not to the
  // boot card. The 2 and 0x0B given here reappear as 020B in its device name.
  start_cards({boot_card, card(0x10DE, 0x0322, 2, 0x0B)});
  int fd = open_card("graphics/10DE_0322_020B00");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(file_calls(), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::is_empty(boot_dir() / "home"));
  EXPECT_EQ(team().close(fd), B_OK);
}

TEST_F(RomDump, NoHomeFolderLeavesTheOpenWorking)
{
  write_settings("dumprom true\n");
  start_cards({card_with_rom(0x10DE, 0x0110, 1)});
  int fd = open_card("graphics/10DE_0110_010000");
  ASSERT_GE(fd, 0);
  // Without the folder the file can't be created, so no write or close may follow. The list leaves
  // out open, so an attempt to open the file is accepted.
  EXPECT_EQ(calls({"write", "close"}), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(boot_dir() / "home"));
  shared_block* si = clone_block("10DE_0110_010000");
  ASSERT_NE(si, nullptr);
  EXPECT_EQ(si->rom_copy[0], 0x55);
  EXPECT_EQ(team().close(fd), B_OK);
}

}  // namespace
}  // namespace zelk_test
