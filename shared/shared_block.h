// The block a card shares with its accelerant: one area of 0x11000 bytes per
// opened card, which the accelerant clones into its own team. The driver
// fills the fields below at the card's first open; every byte between them
// belongs to the accelerant, and the driver never reads or writes it.
// Little-endian, 32-bit x86; the offsets are fixed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "shared/settings.h"

enum : uint32_t {
  SHARED_BLOCK_SIZE = 0x11000,  // seventeen pages
  ROM_IMAGE_SIZE = 0x10000,     // the video BIOS copy
};

struct shared_block {
  uint16_t card_vendor;
  uint16_t card_device;
  uint8_t card_revision;
  uint8_t card_bus;
  uint8_t card_slot;  // the device number on that bus
  uint8_t card_function;
  uint8_t client_flag;  // cleared at the first open; the accelerant's to use
  uint8_t reserved_9[3];
  uint32_t regs_user_rw;  // always 0: the register area is not user readable or writable
  uint32_t regs_kernel_addr;
  int32_t regs_area_id;
  int32_t fb_area_id;
  int32_t cmd_raw_area_id;  // the 2 MiB contiguous DMA buffer
  int32_t cmd_area_id;      // its 1 MiB-aligned window
  uint32_t fb_kernel_addr;
  uint32_t fb_phys_addr;  // the framebuffer's PCI address
  uint32_t cmd_kernel_addr;
  uint32_t cmd_phys_addr;  // a multiple of 0x100000
  uint8_t reserved_52[8];
  int32_t irq_flags;  // bit 31: the card's interrupt handler is running
  int32_t vblank_sem_id;
  uint8_t reserved_68[1261];
  uint8_t irq_installed;
  uint8_t reserved_1330[94];
  uint8_t crtc2_present;  // set by the accelerant: the handler also serves head 2
  uint8_t reserved_1425[3];
  uint32_t igp_memory_word;  // integrated chipsets 0x01A0 and 0x01F0 only
  uint8_t rom_copy[ROM_IMAGE_SIZE];
  settings_record settings_copy;
  uint8_t reserved_67508[2124];
};

// The bit of irq_flags that holds one handler instance to a card at a time.
enum : uint32_t { IRQ_FLAG_HANDLER_RUNNING = 0x80000000u };

static_assert(offsetof(shared_block, card_vendor) == 0x0, "card_vendor");
static_assert(offsetof(shared_block, card_device) == 0x2, "card_device");
static_assert(offsetof(shared_block, card_revision) == 0x4, "card_revision");
static_assert(offsetof(shared_block, card_bus) == 0x5, "card_bus");
static_assert(offsetof(shared_block, card_slot) == 0x6, "card_slot");
static_assert(offsetof(shared_block, card_function) == 0x7, "card_function");
static_assert(offsetof(shared_block, client_flag) == 0x8, "client_flag");
static_assert(offsetof(shared_block, regs_user_rw) == 0xC, "regs_user_rw");
static_assert(offsetof(shared_block, regs_kernel_addr) == 0x10, "regs_kernel_addr");
static_assert(offsetof(shared_block, regs_area_id) == 0x14, "regs_area_id");
static_assert(offsetof(shared_block, fb_area_id) == 0x18, "fb_area_id");
static_assert(offsetof(shared_block, cmd_raw_area_id) == 0x1C, "cmd_raw_area_id");
static_assert(offsetof(shared_block, cmd_area_id) == 0x20, "cmd_area_id");
static_assert(offsetof(shared_block, fb_kernel_addr) == 0x24, "fb_kernel_addr");
static_assert(offsetof(shared_block, fb_phys_addr) == 0x28, "fb_phys_addr");
static_assert(offsetof(shared_block, cmd_kernel_addr) == 0x2C, "cmd_kernel_addr");
static_assert(offsetof(shared_block, cmd_phys_addr) == 0x30, "cmd_phys_addr");
static_assert(offsetof(shared_block, irq_flags) == 0x3C, "irq_flags");
static_assert(offsetof(shared_block, vblank_sem_id) == 0x40, "vblank_sem_id");
static_assert(offsetof(shared_block, irq_installed) == 0x531, "irq_installed");
static_assert(offsetof(shared_block, crtc2_present) == 0x590, "crtc2_present");
static_assert(offsetof(shared_block, igp_memory_word) == 0x594, "igp_memory_word");
static_assert(offsetof(shared_block, rom_copy) == 0x598, "rom_copy");
static_assert(offsetof(shared_block, settings_copy) == 0x10598, "settings_copy");
static_assert(offsetof(shared_block, reserved_67508) == 0x107B4, "the driver's fields end at 0x107B4");
static_assert(sizeof(shared_block) == SHARED_BLOCK_SIZE, "shared_block fills its area exactly");
