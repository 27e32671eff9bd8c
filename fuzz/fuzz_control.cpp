// Control requests from a client of both cards of the built-in machine, with
// vertical blanks arriving between them: any code, any length, any record
// bytes, the record itself and the pointer a record carries (offset 4, the
// device path's buffer) aimed at the client's own buffer or at what no
// client may reach: null and low addresses, the driver's shared block and
// globals in kernel memory, the register aperture's kernel mapping, a page
// with no access, ranges that wrap, another team's clone of the block. The
// client behaves otherwise: it sets crtc2_present on the card with two heads
// and never writes its clone again.
//
// After every request: it answered B_OK, B_DEV_INVALID_IOCTL, B_BAD_ADDRESS
// or B_NOT_ALLOWED; a refused request left the client's buffer as it was;
// neither card's shared block nor the driver's settings changed; each
// card's command register still has I/O decoding off and memory decoding
// and bus mastering on; the cards decoding the VGA ports are those after the
// opens. At the end, everything the session checks (card_session.h).

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/card_session.h"
#include "shared/settings.h"
#include "sim/kernel/bus_modules.h"

namespace {

using zelk_fuzz::check;
using zelk_fuzz::ClientCard;
using zelk_fuzz::Input;
using zelk_fuzz::Session;

constexpr size_t kRecordSize = 64;
constexpr uint16_t kDecodingBits = 0x7;  // I/O, memory, bus master

// Two pages for the life of the process: the first the client's own, the
// second without any access, so that no copy can use it and nobody else can
// be handed it.
uint8_t* no_access_page()
{
  static uint8_t* page = [] {
    void* p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    check(p != MAP_FAILED, "cannot map two pages");
    check(mprotect(static_cast<uint8_t*>(p) + 4096, 4096, PROT_NONE) == 0,
          "cannot take a page's access away");
    return static_cast<uint8_t*>(p) + 4096;
  }();
  return page;
}

const uint32_t kCodes[] = {
    B_GET_ACCELERANT_SIGNATURE,
    CARD_GET_SHARED_AREA,
    CARD_READ_PCI_CONFIG,
    CARD_WRITE_PCI_CONFIG,
    CARD_GET_DEVICE_PATH,
    CARD_SET_VBLANK_INTERRUPT,
    CARD_QUERY_AGP,
    CARD_AGP_COMMAND,
    CARD_ISA_WRITE,
    CARD_ISA_READ,
    0,
    B_GET_ACCELERANT_SIGNATURE + 1,
    CARD_GET_SHARED_AREA - 1,
    CARD_ISA_READ + 1,
};
constexpr size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);

struct Fuzzer {
  std::unique_ptr<Session> owned = Session::boot(sim::default_machine());
  Session& session = *owned;
  std::array<ClientCard, 2> cards;
  std::optional<sim::UserTeam> other_team;  // a second client, holding a clone of card 0's block
  void* other_clone = nullptr;
  const settings_record* settings = nullptr;
  settings_record settings_before{};
  std::array<std::vector<uint8_t>, 2> blocks;
  std::array<uint16_t, 2> commands{};
  std::vector<sim::PciSlot> vga_decoders;
  std::array<uint8_t, 320> buffer{};  // the client's own memory: room for any answer

  uint16_t command(const ClientCard& c) { return session.kernel().pci().find(c.slot)->command(); }

  std::vector<uint8_t> block_bytes(const ClientCard& c)
  {
    auto* b = reinterpret_cast<const uint8_t*>(c.kernel_block);
    return std::vector<uint8_t>(b, b + SHARED_BLOCK_SIZE);
  }

  void open(int i)
  {
    ClientCard& c = cards[i];
    check(session.open(c), "cannot open " + c.path);
    // The accelerant of a card with two heads says so.
    if (i == 1)
      c.block->crtc2_present = 1;
    blocks[i] = block_bytes(c);
    commands[i] = command(c);
    check((commands[i] & kDecodingBits) == 0x6, "an opened card's decoding is " + sim::hex0x(commands[i]));
  }

  // An address of the kind asked for, offset where the kind has room.
  void* place(uint8_t kind, uint8_t offset)
  {
    switch (kind % 11) {
      case 0:
        return buffer.data();
      case 1:
        return nullptr;
      case 2:
        return reinterpret_cast<void*>(uintptr_t(offset) * 0x100);  // below 64 KiB
      case 3:
        return reinterpret_cast<uint8_t*>(cards[offset & 1].kernel_block) + offset * 0x100;
      case 4:
        return const_cast<settings_record*>(settings);
      case 5:
        return static_cast<uint8_t*>(cards[offset & 1].registers) + 0x600100 + (offset & 0x40);
      case 6:
        return no_access_page() + offset * 16;
      case 7:
        // Ranges that run past the top of the address space: a record whose
        // magic wraps, a path buffer whose 26 bytes do.
        return reinterpret_cast<void*>(uintptr_t(0xFFFFFFFFu - offset % 24));
      case 8:
        return static_cast<uint8_t*>(other_clone) + offset * 0x100;
      case 9:
        return no_access_page() - offset % 64;  // runs from the client's page into the one without access
      default: {
        // The framebuffer's and the DMA window's kernel mappings.
        const shared_block* b = cards[offset & 1].kernel_block;
        return reinterpret_cast<void*>(uintptr_t((offset & 2) ? b->fb_kernel_addr : b->cmd_kernel_addr) +
                                       (offset >> 2) * 0x100);
      }
    }
  }

