// The three bus manager modules as the kernel offers them: tables of
// operations whose entries route to the simulated PCI bus, I/O port space
// and AGP bus. Every operation is traced; the PCI module's configuration
// accesses name bus, device, function, offset, size and value.
//
// I/O ports: the ISA module's port calls, and the PCI module's, reach one
// port space (sim/pci/vga_ports.h). The kernel records a fault
// "two cards decode I/O space" the moment a configuration write leaves two
// VGA display functions decoding the legacy ports, and at every port access
// made while two do.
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

#include <cstdint>
#include <mutex>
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

class BusModules {
 public:
  explicit BusModules(PciBus& bus);

  IoPortSpace& io() { return io_; }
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
  std::vector<PciSlot> agp_devices_;
  mutable std::mutex agp_mutex_;
  uint32_t agp_command_ = 0;
};

}  // namespace sim
