#include "sim/kernel/bus_modules.h"

#include "sim/kernel/call.h"
#include "sim/pci/pci_bus.h"

namespace sim {
namespace {

using format::Hex;

// The simulated PCI bus of the kernel the add-on calls into.
PciBus& machine_bus() { return running_kernel().pci(); }

// ---- PCI ---------------------------------------------------------------------

status_t pci_get_nth_pci_info(int32_t index, pci_info* info)
{
  Call call("pci.get_nth_pci_info", index);
  if (auto s = call.injected())
    return call.done(*s);
  status_t status = B_ERROR;
  if (info != nullptr && index >= 0 && machine_bus().get_nth_info(index, *info))
    status = B_OK;
  return call.done(status);
}

uint32_t pci_read_config(uint8_t bus, uint8_t device, uint8_t function, uint8_t offset, uint8_t size)
{
  Call call("pci.read_pci_config", bus, device, function, Hex{offset}, size);
  return call.done(machine_bus().read_config(bus, device, function, offset, size));
}

void pci_write_config(uint8_t bus, uint8_t device, uint8_t function, uint8_t offset, uint8_t size,
                      uint32_t value)
{
  Call call("pci.write_pci_config", bus, device, function, Hex{offset}, size, Hex{value});
  machine_bus().write_config(bus, device, function, offset, size, value);
  call.done_void();
}

void* pci_ram_address(const void* physical) { return const_cast<void*>(physical); }

// ---- I/O ports: no device decodes legacy ports yet; the bus floats high ------

uint8_t io_read_8(int port) { return Call("isa.read_io_8", Hex{(uint32_t)port}).done(uint8_t{0xFF}); }
void io_write_8(int port, uint8_t value)
{
  Call("isa.write_io_8", Hex{(uint32_t)port}, Hex{value}).done_void();
}
uint16_t io_read_16(int port) { return Call("isa.read_io_16", Hex{(uint32_t)port}).done(uint16_t{0xFFFF}); }
void io_write_16(int port, uint16_t value)
{
  Call("isa.write_io_16", Hex{(uint32_t)port}, Hex{value}).done_void();
}
uint32_t io_read_32(int port)
{
  return Call("isa.read_io_32", Hex{(uint32_t)port}).done(uint32_t{0xFFFFFFFF});
}
void io_write_32(int port, uint32_t value)
{
  Call("isa.write_io_32", Hex{(uint32_t)port}, Hex{value}).done_void();
}
void* isa_ram_address(const void* physical) { return const_cast<void*>(physical); }

// ---- AGP: no AGP device on the simulated machines yet ------------------------

status_t agp_info_at(uint8_t index, agp_info* info)
{
  (void)info;
  return Call("agp.agp_info_at", index).done(status_t{B_ENTRY_NOT_FOUND});
}

void agp_set_command(uint32_t* command)
{
  Call("agp.agp_set_command", Hex{command ? *command : 0}).done_void();
}

status_t no_rescan() { return B_OK; }

// The PCI module offers the I/O port operations too.
const pci_module_info kPciModule = {
    .binfo = {.minfo = {.name = B_PCI_MODULE_NAME, .flags = 0, .std_ops = nullptr}, .rescan = no_rescan},
    .read_io_8 = io_read_8,
    .write_io_8 = io_write_8,
    .read_io_16 = io_read_16,
    .write_io_16 = io_write_16,
    .read_io_32 = io_read_32,
    .write_io_32 = io_write_32,
    .get_nth_pci_info = pci_get_nth_pci_info,
    .read_pci_config = pci_read_config,
    .write_pci_config = pci_write_config,
    .ram_address = pci_ram_address,
};

const isa_module_info kIsaModule = {
    .binfo = {.minfo = {.name = B_ISA_MODULE_NAME, .flags = 0, .std_ops = nullptr}, .rescan = no_rescan},
    .read_io_8 = io_read_8,
    .write_io_8 = io_write_8,
    .read_io_16 = io_read_16,
    .write_io_16 = io_write_16,
    .read_io_32 = io_read_32,
    .write_io_32 = io_write_32,
    .ram_address = isa_ram_address,
};

const agp_module_info kAgpModule = {
    .binfo = {.minfo = {.name = B_AGP_MODULE_NAME, .flags = 0, .std_ops = nullptr}, .rescan = no_rescan},
    .agp_info_at = agp_info_at,
    .agp_set_command = agp_set_command,
};

}  // namespace

BusModules::BusModules() : pci(kPciModule), isa(kIsaModule), agp(kAgpModule) {}

}  // namespace sim