  void request(Input& in)
  {
    ClientCard& c = cards[in.u8() & 1];
    uint8_t code_choice = in.u8();
    uint32_t code = code_choice < 0xF0 ? kCodes[code_choice % kCodeCount] : in.u32();
    uint8_t record_kind = in.u8();
    uint8_t record_offset = in.u8();
    uint8_t pointer_kind = in.u8();
    uint8_t pointer_offset = in.u8();
    size_t length = in.u8() % (kRecordSize + 1);

    buffer.fill(0xEE);
    in.bytes(buffer.data(), length);
    // Most records carry the magic, so that the requests get past it.
    if ((record_kind & 0x80) == 0) {
      uint32_t magic = CARD_REQUEST_MAGIC;
      std::memcpy(buffer.data(), &magic, 4);
    }
    // The pointer field: the raw bytes, or an address of a kind.
    if (pointer_kind & 0x80) {
      uint32_t pointer = uint32_t(uintptr_t(place(pointer_kind, pointer_offset)));
      std::memcpy(buffer.data() + 4, &pointer, 4);
    }
    void* record = place(record_kind, record_offset);
    std::array<uint8_t, 320> before = buffer;

    status_t status = session.team().ioctl(c.fd, code, record, length);

    check(status == B_OK || status == B_DEV_INVALID_IOCTL || status == B_BAD_ADDRESS ||
              status == B_NOT_ALLOWED,
          "request " + std::to_string(code) + " answered " + sim::hex0x(uint32_t(status)));
    if (status != B_OK)
      check(buffer == before, "refused request " + std::to_string(code) + " wrote into the client's buffer");
    check_unchanged("after request " + std::to_string(code));
  }

  void check_unchanged(const std::string& when)
  {
    for (int i = 0; i < 2; i++) {
      check(block_bytes(cards[i]) == blocks[i], "the shared block of " + cards[i].path + " changed " + when);
      check((command(cards[i]) & kDecodingBits) == (commands[i] & kDecodingBits),
            "the decoding of " + cards[i].path + " is " + sim::hex0x(command(cards[i])) + " " + when);
    }
    check(std::memcmp(settings, &settings_before, sizeof(settings_before)) == 0,
          "the driver's settings changed " + when);
    check(session.kernel().bus_modules().io().vga_decoders() == vga_decoders,
          "other cards decode the VGA ports " + when);
  }

  void run(Input& in)
  {
    check(session.start() == B_OK, "init_driver failed on the built-in machine");
    cards[0].slot = {1, 0, 0};
    cards[1].slot = {2, 0x0B, 0};
    for (ClientCard& c : cards) {
      auto node = session.node_of(c.slot);
      check(node.has_value(), "a card of the built-in machine is not published");
      c.path = *node;
    }
    open(0);
    open(1);
    settings = static_cast<const settings_record*>(session.devices().debug_address("current_settings"));
    check(settings != nullptr, "zelk.driver has no current_settings");
    settings_before = *settings;
    vga_decoders = session.kernel().bus_modules().io().vga_decoders();

    other_team.emplace(session.kernel(), session.devices(), "another client");
    area_id clone = other_team->clone_area("another client's block", &other_clone, B_ANY_ADDRESS,
                                           B_READ_AREA | B_WRITE_AREA, cards[0].shared);
    check(clone >= 0, "another team cannot clone the shared block");

    for (int steps = 0; steps < 256 && !in.empty(); steps++) {
      uint8_t op = in.u8();
      if (op < 0xC0) {
        request(in);
      } else if (op < 0xF8) {
        // A blank of head 1, or of head 2 on the card with two.
        int i = op & 1;
        session.vertical_blank(cards[i].slot, i == 1 ? (op >> 1) & 1 : 0);
        check_unchanged("after a vertical blank");
      } else {
        // A wake the client looks for without waiting.
        ClientCard& c = cards[op & 1];
        status_t status = session.team().acquire_sem_etc(c.block->vblank_sem_id, 1, 0);
        check(status == B_OK || status == B_WOULD_BLOCK,
              "the vertical-blank semaphore of " + c.path + " answered " + sim::hex0x(uint32_t(status)));
      }
    }

    other_team->end();
    other_team.reset();
    session.close(cards[0]);
    session.close(cards[1]);
    session.finish();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  Input in(data, size);
  Fuzzer fuzzer;
  fuzzer.run(in);
  return 0;
}
