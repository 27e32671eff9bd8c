// A client that writes any bytes anywhere over its clones of the shared
// blocks of both cards of the built-in machine, switches heads' interrupts
// on and off, lets vertical blanks arrive, closes and reopens, and at the
// end closes everything. The driver reads back nothing of the block that
// could lead it astray: whatever the ids, addresses and flags say, it
// deletes and releases only what it made, and nothing is left held.
//
// The one fault the client can cause is its own: a storm on a card's line.
// Bit 31 of irq_flags holds the handler off; the storm it causes must name
// that cause, and is taken only while the client's clone has the bit set.
// With crtc2_present cleared the handler leaves head 2's blank to the
// accelerant; a storm with head 2 pending and switched on is taken, without
// a cause, only while the clone has crtc2_present clear. No other fault is.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/card_session.h"
#include "sim/pci/nv_registers.h"

namespace {

using zelk_fuzz::check;
using zelk_fuzz::ClientCard;
using zelk_fuzz::Input;
using zelk_fuzz::Session;

constexpr uint32_t kBlankPending = 0x1;

struct Fuzzer {
  std::unique_ptr<Session> owned = Session::boot(sim::default_machine());
  Session& session = *owned;
  ClientCard cards[2];
  int opens[2] = {0, 0};

  // A storm reported for the card's line: the cause the client's clone
  // explains it by, or a broken property.
  void check_storm(const sim::Fault& fault, const ClientCard& c)
  {
    const std::string held_off = "card " + sim::format_slot(c.slot) +
                                 "'s handler held off: bit 31 of irq_flags set outside the handler";
    const std::string& m = fault.message;
    bool names_bit31 =
        m.size() >= held_off.size() && m.compare(m.size() - held_off.size(), held_off.size(), held_off) == 0;
    uint32_t flags = uint32_t(c.block->irq_flags);
    if (flags & IRQ_FLAG_HANDLER_RUNNING) {
      check(names_bit31, "a storm while the client holds bit 31 of irq_flags does not name it: " + m);
      return;
    }
    check(!names_bit31, "a storm names bit 31 of irq_flags, which the client's clone does not hold: " + m);
    sim::NvRegisters* r = sim::card_registers(session.kernel(), c.slot);
    bool head2_left = c.block->crtc2_present == 0 &&
                      (r->peek(sim::REG_CRTC2_INTR_STATUS) & kBlankPending) != 0 &&
                      (r->peek(sim::REG_CRTC2_INTR_ENABLE) & kBlankPending) != 0;
    check(head2_left, "a storm the client's clone does not explain: " + m);
  }

  // Every fault since the last look: only storms on the card's line that
  // the client's clone explains.
  void check_faults(const ClientCard& c)
  {
    for (const sim::Fault& fault : session.kernel().take_faults()) {
      check(fault.kind == "interrupt storm", "the kernel recorded " + fault.kind + ": " + fault.message);
      check(c.fd >= 0, "a storm on a card the client has closed: " + fault.message);
      check_storm(fault, c);
    }
  }

  void open(int i)
  {
    check(session.open(cards[i]), "cannot open " + cards[i].path);
    opens[i]++;
  }

  void write_bytes(Input& in)
  {
    ClientCard& c = cards[in.u8() & 1];
    uint8_t how = in.u8();
    uint32_t offset = in.u32() % SHARED_BLOCK_SIZE;
    // The driver's own fields most of the time, anywhere otherwise.
    if ((how & 0x80) == 0)
      offset %= offsetof(shared_block, reserved_67508) + 0x40;
    if (c.fd < 0)
      return;
    size_t room = SHARED_BLOCK_SIZE - offset;
    auto* at = reinterpret_cast<uint8_t*>(c.block) + offset;
    if (how & 0x40) {
      // One byte over a whole run, up to all of the block.
      size_t length = (how & 0x20) ? room : std::min<size_t>(room, in.u16());
      std::memset(at, in.u8(), length);
    } else {
      size_t length = std::min<size_t>(room, how & 0x3F);
      in.bytes(at, length);
    }
  }

  void set_vblank(Input& in)
  {
    uint8_t which = in.u8();
    ClientCard& c = cards[which & 1];
    if (c.fd < 0)
      return;
    card_vblank_request record{};
    record.magic = CARD_REQUEST_MAGIC;
    record.head = (which >> 1) & 1;
    record.enable = (which >> 2) & 1;
    check(session.team().ioctl(c.fd, CARD_SET_VBLANK_INTERRUPT, &record, sizeof(record)) == B_OK,
          "CARD_SET_VBLANK_INTERRUPT failed on " + c.path);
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
    cards[1].block->crtc2_present = 1;

    for (int steps = 0; steps < 256 && !in.empty(); steps++) {
      uint8_t op = in.u8();
      if (op < 0x80) {
        write_bytes(in);
      } else if (op < 0xA0) {
        set_vblank(in);
      } else if (op < 0xF0) {
        ClientCard& c = cards[op & 1];
        session.vertical_blank(c.slot, (op >> 1) & 1);
        check_faults(c);
      } else if (opens[op & 1] < 4) {
        // The last close takes the card down; the client opens it anew.
        ClientCard& c = cards[op & 1];
        if (c.fd >= 0)
          session.close(c);
        else
          open(op & 1);
        check_faults(c);
      }
    }

    // The client closes what it holds, in the order the input says.
    int first = in.u8() & 1;
    session.close(cards[first]);
    check_faults(cards[first]);
    session.close(cards[1 - first]);
    check_faults(cards[1 - first]);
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
