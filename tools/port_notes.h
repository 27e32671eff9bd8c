// The notes zelk-host run gives a card on its port requests: which device
// answered an ISA request that the card itself did not (the legacy VGA route
// leads elsewhere, or nothing answers). No fault: it is how the hardware
// behaves, and what an accelerant developer needs to know.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/kernel/bus_modules.h"
#include "sim/machine/machine.h"

namespace zelk_host {

// One note per port and kind of access the card's client thread made that
// another device, or nothing, answered, in the order first made:
// "isa.read_io_8(0x3cc), 1 time: answered by 00:02.0, not by this card".
std::vector<std::string> port_notes(const std::vector<sim::PortAccess>& log, int32_t client_thread,
                                    sim::PciSlot card);

}  // namespace zelk_host
