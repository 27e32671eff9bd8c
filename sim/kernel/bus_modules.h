// The three bus manager modules as the kernel offers them: tables of
// operations whose entries route to the simulated PCI bus, I/O port space
// and AGP bus. Every operation is traced; the PCI module's configuration
// accesses name bus, device, function, offset, size and value.
//
// I/O ports: the ISA module's port calls, and the PCI module's, reach one
// port space (sim/pci/vga_ports.h), routed as the bridges route it. Every
// port access is logged with the thread that made it and who answered it
// (port_log()). The kernel records:
// - the fault "two cards decode I/O space" the moment a configuration write
//   leaves two VGA display functions decoding the legacy ports on one route,
//   and at every port access that two devices decode at once;
// - the fault "machine reset" for a write that would reset the machine: one
//   with bit 2 set to the reset control register (0xCF9), or the pulse-reset
//   command 0xFE to the keyboard controller (0x64);
// - the note "port nobody decodes" for an access no device answers.
// Configuration writes: the fault "regions overlap" the moment a write
// leaves two decoded regions overlapping (a base register moved onto
// another's region, or decoding switched on over one).
//
// AGP: the AGP port of the simulated chipsets leads to bus 1, device 0; a
// display function there is AGP device 0, and no other index exists. The
// bridge supports 1x and 2x transfers, sideband addressing and a request
// queue of 32: agp_set_command keeps what it asks for of those (the highest
// common rate, the enable bit only with a rate, the smaller queue depth),
// writes that back into the caller's word and reports it from then on in
// agp_info.command. A machine runs without the module when its
// description says so (MachineDesc::agp_module) or
// KernelOptions::absent_modules names "bus_managers/agp/v0".
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/modules.h"
#include "sim/machine/machine.h"
#include "sim/pci/vga_ports.h"

namespace sim {

class PciBus;

constexpr uint32_t kAgpBridgeStatus =
    31u << AGP_REQUEST_DEPTH_SHIFT | AGP_SIDEBAND_ADDRESSING | AGP_RATE_2X | AGP_RATE_1X;

// The command word the bridge keeps of a requested one.
uint32_t agp_accepted_command(uint32_t requested);

// One port access as the bus carried it out.
struct PortAccess {
  int32_t thread = -1;  // the kernel thread that made it
  std::string call;     // "isa.read_io_8"
  uint16_t port = 0;
  uint8_t width = 1;  // bytes
  bool write = false;
  uint32_t value = 0;                // read or written
  std::vector<PciSlot> answered_by;  // the functions that decoded it; empty: none
  bool chipset = false;              // the chipset's own port
  bool unanswered = false;           // a byte of it nothing decoded
  // "isa.read_io_8(0x3cc) = 0x67 by 01:00.0"; "... by nothing", "... by the chipset"
  std::string to_string() const;
};

class BusModules {
 public:
  explicit BusModules(PciBus& bus);

  IoPortSpace& io() { return io_; }
  // The latest port accesses, oldest first (at most kPortLogLimit; the
  // older ones are dropped and counted).
  static constexpr size_t kPortLogLimit = 65536;
  std::vector<PortAccess> port_log() const;
  size_t port_log_dropped() const;
  void log_port_access(PortAccess access);
  // The AGP devices, in index order.
  const std::vector<PciSlot>& agp_devices() const { return agp_devices_; }
  // The command word last accepted by agp_set_command; 0 before the first.
  uint32_t agp_command() const;
  void set_agp_command(uint32_t accepted);

  pci_module_info pci;
  isa_module_info isa;
  agp_module_info agp;

 private:
  IoPortSpace io_;
  mutable std::mutex port_log_mutex_;
  std::deque<PortAccess> port_log_;
  size_t port_log_dropped_ = 0;
  std::vector<PciSlot> agp_devices_;
  mutable std::mutex agp_mutex_;
  uint32_t agp_command_ = 0;
};

}  // namespace sim
