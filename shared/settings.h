// The driver's settings as the accelerant reads them: the 540-byte record
// that the driver fills from "zelk.settings" at load and copies into every
// card's shared block. Little-endian, 32-bit x86; the layout is fixed.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct settings_record {
  char accelerant[256];  // accelerant file name, NUL-terminated
  char primary[256];     // card key of the primary card, or "none"
  uint8_t dumprom;       // write the ROM dump file at a card's first open
  uint8_t reserved1[3];
  uint32_t logmask;
  uint32_t memory;
  uint32_t tv_output;
  uint8_t usebios;  // the nine booleans, in this order
  uint8_t hardcursor;
  uint8_t switchhead;
  uint8_t force_pci;
  uint8_t unhide_fw;
  uint8_t pgm_panel;
  uint8_t dma_acc;
  uint8_t vga_on_tv;
  uint8_t force_sync;
  uint8_t reserved2[3];
};

static_assert(offsetof(settings_record, accelerant) == 0, "accelerant");
static_assert(offsetof(settings_record, primary) == 256, "primary");
static_assert(offsetof(settings_record, dumprom) == 512, "dumprom");
static_assert(offsetof(settings_record, logmask) == 516, "logmask");
static_assert(offsetof(settings_record, memory) == 520, "memory");
static_assert(offsetof(settings_record, tv_output) == 524, "tv_output");
static_assert(offsetof(settings_record, usebios) == 528, "usebios");
static_assert(offsetof(settings_record, hardcursor) == 529, "hardcursor");
static_assert(offsetof(settings_record, switchhead) == 530, "switchhead");
static_assert(offsetof(settings_record, force_pci) == 531, "force_pci");
static_assert(offsetof(settings_record, unhide_fw) == 532, "unhide_fw");
static_assert(offsetof(settings_record, pgm_panel) == 533, "pgm_panel");
static_assert(offsetof(settings_record, dma_acc) == 534, "dma_acc");
static_assert(offsetof(settings_record, vga_on_tv) == 535, "vga_on_tv");
static_assert(offsetof(settings_record, force_sync) == 536, "force_sync");
static_assert(sizeof(settings_record) == 540, "settings_record is 540 bytes");

// The settings file the driver reads, by the platform's settings name.
#define ZELK_SETTINGS_NAME "zelk.settings"
