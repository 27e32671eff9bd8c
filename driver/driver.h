// Driver-wide state of zelk.driver: the driver record behind pd, the card
// records inside it, the benaphore that serialises card operations, and the
// bus modules. Everything else in the driver reaches the cards through here.
#pragma once

#include "platform/device_hooks.h"
#include "platform/kernel.h"
#include "platform/modules.h"
#include "shared/settings.h"
#include "shared/shared_block.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

enum {
  MAX_CARDS = 8,
  PUBLISHED_NAME_LENGTH = 32,  // "graphics/-" and a 16-character card key fit
  CARD_KEY_LENGTH = 16,
};

// A lock of one semaphore and one atomic counter: uncontended, lock and
// unlock cost one atomic addition each and never touch the semaphore.
struct benaphore {
  sem_id lock_sem;
  int32_t lock_count;
};

// One found card. Its address is the cookie of every hook of the card and
// the argument of its interrupt handler.
//
// Every team that clones the shared block may write it, so the driver never
// takes an id or address to delete, or a semaphore to release, from there:
// it keeps what it created in the fields after published_name, and copies
// them into the block only for the accelerant.
struct card_info {
  uint32_t open_count;
  area_id shared_area_id;
  shared_block* shared;
  volatile uint32_t* reg_base;
  pci_info pci;
  char published_name[PUBLISHED_NAME_LENGTH];

  area_id regs_area_id;
  area_id fb_area_id;
  void* fb_base;
  area_id cmd_raw_area_id;
  area_id cmd_area_id;
  void* cmd_base;
  sem_id vblank_sem;  // negative when the card runs without an interrupt
  bool irq_installed;
};

struct driver_data {
  uint32_t card_count;
  benaphore kernel;
  const char* published_names[MAX_CARDS + 1];
  card_info cards[MAX_CARDS];
};

extern driver_data* pd;
extern pci_module_info* pci_bus;
extern isa_module_info* isa_bus;
extern agp_module_info* agp_bus;
extern settings_record current_settings;

void benaphore_lock(benaphore* lock);
void benaphore_unlock(benaphore* lock);

// devices.cpp
bool is_supported(uint16_t vendor_id, uint16_t device_id);

// settings.cpp
void read_settings(void);

// probe.cpp
void probe_devices(void);

// card.cpp: the device hooks that open and free a card.
status_t open_hook(const char* name, uint32_t flags, void** cookie);
status_t free_hook(void* cookie);

// probe.cpp: the card key "VVVV_DDDD_BBDDFF" of a card's PCI record, which
// names its node, its areas and its ROM dump; key holds CARD_KEY_LENGTH + 1.
void format_card_key(const pci_info* pci, char* key, size_t size);

// config_space.cpp: the card's own PCI configuration space, always reached
// with its own bus, device and function.
enum : uint8_t {
  PCI_COMMAND = 0x04,   // command register; the status register above it in a dword
  PCI_ROM_BASE = 0x30,  // expansion ROM base address register
  // A chip-specific word: while it is nonzero the ROM window shows the
  // chip's shadow copy of the BIOS instead of the ROM itself.
  PCI_ROM_SHADOW = 0x50,
};

enum : uint32_t {
  PCI_COMMAND_IO = 0x1,      // the card decodes I/O ports
  PCI_COMMAND_MEMORY = 0x2,  // the card decodes its memory windows
  PCI_COMMAND_MASTER = 0x4,  // the card may master the bus (DMA)
  PCI_ROM_ENABLE = 0x1,      // bit 0 of the ROM register: ROM address decoding
};

uint32_t read_card_config(const card_info* card, uint8_t offset, uint8_t size);
void write_card_config(const card_info* card, uint8_t offset, uint8_t size, uint32_t value);

// mapping.cpp: the card's registers, ROM and framebuffer. map_device
// returns the framebuffer area's id (0 or more) or a negative status.
status_t map_device(card_info* card);
void unmap_device(card_info* card);
// The card key followed by suffix: the names of the card's areas.
void format_card_name(const card_info* card, const char* suffix, char* name, size_t size);
// A kernel mapping of card memory or of the DMA window, read and write,
// asked for with write combining and, when that is refused, once more
// without it: the second try's result, or the first's when it succeeded.
area_id map_write_combined(const char* name, uint32_t physical, uint32_t size, void** address);

// rom_dump.cpp
void dumprom(const void* rom, uint32_t size, pci_info pci);

// control.cpp: the control requests of an open card.
status_t control_hook(void* cookie, uint32_t op, void* buffer, size_t length);

// interrupts.cpp. The caused_vbi routines answer 1 for a pending vertical
// blank, 0 for none, and VBI_NOT_THIS_CARD for a status that reads all ones.
enum : int32_t { VBI_NOT_THIS_CARD = -1 };
int32_t caused_vbi_crtc1(volatile uint32_t* regs);
void clear_vbi_crtc1(volatile uint32_t* regs);
void enable_vbi_crtc1(volatile uint32_t* regs);
void disable_vbi_crtc1(volatile uint32_t* regs);
int32_t caused_vbi_crtc2(volatile uint32_t* regs);
void clear_vbi_crtc2(volatile uint32_t* regs);
void enable_vbi_crtc2(volatile uint32_t* regs);
void disable_vbi_crtc2(volatile uint32_t* regs);
void disable_vbi_all(volatile uint32_t* regs);
int32_t zelk_interrupt(void* data);
