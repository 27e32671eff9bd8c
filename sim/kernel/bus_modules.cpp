#include "sim/kernel/bus_modules.h"

#include <cstring>

#include "sim/kernel/call_format.h"
#include "sim/kernel/kernel.h"
#include "sim/pci_bus.h"

namespace sim {
namespace {

using format::Hex;

Kernel& K() { return *Kernel::current(); }

void record(const char* name, std::string args, int64_t result, bool injected = false)
{
  KernelCall call{name, std::move(args), result, injected};
  K().trace().record(std::move(call));
}

std::optional<int32_t> injected(const char* name, const std::string& args)
{
  return K().inject().check(KernelCall{name, args, 0, false});
}

// ---- PCI ---------------------------------------------------------------------

status_t pci_get_nth_pci_info(int32_t index, pci_info* info)
{
  std::string args = format::args(index);
  if (auto s = injected("pci.get_nth_pci_info", args)) {
    record("pci.get_nth_pci_info", args, *s, true);
    return *s;
  }
  status_t status = B_ERROR;
  if (info != nullptr && index >= 0 && K().pci().get_nth_info(index, *info))
    status = B_OK;
  record("pci.get_nth_pci_info", args, status);
  return status;
}

uint32_t pci_read_config(uint8_t bus, uint8_t device, uint8_t function, uint8_t offset,
                         uint8_t size)
{
  uint32_t value = K().pci().read_config(bus, device, function, offset, size);
  record("pci.read_pci_config", format::args(bus, device, function, Hex{offset}, size),
         value);
  return value;
}

void pci_write_config(uint8_t bus, uint8_t device, uint8_t function, uint8_t offset,
                      uint8_t size, uint32_t value)
{
  K().pci().write_config(bus, device, function, offset, size, value);
  record("pci.write_pci_config",
         format::args(bus, device, function, Hex{offset}, size, Hex{value}), 0);
}

void* pci_ram_address(const void* physical) { return const_cast<void*>(physical); }

// ---- I/O ports: no device decodes legacy ports yet; the bus floats high ------

uint8_t io_read_8(int port)
{
  record("isa.read_io_8", format::args(Hex{(uint32_t)port}), 0xFF);
  return 0xFF;
}
void io_write_8(int port, uint8_t value)
{
  record("isa.write_io_8", format::args(Hex{(uint32_t)port}, Hex{value}), 0);
}
uint16_t io_read_16(int port)
{
  record("isa.read_io_16", format::args(Hex{(uint32_t)port}), 0xFFFF);
  return 0xFFFF;
}
void io_write_16(int port, uint16_t value)
{
  record("isa.write_io_16", format::args(Hex{(uint32_t)port}, Hex{value}), 0);
}
uint32_t io_read_32(int port)
{
  record("isa.read_io_32", format::args(Hex{(uint32_t)port}), 0xFFFFFFFF);
  return 0xFFFFFFFF;
}
void io_write_32(int port, uint32_t value)
{
  record("isa.write_io_32", format::args(Hex{(uint32_t)port}, Hex{value}), 0);
}
void* isa_ram_address(const void* physical) { return const_cast<void*>(physical); }

// ---- AGP: no AGP device on the simulated machines yet ------------------------

status_t agp_info_at(uint8_t index, agp_info* info)
{
  (void)info;
  record("agp.agp_info_at", format::args(index), B_ENTRY_NOT_FOUND);
  return B_ENTRY_NOT_FOUND;
}

void agp_set_command(uint32_t* command)
{
  record("agp.agp_set_command", format::args(Hex{command ? *command : 0}), 0);
}

status_t no_rescan() { return B_OK; }

}  // namespace

BusModules::BusModules()
{
  std::memset(&pci, 0, sizeof(pci));
  pci.binfo.minfo.name = B_PCI_MODULE_NAME;
  pci.binfo.rescan = no_rescan;
  pci.read_io_8 = io_read_8;
  pci.write_io_8 = io_write_8;
  pci.read_io_16 = io_read_16;
  pci.write_io_16 = io_write_16;
  pci.read_io_32 = io_read_32;
  pci.write_io_32 = io_write_32;
  pci.get_nth_pci_info = pci_get_nth_pci_info;
  pci.read_pci_config = pci_read_config;
  pci.write_pci_config = pci_write_config;
  pci.ram_address = pci_ram_address;

  std::memset(&isa, 0, sizeof(isa));
  isa.binfo.minfo.name = B_ISA_MODULE_NAME;
  isa.binfo.rescan = no_rescan;
  isa.read_io_8 = io_read_8;
  isa.write_io_8 = io_write_8;
  isa.read_io_16 = io_read_16;
  isa.write_io_16 = io_write_16;
  isa.read_io_32 = io_read_32;
  isa.write_io_32 = io_write_32;
  isa.ram_address = isa_ram_address;

  std::memset(&agp, 0, sizeof(agp));
  agp.binfo.minfo.name = B_AGP_MODULE_NAME;
  agp.binfo.rescan = no_rescan;
  agp.agp_info_at = agp_info_at;
  agp.agp_set_command = agp_set_command;
}

}  // namespace sim
