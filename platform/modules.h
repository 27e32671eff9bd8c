// Kernel modules and the three bus manager modules the driver uses:
// "bus_managers/pci/v1", "bus_managers/isa/v1" and "bus_managers/agp/v0".
// Each module is a table of operations behind a 16-byte header; the byte
// offset of every operation the driver calls is fixed and checked below.
#pragma once

#include "os_types.h"

#define B_PCI_MODULE_NAME "bus_managers/pci/v1"
#define B_ISA_MODULE_NAME "bus_managers/isa/v1"
#define B_AGP_MODULE_NAME "bus_managers/agp/v0"

struct module_info {
  const char* name;
  uint32_t flags;
  status_t (*std_ops)(int32_t op, ...);
};
static_assert(sizeof(module_info) == 12, "module_info");

// A bus manager's header: the module header and its rescan operation.
struct bus_manager_info {
  module_info minfo;
  status_t (*rescan)(void);
};
static_assert(sizeof(bus_manager_info) == 16, "bus_manager_info");

// The platform's PCI device record, filled by get_nth_pci_info.
struct pci_info {
  uint16_t vendor_id;
  uint16_t device_id;
  uint8_t bus;
  uint8_t device;
  uint8_t function;
  uint8_t revision;
  uint8_t class_api;
  uint8_t class_sub;
  uint8_t class_base;
  uint8_t line_size;
  uint8_t latency;
  uint8_t header_type;
  uint8_t bist;
  uint8_t reserved;
  // Header type 0 (a normal device).
  uint32_t cardbus_cis;
  uint16_t subsystem_id;
  uint16_t subsystem_vendor_id;
  uint32_t rom_base;      // as seen by the host
  uint32_t rom_base_pci;  // as seen on the PCI bus
  uint32_t rom_size;
  uint32_t base_registers[6];  // as seen by the host
  uint32_t base_registers_pci[6];
  uint32_t base_register_sizes[6];
  uint8_t base_register_flags[6];
  uint8_t interrupt_line;
  uint8_t interrupt_pin;
  uint8_t min_grant;
  uint8_t max_latency;
  uint8_t pad[2];
};
static_assert(offsetof(pci_info, vendor_id) == 0, "pci_info.vendor_id");
static_assert(offsetof(pci_info, device_id) == 2, "pci_info.device_id");
static_assert(offsetof(pci_info, bus) == 4, "pci_info.bus");
static_assert(offsetof(pci_info, device) == 5, "pci_info.device");
static_assert(offsetof(pci_info, function) == 6, "pci_info.function");
static_assert(offsetof(pci_info, revision) == 7, "pci_info.revision");
static_assert(offsetof(pci_info, rom_base_pci) == 28, "pci_info.rom_base_pci");
static_assert(offsetof(pci_info, rom_size) == 32, "pci_info.rom_size");
static_assert(offsetof(pci_info, base_registers_pci) == 60, "pci_info.base_registers_pci");
static_assert(offsetof(pci_info, base_register_sizes) == 84, "pci_info.base_register_sizes");
static_assert(offsetof(pci_info, interrupt_line) == 114, "pci_info.interrupt_line");
static_assert(offsetof(pci_info, interrupt_pin) == 115, "pci_info.interrupt_pin");
static_assert(sizeof(pci_info) == 120, "pci_info");

// Bits of pci_info.base_register_flags.
enum : uint8_t {
  PCI_ADDRESS_SPACE = 0x01,  // 1: I/O space, 0: memory space
  PCI_ADDRESS_PREFETCHABLE = 0x08,
};

