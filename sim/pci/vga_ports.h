// The I/O port space of the simulated PC, as the ISA bus (and the PCI
// module's port calls) reach it: the legacy VGA registers of the display
// functions on the PCI bus, the ports of the functions' I/O base registers
// and the chipset's own ports.
//
// Each byte of an access goes where the bus routes it (sim/pci/pci_bus.h):
// - a legacy VGA port (0x3B0..0x3BB, 0x3C0..0x3DF; 0x3BC..0x3BF is the
//   parallel port's) reaches the VGA-compatible functions (class 0x0300) on
//   the buses the bridges forward the legacy range to, and one of them
//   decodes it while, and only while, bit 0 (I/O space) of its command
//   register is set;
// - any port reaches a function whose I/O base register holds it now, by
//   the register's current address, while the function's I/O space bit is
//   set (bridge I/O windows are not modelled: every bus is reached);
// - the chipset decodes the keyboard controller (data 0x60, status and
//   command 0x64; the status reads 0x1C, the state after POST) and the reset
//   control register (0xCF9, a byte that reads back what was written).
// Of a VGA function's registers the model keeps:
// - the miscellaneous output register, written at 0x3C2 and read at 0x3CC;
//   its bit 0 selects where the CRTC answers: 0x3D4/0x3D5 when set (the
//   colour addresses, the state a BIOS leaves), 0x3B4/0x3B5 when clear;
// - the CRTC index (0x3D4) and data (0x3D5) pair over 256 registers, so
//   that the extended registers of these cards are there too.
// Other ports a function decodes hold nothing: they read 0xFF and ignore
// writes. A read that nothing decodes floats high on the bus and answers all
// ones; a write there goes nowhere. When several functions decode a byte the
// first in bus order answers. A 16-bit access is two byte accesses, the low
// byte at the port and the high byte at the port after, as the bus splits it
// for 8-bit devices (a 16-bit write to 0x3D4 sets the CRTC index and then
// the register it names); a 32-bit access is two 16-bit ones.
//
// Every access says who answered it (PortAnswer), so that the kernel can
// report a bus conflict, a port nobody decodes or a reset the moment it
// happens.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

class PciBus;
class PciFunction;

enum : uint16_t {
  kVgaPortsFirst = 0x3B0,
  kVgaPortsLast = 0x3DF,
  kParallelPortFirst = 0x3BC,  // within the VGA span, but the parallel port's
  kParallelPortLast = 0x3BF,
  kVgaCrtcIndexMono = 0x3B4,
  kVgaCrtcDataMono = 0x3B5,
  kVgaMiscOutputWrite = 0x3C2,
  kVgaMiscOutputRead = 0x3CC,
  kVgaCrtcIndexColour = 0x3D4,
  kVgaCrtcDataColour = 0x3D5,
  kKeyboardData = 0x60,
  kKeyboardCommand = 0x64,  // status when read
  kResetControl = 0xCF9,
};

// Bit 0 of the miscellaneous output register: the CRTC at the colour ports.
constexpr uint8_t kVgaMiscColourAddresses = 0x01;
// What a BIOS leaves in it after setting text mode 3.
constexpr uint8_t kVgaMiscAtBoot = 0x67;
// The keyboard controller's status after POST: system flag, last write a
// command, keyboard not inhibited.
constexpr uint8_t kKeyboardStatusAtBoot = 0x1C;
// The keyboard controller's command that pulses the CPU's reset line.
constexpr uint8_t kKeyboardPulseReset = 0xFE;
// Reset control: bit 2 starts the reset (bit 1 chooses a hard one, bit 3 a
// full one, as 0x06 and 0x0E ask).
constexpr uint8_t kResetControlReset = 0x04;

// A legacy VGA port: 0x3B0..0x3DF without the parallel port's 0x3BC..0x3BF.
bool is_legacy_vga_port(uint16_t port);

struct VgaRegisters {
  uint8_t misc_output = kVgaMiscAtBoot;
  uint8_t crtc_index = 0;
  std::array<uint8_t, 256> crtc{};
};

// Who decoded the bytes of one access.
struct PortAnswer {
  std::vector<PciSlot> functions;    // in the order the bytes met them, each once
  bool chipset = false;              // a byte was the chipset's own port
  bool conflict = false;             // several functions decoded one byte
  bool unanswered = false;           // nothing decoded a byte
  std::vector<PciSlot> conflicting;  // the functions of the first such byte
};

class IoPortSpace {
 public:
  explicit IoPortSpace(PciBus& bus) : bus_(bus) {}

  // The accesses; answer, when given, is filled with who decoded them.
  uint8_t read_8(uint16_t port, PortAnswer* answer = nullptr);
  void write_8(uint16_t port, uint8_t value, PortAnswer* answer = nullptr);
  uint16_t read_16(uint16_t port, PortAnswer* answer = nullptr);
  void write_16(uint16_t port, uint16_t value, PortAnswer* answer = nullptr);
  uint32_t read_32(uint16_t port, PortAnswer* answer = nullptr);
  void write_32(uint16_t port, uint32_t value, PortAnswer* answer = nullptr);

  // The VGA-compatible functions whose I/O decoding is on, in bus order,
  // wherever they are (on the legacy route or not).
  std::vector<PciSlot> vga_decoders();
  // Those of them the legacy ports reach now: more than one is a conflict.
  std::vector<PciSlot> vga_decoders_on_route();
  // The VGA registers of the display function at slot, as they are now
  // (their state at boot for a function no access has reached yet).
  VgaRegisters vga_registers(PciSlot slot) const;

 private:
  // Who decodes one byte, first in bus order first; chipset when the port
  // is the chipset's.
  std::vector<PciFunction*> decoders(uint16_t port, bool& chipset) const;
  // One byte access: the value read, or the write done.
  uint8_t access_8(uint16_t port, bool write, uint8_t value, PortAnswer* answer);
  uint8_t chipset_access(uint16_t port, bool write, uint8_t value);

  PciBus& bus_;
  mutable std::recursive_mutex mutex_;
  std::map<PciSlot, VgaRegisters> vga_;
  uint8_t reset_control_ = 0;
};

}  // namespace sim
