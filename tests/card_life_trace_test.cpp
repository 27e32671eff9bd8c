// A card's first open and last free, pinned whole: every area, semaphore,
// handler, benaphore step, configuration cycle and register access in the
// order the driver makes them, for a card with an interrupt, one without,
// one with an expansion ROM, and a failure at each step of the open (each
// try of a retried mapping refused with a status of its own).

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "open_trace_fixture.h"

namespace zelk_test {
namespace {

using Lines = std::vector<std::string>;

const std::string kPath = "graphics/10DE_0110_010000";

Lines operator+(Lines a, const Lines& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- The cards ---------------------------------------------------------------

sim::PciDeviceDesc fixed_windows(sim::PciDeviceDesc d)
{
  d.bars[0].address = 0xC0000000;
  d.bars[1].address = 0xC1000000;
  return d;
}

sim::PciDeviceDesc with_interrupt() { return fixed_windows(card(0x10DE, 0x0110, 1, 0)); }

sim::PciDeviceDesc without_interrupt()
{
  sim::PciDeviceDesc d = with_interrupt();
  d.interrupt_pin = 0;
  return d;
}

// Its ROM at 0xE1000000, 64 KiB, carries the signature.
sim::PciDeviceDesc with_expansion_rom() { return fixed_windows(card_with_rom(0x10DE, 0x0110, 1)); }

// Its ROM decodes but starts 0x55 0x00: not a BIOS image.
sim::PciDeviceDesc with_unsigned_rom()
{
  sim::PciDeviceDesc d = with_expansion_rom();
  d.rom.image_file = "<image>";  // written by the test: 0x55 0x00, then a pattern
  return d;
}

// ---- The steps, as lines ------------------------------------------------------

// A result as the fixture writes it: an id or value, or a forced status.
std::string refused(status_t status) { return sim::status_name(status) + " injected"; }

const Lines kLock = {"atomic_add(lock_count, 1) = 0"};
const Lines kUnlock = {"atomic_add(lock_count, -1) = 1"};

Lines shared_block(const std::string& result)
{
  return {"create_area(\"10DE_0110_010000 shared\", 0x4, 0x11000, 2, 0x100) = " + result};
}
Lines dma_buffer(const std::string& result)
{
  return {"create_area(\"ZELK DMA cmd buffer\", 0x4, 0x200000, 3, 0x103) = " + result};
}
Lines memory_map(const std::string& result)
{
  return {"get_memory_map(<ZELK DMA cmd buffer>, 0x1000, 1) = " + result};
}
// The window at 0x200000: RAM starts at 0x100000, the shared block takes 0x11000.
Lines window(const std::string& address_spec, const std::string& result)
{
  return {"map_physical_memory(\"ZELK aligned DMA cmd buffer\", 0x200000, 0x100000, " + address_spec +
          ", 0x3) = " + result};
}
// Memory decoding and bus mastering on, I/O decoding off.
const Lines kDecoding = {
    "pci.read_pci_config(1, 0, 0, 0x4, 2) = 0x3",
    "pci.write_pci_config(1, 0, 0, 0x4, 2, 0x6) = 0",
};
Lines registers(const std::string& result)
{
  return {"map_physical_memory(\"10DE_0110_010000 regs\", 0xc0000000, 0x1000000, 0x4, 0x100) = " + result};
}
// The chip's shadow switch held off while the ROM is read.
const Lines kShadowOff = {
    "pci.read_pci_config(1, 0, 0, 0x50, 4) = 0x1",
    "pci.write_pci_config(1, 0, 0, 0x50, 4, 0x0) = 0",
};
const Lines kNoRomRegister = {"pci.read_pci_config(1, 0, 0, 0x30, 4) = 0x0"};
Lines expansion_rom(const std::string& result)
{
  return {
      "pci.read_pci_config(1, 0, 0, 0x30, 4) = 0xe1000000",
      "pci.write_pci_config(1, 0, 0, 0x30, 4, 0xe1000001) = 0",
      "map_physical_memory(\"10DE_0110_010000 rom\", 0xe1000000, 0x10000, 0x4, 0x1) = " + result,
  };
}
Lines legacy_bios(const std::string& result)
{
  return {"map_physical_memory(\"10DE_0110_010000 rom\", 0xc0000, 0x10000, 0x4, 0x1) = " + result};
}
// ROM decoding off, whatever it was; for a card without ROM the register reads 0.
Lines rom_decoding_off(const std::string& rom_register)
{
  return {
      "pci.read_pci_config(1, 0, 0, 0x30, 4) = " + rom_register,
      "pci.write_pci_config(1, 0, 0, 0x30, 4, 0x" + std::string(rom_register == "0x0" ? "0" : "e1000000") +
          ") = 0",
  };
}
const Lines kShadowBack = {"pci.write_pci_config(1, 0, 0, 0x50, 4, 0x1) = 0"};
Lines framebuffer(const std::string& address_spec, const std::string& result)
{
  return {"map_physical_memory(\"10DE_0110_010000 framebuffer\", 0xc1000000, 0x1000000, " + address_spec +
          ", 0x3) = " + result};
}
const Lines kDisableBothHeads = {
    "read REG_CRTC1_INTR_ENABLE = 0x00000010", "write REG_CRTC1_INTR_ENABLE 0x00000010",
    "write REG_CRTC1_INTR_STATUS 0x00000001",  "read REG_CRTC2_INTR_ENABLE = 0x00000010",
    "write REG_CRTC2_INTR_ENABLE 0x00000010",  "write REG_CRTC2_INTR_STATUS 0x00000001",
    "write REG_INTR_ENABLE 0x00000000",
};
// The semaphore, owned by the opening team (team 2).
const Lines kSemaphore = {
    "create_sem(0, \"graphics/10DE_0110_010000\") = 2",
    "find_thread(NULL) = caller",
    "get_thread_info(caller) = 0",
    "set_sem_owner(2, 2) = 0",
};
Lines handler(const std::string& result)
{
  return {"install_io_interrupt_handler(11, handler, card, 0) = " + result};
}
Lines deleted(int id) { return {"delete_area(" + std::to_string(id) + ") = 0"}; }
const Lines kNoSemaphore = {"delete_sem(2) = 0"};
Lines status(status_t result) { return {"open = " + sim::status_name(result)}; }

// The first open's steps up to the register mapping, all granted.
const Lines kUpToWindow =
    kLock + shared_block("1000") + dma_buffer("1001") + memory_map("0") + window("0x20000005", "1002");
// The ROM read of a card without ROM: the legacy range, then put back.
Lines legacy_read(int rom_area)
{
  return kShadowOff + kNoRomRegister + legacy_bios(std::to_string(rom_area)) + rom_decoding_off("0x0") +
         deleted(rom_area) + kShadowBack;
}
// Everything of a granted open after map_device, for a card with its handler.
const Lines kInterruptSetUp = kDisableBothHeads + kSemaphore + handler("0") + kUnlock + status(B_OK);
const Lines kWithInterrupt = kUpToWindow + kDecoding + registers("1003") + legacy_read(1004) +
                             framebuffer("0x20000005", "1005") + kInterruptSetUp;

// The last free: handler and semaphore (when installed), decoding off, the
// register and framebuffer areas, the window, the buffer, the block.
Lines last_free(bool interrupt, int regs = 1003, int fb = 1005, uint32_t command = 0x2000006)
{
  char read[64];
  char write[64];
  snprintf(read, sizeof(read), "pci.read_pci_config(1, 0, 0, 0x4, 4) = 0x%x", command);
  // I/O and memory decoding off; bus mastering and the status half as read.
  snprintf(write, sizeof(write), "pci.write_pci_config(1, 0, 0, 0x4, 4, 0x%x) = 0", command & ~0x3u);
  Lines handler_gone =
      interrupt ? Lines{"remove_io_interrupt_handler(11, handler, card) = 0", "delete_sem(2) = 0"} : Lines{};
  return kLock + kDisableBothHeads + handler_gone + Lines{read, write} + deleted(regs) + deleted(fb) +
         deleted(1002) + deleted(1001) + deleted(1000) + kUnlock;
}

// ---- The table ------------------------------------------------------------------

struct Refusal {
  std::string call;
  int nth;  // counted from the open, 1 the first
  status_t status;
};

struct LifeCase {
  std::string name;
  sim::PciDeviceDesc (*card)();
  std::vector<Refusal> refusals;
  Lines open;  // ends with the open's status
  Lines free;  // the last free; empty when the open fails
  // What the client does to the card while it is open, before the free.
  void (*while_open)(sim::PciFunction& card) = nullptr;
};

class CardLife : public OpenTraceTest, public ::testing::WithParamInterface<LifeCase> {
 protected:
  // A card whose ROM image file the test writes: 0x55 0x00 and a pattern.
  sim::PciDeviceDesc described_card()
  {
    sim::PciDeviceDesc d = GetParam().card();
    if (d.rom.image_file == "<image>") {
      std::vector<uint8_t> image(d.rom.size);
      for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<uint8_t>(i * 7);
      image[0] = 0x55;
      image[1] = 0x00;
      d.rom.image_file = (settings_dir() / "unsigned.rom").string();
      std::ofstream(d.rom.image_file, std::ios::binary)
          .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    return d;
  }
};

TEST_P(CardLife, FirstOpenAndLastFreeInOrder)
{
  sim::PciDeviceDesc desc = described_card();
  start_recording(desc);
  // The card's configuration words that a failed open must leave as found.
  uint32_t rom_register = function(desc.slot).raw_dword(0x30);
  uint32_t shadow_switch = function(desc.slot).raw_dword(0x50);
  for (const Refusal& r : GetParam().refusals)
    kernel().inject().fail_nth(r.call, r.nth, r.status);
  int fd = open_card(kPath);
  Lines open = take_events();
  open.push_back("open = " + sim::status_name(fd >= 0 ? B_OK : fd));
  EXPECT_EQ(open, GetParam().open);
  if (fd < 0) {
    EXPECT_EQ(function(desc.slot).raw_dword(0x50), shadow_switch);
    EXPECT_EQ(function(desc.slot).raw_dword(0x30), rom_register);
    return;
  }
  if (GetParam().while_open != nullptr)
    GetParam().while_open(function(desc.slot));
  EXPECT_EQ(team().close(fd), B_OK);
  EXPECT_EQ(take_events(), GetParam().free);
}

// The client switched I/O decoding on through the command register.
void io_decoding_on(sim::PciFunction& card) { card.set_raw_dword(0x04, card.raw_dword(0x04) | 0x1); }

const std::string kMap = "map_physical_memory";

INSTANTIATE_TEST_SUITE_P(
    , CardLife,
    ::testing::Values(
        LifeCase{"WithInterrupt", with_interrupt, {}, kWithInterrupt, last_free(true)},
        LifeCase{"WithoutInterrupt",
                 without_interrupt,
                 {},
                 kUpToWindow + kDecoding + registers("1003") + legacy_read(1004) +
                     framebuffer("0x20000005", "1005") + kDisableBothHeads + kSemaphore + kNoSemaphore +
                     kUnlock + status(B_OK),
                 last_free(false)},
        LifeCase{"WithExpansionRom",
                 with_expansion_rom,
                 {},
                 kUpToWindow + kDecoding + registers("1003") + kShadowOff + expansion_rom("1004") +
                     rom_decoding_off("0xe1000001") + deleted(1004) + kShadowBack +
                     framebuffer("0x20000005", "1005") + kInterruptSetUp,
                 last_free(true)},
        LifeCase{"WithRomWhoseSecondSignatureByteIsWrong",
                 with_unsigned_rom,
                 {},
                 kUpToWindow + kDecoding + registers("1003") + kShadowOff + expansion_rom("1004") +
                     deleted(1004) + legacy_bios("1005") + rom_decoding_off("0xe1000001") + deleted(1005) +
                     kShadowBack + framebuffer("0x20000005", "1006") + kInterruptSetUp,
                 last_free(true, 1003, 1006)},
        LifeCase{"ClosedWithIoDecodingOn",
                 with_interrupt,
                 {},
                 kWithInterrupt,
                 last_free(true, 1003, 1005, 0x2000007),
                 io_decoding_on},
        LifeCase{"SharedBlockRefused",
                 with_interrupt,
                 {{"create_area", 1, B_NO_MEMORY}},
                 kLock + shared_block(refused(B_NO_MEMORY)) + kUnlock + status(B_NO_MEMORY),
                 {}},
        LifeCase{"DmaBufferRefused",
                 with_interrupt,
                 {{"create_area", 2, B_NO_MEMORY}},
                 kLock + shared_block("1000") + dma_buffer(refused(B_NO_MEMORY)) + deleted(1000) + kUnlock +
                     status(B_NO_MEMORY),
                 {}},
        LifeCase{"MemoryMapRefused",
                 with_interrupt,
                 {{"get_memory_map", 1, B_BAD_ADDRESS}},
                 kLock + shared_block("1000") + dma_buffer("1001") + memory_map(refused(B_BAD_ADDRESS)) +
                     deleted(1001) + deleted(1000) + kUnlock + status(B_BAD_ADDRESS),
                 {}},
        LifeCase{"WindowWithoutWriteCombining",
                 with_interrupt,
                 {{kMap, 1, B_BAD_VALUE}},
                 kLock + shared_block("1000") + dma_buffer("1001") + memory_map("0") +
                     window("0x20000005", refused(B_BAD_VALUE)) + window("0x5", "1002") + kDecoding +
                     registers("1003") + legacy_read(1004) + framebuffer("0x20000005", "1005") +
                     kInterruptSetUp,
                 last_free(true)},
        LifeCase{"WindowRefusedBothTries",
                 with_interrupt,
                 {{kMap, 1, B_BAD_VALUE}, {kMap, 2, B_NO_MEMORY}},
                 kLock + shared_block("1000") + dma_buffer("1001") + memory_map("0") +
                     window("0x20000005", refused(B_BAD_VALUE)) + window("0x5", refused(B_NO_MEMORY)) +
                     deleted(1001) + deleted(1000) + kUnlock + status(B_NO_MEMORY),
                 {}},
        LifeCase{"RegistersRefused",
                 with_interrupt,
                 {{kMap, 2, B_NO_MEMORY}},
                 kUpToWindow + kDecoding + registers(refused(B_NO_MEMORY)) + deleted(1002) + deleted(1001) +
                     deleted(1000) + kUnlock + status(B_NO_MEMORY),
                 {}},
        LifeCase{"LegacyBiosRefused",
                 with_interrupt,
                 {{kMap, 3, B_BAD_ADDRESS}},
                 kUpToWindow + kDecoding + registers("1003") + kShadowOff + kNoRomRegister +
                     legacy_bios(refused(B_BAD_ADDRESS)) + rom_decoding_off("0x0") + kShadowBack +
                     deleted(1003) + deleted(1002) + deleted(1001) + deleted(1000) + kUnlock +
                     status(B_BAD_ADDRESS),
                 {}},
        LifeCase{"ExpansionRomRefused",
                 with_expansion_rom,
                 {{kMap, 3, B_BAD_VALUE}},
                 kUpToWindow + kDecoding + registers("1003") + kShadowOff +
                     expansion_rom(refused(B_BAD_VALUE)) + legacy_bios("1004") +
                     rom_decoding_off("0xe1000001") + deleted(1004) + kShadowBack +
                     framebuffer("0x20000005", "1005") + kInterruptSetUp,
                 last_free(true)},
        LifeCase{"ExpansionRomAndLegacyRefused",
                 with_expansion_rom,
                 {{kMap, 3, B_BAD_VALUE}, {kMap, 4, B_NO_MEMORY}},
                 kUpToWindow + kDecoding + registers("1003") + kShadowOff +
                     expansion_rom(refused(B_BAD_VALUE)) + legacy_bios(refused(B_NO_MEMORY)) +
                     rom_decoding_off("0xe1000001") + kShadowBack + deleted(1003) + deleted(1002) +
                     deleted(1001) + deleted(1000) + kUnlock + status(B_NO_MEMORY),
                 {}},
        LifeCase{"FramebufferWithoutWriteCombining",
                 with_interrupt,
                 {{kMap, 4, B_BAD_VALUE}},
                 kUpToWindow + kDecoding + registers("1003") + legacy_read(1004) +
                     framebuffer("0x20000005", refused(B_BAD_VALUE)) + framebuffer("0x5", "1005") +
                     kInterruptSetUp,
                 last_free(true)},
        LifeCase{"FramebufferRefusedBothTries",
                 with_interrupt,
                 {{kMap, 4, B_BAD_VALUE}, {kMap, 5, B_NO_MEMORY}},
                 kUpToWindow + kDecoding + registers("1003") + legacy_read(1004) +
                     framebuffer("0x20000005", refused(B_BAD_VALUE)) +
                     framebuffer("0x5", refused(B_NO_MEMORY)) + deleted(1003) + deleted(1002) +
                     deleted(1001) + deleted(1000) + kUnlock + status(B_NO_MEMORY),
                 {}},
        LifeCase{"SemaphoreRefused",
                 with_interrupt,
                 {{"create_sem", 1, B_NO_MORE_SEMS}},
                 kUpToWindow + kDecoding + registers("1003") + legacy_read(1004) +
                     framebuffer("0x20000005", "1005") + kDisableBothHeads +
                     Lines{"create_sem(0, \"graphics/10DE_0110_010000\") = " + refused(B_NO_MORE_SEMS)} +
                     kUnlock + status(B_OK),
                 last_free(false)},
        LifeCase{"ThreadRecordUnreadable",
                 with_interrupt,
                 {{"get_thread_info", 1, B_BAD_THREAD_ID}},
                 kUpToWindow + kDecoding + registers("1003") + legacy_read(1004) +
                     framebuffer("0x20000005", "1005") + kDisableBothHeads +
                     Lines{
                         "create_sem(0, \"graphics/10DE_0110_010000\") = 2",
                         "find_thread(NULL) = caller",
                         "get_thread_info(caller) = " + refused(B_BAD_THREAD_ID),
                         "set_sem_owner(2, -1) = " + std::to_string(B_BAD_TEAM_ID),
                     } +
                     handler("0") + kUnlock + status(B_OK),
                 last_free(true)},
        LifeCase{"HandlerRefused",
                 with_interrupt,
                 {{"install_io_interrupt_handler", 1, B_BAD_VALUE}},
                 kUpToWindow + kDecoding + registers("1003") + legacy_read(1004) +
                     framebuffer("0x20000005", "1005") + kDisableBothHeads + kSemaphore +
                     handler(refused(B_BAD_VALUE)) + kNoSemaphore + kUnlock + status(B_OK),
                 last_free(false)}),
    [](const ::testing::TestParamInfo<LifeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zelk_test

namespace zelk_test {
namespace {

// The bytes that differ between two copies of a block, "0x00040: 05 -> 02".
std::vector<std::string> differences(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after)
{
  std::vector<std::string> out;
  for (size_t i = 0; i < before.size() && i < after.size(); i++) {
    if (before[i] == after[i])
      continue;
    char line[48];
    snprintf(line, sizeof(line), "0x%05zX: %02X -> %02X", i, before[i], after[i]);
    out.push_back(line);
  }
  if (before.size() != after.size())
    out.push_back("sizes " + std::to_string(before.size()) + " -> " + std::to_string(after.size()));
  return out;
}

// A second open only counts: it takes and gives back the lock, and the
// shared block, whatever the accelerant left in it, is the same to the byte.
class SecondOpen : public OpenTraceTest {};

TEST_F(SecondOpen, WritesNothingToTheSharedBlock)
{
  start_recording(fixed_windows(card(0x10DE, 0x0110, 1, 0)));
  int first = open_card(kPath);
  ASSERT_GE(first, 0);
  auto area = kernel_area("10DE_0110_010000 shared");
  ASSERT_TRUE(area);
  uint8_t* block = static_cast<uint8_t*>(area->address);
  const std::vector<uint8_t> as_opened(block, block + sizeof(::shared_block));
  // Every byte as the accelerant might have left it, none as the open wrote it.
  for (size_t i = 0; i < sizeof(::shared_block); i++)
    block[i] = static_cast<uint8_t>(~as_opened[i]);
  const std::vector<uint8_t> before(block, block + sizeof(::shared_block));
  take_events();

  int second = open_card(kPath);
  EXPECT_GE(second, 0);
  EXPECT_EQ(take_events(),
            (std::vector<std::string>{"atomic_add(lock_count, 1) = 0", "atomic_add(lock_count, -1) = 1"}));
  EXPECT_EQ(differences(before, std::vector<uint8_t>(block, block + sizeof(::shared_block))),
            std::vector<std::string>{});

  std::copy(as_opened.begin(), as_opened.end(), block);
  EXPECT_EQ(team().close(second), B_OK);
  EXPECT_EQ(team().close(first), B_OK);
}

}  // namespace
}  // namespace zelk_test
