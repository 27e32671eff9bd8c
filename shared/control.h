// The control requests a client (the accelerant) sends to an open card with
// ioctl, and their records. Every private record starts with the word
// CARD_REQUEST_MAGIC; a record whose first word is anything else is refused
// and left as it was. Little-endian, 32-bit x86; the layouts are fixed, and
// a byte that no field names is neither read nor written by the driver.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/device_hooks.h"
#include "platform/modules.h"

enum : uint32_t {
  CARD_REQUEST_MAGIC = 9,
};

// The private codes follow the platform's range. B_GET_ACCELERANT_SIGNATURE
// (8300, platform/device_hooks.h) takes a plain character buffer instead of
// a record and receives the accelerant's file name, at most 256 bytes with
// its NUL.
enum : uint32_t {
  CARD_GET_SHARED_AREA = B_DEVICE_OP_CODES_END + 1,  // 10000
  CARD_READ_PCI_CONFIG,                              // 10001
  CARD_WRITE_PCI_CONFIG,                             // 10002
  CARD_GET_DEVICE_PATH,                              // 10003
  CARD_SET_VBLANK_INTERRUPT,                         // 10004
  CARD_QUERY_AGP,                                    // 10005
  CARD_AGP_COMMAND,                                  // 10006
  CARD_ISA_WRITE,                                    // 10007
  CARD_ISA_READ,                                     // 10008
};
static_assert(CARD_GET_SHARED_AREA == 10000, "CARD_GET_SHARED_AREA");
static_assert(CARD_ISA_READ == 10008, "CARD_ISA_READ");

// CARD_GET_SHARED_AREA: the id of the card's shared block, to clone.
struct card_shared_area_request {
  uint32_t magic;       // in
  int32_t shared_area;  // out
};
static_assert(offsetof(card_shared_area_request, magic) == 0, "card_shared_area_request.magic");
static_assert(offsetof(card_shared_area_request, shared_area) == 4, "card_shared_area_request.shared_area");
static_assert(sizeof(card_shared_area_request) == 8, "card_shared_area_request");

// CARD_READ_PCI_CONFIG, CARD_WRITE_PCI_CONFIG: one access to the card's own
// configuration space. Only the low bytes of offset and size count. A write
// that reaches a base register (0x10-0x27) or the ROM base (0x30-0x33), or
// that would change the command register's I/O, memory or bus-master bit,
// is refused with B_NOT_ALLOWED and writes nothing.
struct card_pci_config_request {
  uint32_t magic;          // in
  uint32_t config_offset;  // in: the byte at offset 4 alone
  uint32_t config_size;    // in: the byte at offset 8 alone
  uint32_t config_value;   // out for a read, in for a write
};
static_assert(offsetof(card_pci_config_request, config_offset) == 4, "card_pci_config_request.config_offset");
static_assert(offsetof(card_pci_config_request, config_size) == 8, "card_pci_config_request.config_size");
static_assert(offsetof(card_pci_config_request, config_value) == 12, "card_pci_config_request.config_value");
static_assert(sizeof(card_pci_config_request) == 16, "card_pci_config_request");

// CARD_GET_DEVICE_PATH: the card's published path, with its NUL, into the
// caller's buffer of at least 32 bytes.
struct card_device_path_request {
  uint32_t magic;     // in
  char* path_buffer;  // in: a 32-bit address in the caller's team
};
static_assert(offsetof(card_device_path_request, path_buffer) == 4, "card_device_path_request.path_buffer");
static_assert(sizeof(card_device_path_request) == 8, "card_device_path_request");

// CARD_SET_VBLANK_INTERRUPT: head 0 is CRTC1, any other value CRTC2;
// enable 0 switches the head's interrupt off, any other value on.
struct card_vblank_request {
  uint32_t magic;  // in
  uint8_t head;    // in
  uint8_t enable;  // in
};
static_assert(offsetof(card_vblank_request, head) == 4, "card_vblank_request.head");
static_assert(offsetof(card_vblank_request, enable) == 5, "card_vblank_request.enable");
// Two bytes of padding follow: the record is 8 bytes long.
static_assert(sizeof(card_vblank_request) == 8, "card_vblank_request");

// CARD_QUERY_AGP: what the AGP module knows of the AGP device agp_index.
struct card_agp_query_request {
  uint32_t magic;       // in
  uint8_t agp_present;  // out: 1 when the driver holds the AGP module
  uint8_t agp_index;    // in
  uint8_t agp_found;    // out: 1 when the module reported that device
  uint8_t reserved;
  struct agp_info agp_info;  // out, filled by the AGP module
};
static_assert(offsetof(card_agp_query_request, agp_present) == 4, "card_agp_query_request.agp_present");
static_assert(offsetof(card_agp_query_request, agp_index) == 5, "card_agp_query_request.agp_index");
static_assert(offsetof(card_agp_query_request, agp_found) == 6, "card_agp_query_request.agp_found");
static_assert(offsetof(card_agp_query_request, agp_info) == 8, "card_agp_query_request.agp_info");
static_assert(sizeof(card_agp_query_request) == 8 + sizeof(agp_info), "card_agp_query_request");

// CARD_AGP_COMMAND: the AGP command word for the module to set; it comes
// back as the module leaves it, or 0 without a module.
struct card_agp_command_request {
  uint32_t magic;       // in
  uint8_t agp_present;  // out
  uint8_t reserved[3];
  uint32_t agp_command;  // in and out
};
static_assert(offsetof(card_agp_command_request, agp_present) == 4, "card_agp_command_request.agp_present");
static_assert(offsetof(card_agp_command_request, agp_command) == 8, "card_agp_command_request.agp_command");
static_assert(sizeof(card_agp_command_request) == 12, "card_agp_command_request");

// CARD_ISA_WRITE, CARD_ISA_READ: one port access, 8 bits when io_width is
// 1 and 16 bits otherwise. An 8-bit write sends the byte at offset 8; an
// 8-bit read stores the byte zero-extended, so the byte at offset 9 becomes 0.
// Only the VGA ports 0x3B0-0x3BB and 0x3C0-0x3DF are reached: an access any
// byte of which lies outside them is refused with B_NOT_ALLOWED.
struct card_isa_io_request {
  uint32_t magic;    // in
  uint16_t io_port;  // in
  uint8_t io_width;  // in
  uint8_t reserved;
  uint16_t io_value;  // in for a write, out for a read
};
static_assert(offsetof(card_isa_io_request, io_port) == 4, "card_isa_io_request.io_port");
static_assert(offsetof(card_isa_io_request, io_width) == 6, "card_isa_io_request.io_width");
static_assert(offsetof(card_isa_io_request, io_value) == 8, "card_isa_io_request.io_value");
// Two bytes of padding follow: the record is 12 bytes long.
static_assert(sizeof(card_isa_io_request) == 12, "card_isa_io_request");
