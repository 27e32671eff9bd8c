// The I/O port space of the simulated PC, as the ISA bus (and the PCI
// module's port calls) reach it, and the legacy VGA registers of the display
// cards on the PCI bus.
//
// A VGA-compatible display function (class 0x0300) decodes the legacy VGA
// ports 0x3B0 to 0x3DF while, and only while, bit 0 (I/O space) of its PCI
// command register is set. Of its registers the model keeps:
// - the miscellaneous output register, written at 0x3C2 and read at 0x3CC;
//   its bit 0 selects where the CRTC answers: 0x3D4/0x3D5 when set (the
//   colour addresses, the state a BIOS leaves), 0x3B4/0x3B5 when clear;
// - the CRTC index (0x3D4) and data (0x3D5) pair over 256 registers, so
//   that the extended registers of these cards are there too.
// Other ports of the range are decoded but hold nothing: they read 0xFF and
// ignore writes. A read that no function decodes floats high on the bus and
// answers all ones; a write there goes nowhere. A 16-bit access is two byte
// accesses, the low byte at the port and the high byte at the port after, as
// the bus splits it for 8-bit devices: a 16-bit write to 0x3D4 sets the CRTC
// index and then the register it names.
//
// Two functions decoding the legacy range at once is a bus conflict; the
// space answers which functions decode now, so that the kernel can report
// the moment that happens.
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
  kVgaCrtcIndexMono = 0x3B4,
  kVgaCrtcDataMono = 0x3B5,
  kVgaMiscOutputWrite = 0x3C2,
  kVgaMiscOutputRead = 0x3CC,
  kVgaCrtcIndexColour = 0x3D4,
  kVgaCrtcDataColour = 0x3D5,
};

// Bit 0 of the miscellaneous output register: the CRTC at the colour ports.
constexpr uint8_t kVgaMiscColourAddresses = 0x01;
// What a BIOS leaves in it after setting text mode 3.
constexpr uint8_t kVgaMiscAtBoot = 0x67;

struct VgaRegisters {
  uint8_t misc_output = kVgaMiscAtBoot;
  uint8_t crtc_index = 0;
  std::array<uint8_t, 256> crtc{};
};

class IoPortSpace {
 public:
  explicit IoPortSpace(PciBus& bus) : bus_(bus) {}

  uint8_t read_8(uint16_t port);
  void write_8(uint16_t port, uint8_t value);
  uint16_t read_16(uint16_t port);
  void write_16(uint16_t port, uint16_t value);
  uint32_t read_32(uint16_t port);
  void write_32(uint16_t port, uint32_t value);

  // The functions that decode the legacy VGA ports now, in bus order.
  std::vector<PciSlot> vga_decoders();
  // The VGA registers of the display function at slot, as they are now
  // (their state at boot for a function no access has reached yet).
  VgaRegisters vga_registers(PciSlot slot) const;

 private:
  static bool decodes_vga(const PciFunction& function);
  // The registers of the one function that decodes the range, or null when
  // none does; with several, the first in bus order answers.
  VgaRegisters* decoder_registers();

  PciBus& bus_;
  mutable std::mutex mutex_;
  std::map<PciSlot, VgaRegisters> vga_;
};

}  // namespace sim
