// Control requests as the accelerant sends them: a record laid out by hand,
// one card opened from the accelerant's team, and what the requests made of
// the configuration space, the ports, the AGP module and the driver's lock.
#pragma once

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "shared/control.h"
#include "sim/kernel/bus_modules.h"
#include "sim/util/text.h"

namespace zelk_test {

constexpr uint8_t kUntouched = 0xEE;

// A record as the client lays it out: 64 bytes of kUntouched, then the
// fields the test sets.
struct Record {
  std::array<uint8_t, 64> bytes;
  Record() { bytes.fill(kUntouched); }
  explicit Record(uint32_t magic) : Record() { put32(0, magic); }
  void put8(size_t offset, uint8_t value) { bytes[offset] = value; }
  void put16(size_t offset, uint16_t value) { std::memcpy(&bytes[offset], &value, 2); }
  void put32(size_t offset, uint32_t value) { std::memcpy(&bytes[offset], &value, 4); }
  uint16_t get16(size_t offset) const
  {
    uint16_t v;
    std::memcpy(&v, &bytes[offset], 2);
    return v;
  }
  uint32_t get32(size_t offset) const
  {
    uint32_t v;
    std::memcpy(&v, &bytes[offset], 4);
    return v;
  }
  void* data() { return bytes.data(); }
};

// A port request's record: port, width and, for a write, the value.
inline Record isa_record(uint16_t port, uint8_t width, uint16_t value = 0)
{
  Record record(CARD_REQUEST_MAGIC);
  record.put16(4, port);
  record.put8(6, width);
  record.put16(8, value);
  return record;
}

class ControlTest : public CardTest {
 protected:
  // The card open_one opens.
  static constexpr sim::PciSlot kSlot{1, 0, 0};
  static inline const std::string kPath = "graphics/10DE_0110_010000";
  static inline const std::string kKey = "10DE_0110_010000";

  // One card, opened; the trace starts after the open.
  void open_one(sim::KernelOptions options = {})
  {
    start_cards({card(0x10DE, 0x0110, 1, 0)}, std::move(options));
    fd_ = open_card(kPath);
    ASSERT_GE(fd_, 0);
    kernel().trace().clear();
  }

  status_t control(uint32_t op, void* buffer, int fd = -1)
  {
    return team().ioctl(fd < 0 ? fd_ : fd, op, buffer, 64);
  }

  // Every call the add-on made since the trace was cleared, by name, the
  // user-memory copies left out.
  std::vector<std::string> hardware_and_lock_calls()
  {
    std::vector<std::string> out;
    for (const auto& c : kernel().trace().calls())
      if (c.name.rfind("user_", 0) != 0)
        out.push_back(c.name);
    return out;
  }

  // The configuration, port, AGP and lock calls since the trace was
  // cleared, with their arguments (the lock counter's address left out).
  std::vector<std::string> bus_calls()
  {
    std::vector<std::string> out;
    for (const auto& c : kernel().trace().calls()) {
      if (c.name == "atomic_add") {
        out.push_back("atomic_add(" + c.args.substr(c.args.find(", ") + 2) + ")");
        continue;
      }
      if (c.name.rfind("pci.", 0) != 0 && c.name.rfind("isa.", 0) != 0 && c.name.rfind("agp.", 0) != 0)
        continue;
      std::string line = c.name + "(" + c.args + ")";
      if (c.name.find("read") != std::string::npos)
        line += " = " + sim::hex0x((uint64_t)c.result);
      out.push_back(line);
    }
    return out;
  }

  uint16_t command(sim::PciSlot slot = kSlot) { return kernel().pci().find(slot)->command(); }

  int fd_ = -1;
};

}  // namespace zelk_test