struct pci_module_info {
  bus_manager_info binfo;                                       // 0
  uint8_t (*read_io_8)(int port);                               // 16
  void (*write_io_8)(int port, uint8_t value);                  // 20
  uint16_t (*read_io_16)(int port);                             // 24
  void (*write_io_16)(int port, uint16_t value);                // 28
  uint32_t (*read_io_32)(int port);                             // 32
  void (*write_io_32)(int port, uint32_t value);                // 36
  status_t (*get_nth_pci_info)(int32_t index, pci_info* info);  // 40
  uint32_t (*read_pci_config)(uint8_t bus, uint8_t device, uint8_t function, uint8_t offset,
                              uint8_t size);  // 44
  void (*write_pci_config)(uint8_t bus, uint8_t device, uint8_t function, uint8_t offset, uint8_t size,
                           uint32_t value);                       // 48
  void* (*ram_address)(const void* physical_address_on_pci_bus);  // 52
};
static_assert(offsetof(pci_module_info, get_nth_pci_info) == 40, "pci get_nth_pci_info");
static_assert(offsetof(pci_module_info, read_pci_config) == 44, "pci read_pci_config");
static_assert(offsetof(pci_module_info, write_pci_config) == 48, "pci write_pci_config");

struct isa_module_info {
  bus_manager_info binfo;                                         // 0
  uint8_t (*read_io_8)(int port);                                 // 16
  void (*write_io_8)(int port, uint8_t value);                    // 20
  uint16_t (*read_io_16)(int port);                               // 24
  void (*write_io_16)(int port, uint16_t value);                  // 28
  uint32_t (*read_io_32)(int port);                               // 32
  void (*write_io_32)(int port, uint32_t value);                  // 36
  void* (*ram_address)(const void* physical_address_on_isa_bus);  // 40
};
static_assert(offsetof(isa_module_info, read_io_8) == 16, "isa read_io_8");
static_assert(offsetof(isa_module_info, write_io_8) == 20, "isa write_io_8");
static_assert(offsetof(isa_module_info, read_io_16) == 24, "isa read_io_16");
static_assert(offsetof(isa_module_info, write_io_16) == 28, "isa write_io_16");

// What the AGP module reports of one AGP device: its PCI identity and the
// three registers of its AGP capability. The driver hands the record to its
// client whole and never reads a field of it.
struct agp_info {
  uint16_t vendor_id;
  uint16_t device_id;
  uint8_t bus;
  uint8_t device;
  uint8_t function;
  uint8_t class_sub;
  uint8_t class_base;
  uint8_t reserved[3];
  uint32_t capability;  // capability header: id 0x02, next pointer, revision
  uint32_t status;      // what the device supports: request depth, sideband, rates
  uint32_t command;     // what is in force, as the bridge accepted it
};
static_assert(offsetof(agp_info, vendor_id) == 0, "agp_info.vendor_id");
static_assert(offsetof(agp_info, bus) == 4, "agp_info.bus");
static_assert(offsetof(agp_info, class_base) == 8, "agp_info.class_base");
static_assert(offsetof(agp_info, capability) == 12, "agp_info.capability");
static_assert(offsetof(agp_info, status) == 16, "agp_info.status");
static_assert(offsetof(agp_info, command) == 20, "agp_info.command");
static_assert(sizeof(agp_info) == 24, "agp_info");

// Bits of the AGP status and command words.
enum : uint32_t {
  AGP_RATE_1X = 0x1,
  AGP_RATE_2X = 0x2,
  AGP_RATE_4X = 0x4,
  AGP_RATE_MASK = 0x7,
  AGP_ENABLE = 0x100,  // command only
  AGP_SIDEBAND_ADDRESSING = 0x200,
  AGP_REQUEST_DEPTH_SHIFT = 24,  // bits 31:24, the queue depth less one
};

struct agp_module_info {
  bus_manager_info binfo;                                  // 0
  status_t (*agp_info_at)(uint8_t index, agp_info* info);  // 16
  void (*agp_set_command)(uint32_t* command);              // 20
};
static_assert(offsetof(agp_module_info, agp_info_at) == 16, "agp agp_info_at");
static_assert(offsetof(agp_module_info, agp_set_command) == 20, "agp agp_set_command");
