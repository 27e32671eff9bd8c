// The board: the PC the simulated kernel runs on, as a machine file wires a
// QEMU board. It boots the kernel and connects the devices on its PCI bus:
// every memory region of every function is backed in physical memory; every
// function that answers a register aperture (an MmioDevice) gets its
// aperture trapped for the kernel's mappings, its interrupt line connected to
// the kernel's interrupt controller as a level-triggered source, and its
// accesses stamped with the kernel's clock and thread, its faults recorded in
// the kernel's log; and the display cards' video BIOS images are attached: a
// card's ROM window where its description puts it, the boot card's image in
// the legacy range at 0xC0000 unless RAM lies there.
//
// The board knows device models only through MmioDevice, apart from the
// display cards' ROMs and the register model tests and tools look at.
#pragma once

#include <memory>

#include "sim/kernel/kernel.h"
#include "sim/machine/machine.h"
#include "sim/pci/nv_registers.h"
#include "sim/util/error.h"

namespace sim {

// Boots a kernel on the machine of the options with its devices wired:
// refused when the machine cannot be built or backed, or when another kernel
// is running. The devices are disconnected first when the kernel goes.
Result<std::unique_ptr<Kernel>> boot(KernelOptions options = {});

// The register model behind base register 0 of the display card in slot;
// nullptr if none.
NvRegisters* card_registers(Kernel& kernel, PciSlot slot);

}  // namespace sim
