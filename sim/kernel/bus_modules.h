// The three bus manager modules as the kernel offers them: tables of
// operations whose entries route to the simulated PCI bus, I/O port space
// and AGP bus. Every operation is traced; the PCI module's configuration
// accesses name bus, device, function, offset, size and value.
#pragma once

#include <cstdint>

#include "platform/modules.h"

namespace sim {

class BusModules {
 public:
  BusModules();  // a copy of each module for one kernel

  pci_module_info pci;
  isa_module_info isa;
  agp_module_info agp;
};

}  // namespace sim
