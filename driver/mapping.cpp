// A card's hardware for its accelerant: at the first open map_device turns
// on memory decoding and bus mastering, maps the register aperture and the
// framebuffer, copies 64 KiB of the video BIOS and the settings into the
// shared block; at the last free unmap_device turns decoding off and gives
// the two mappings back.

#include "driver.h"

// ---- The card's configuration space -------------------------------------

enum : uint8_t {
  PCI_COMMAND = 0x04,   // command register; the status register above it in a dword
  PCI_ROM_BASE = 0x30,  // expansion ROM base address register
  // A chip-specific word: while it is nonzero the ROM window shows the
  // chip's shadow copy of the BIOS instead of the ROM itself.
  PCI_ROM_SHADOW = 0x50,
};

enum : uint32_t {
  PCI_COMMAND_IO = 0x1,
  PCI_COMMAND_MEMORY = 0x2,
  PCI_COMMAND_MASTER = 0x4,
  PCI_ROM_ENABLE = 0x1,  // bit 0 of the ROM register: ROM address decoding
};

// ---- Video BIOS ------------------------------------------------------------

enum : uint32_t {
  LEGACY_VIDEO_BIOS = 0xC0000,  // the boot card's BIOS image, as the PC maps it
  LEGACY_VIDEO_BIOS_SIZE = 0x10000,
  ROM_SIGNATURE_0 = 0x55,
  ROM_SIGNATURE_1 = 0xAA,
};

// Mappings that ask for write combining and settle for less.
enum : uint32_t {
  WC_BLOCK_ADDRESS = B_ANY_KERNEL_BLOCK_ADDRESS | B_MTR_WC,
};

static uint32_t read_config(const card_info* card, uint8_t offset, uint8_t size)
{
  return pci_bus->read_pci_config(card->pci.bus, card->pci.device, card->pci.function, offset, size);
}

static void write_config(const card_info* card, uint8_t offset, uint8_t size, uint32_t value)
{
  pci_bus->write_pci_config(card->pci.bus, card->pci.device, card->pci.function, offset, size, value);
}

void format_card_name(const card_info* card, const char* suffix, char* name, size_t size)
{
  snprintf(name, size, "%04X_%04X_%02X%02X%02X%s", card->pci.vendor_id, card->pci.device_id, card->pci.bus,
           card->pci.device, card->pci.function, suffix);
}

static void rom_decoding_off(const card_info* card)
{
  write_config(card, PCI_ROM_BASE, 4, read_config(card, PCI_ROM_BASE, 4) & ~PCI_ROM_ENABLE);
}

// The card's expansion ROM when it decodes and carries the signature, else
// the legacy range; the area's id, or the legacy mapping's error.
static area_id map_video_bios(const card_info* card, const char* name, const uint8_t** rom, uint32_t* size)
{
  uint32_t rom_register = read_config(card, PCI_ROM_BASE, 4);
  if (rom_register != 0) {
    write_config(card, PCI_ROM_BASE, 4, rom_register | PCI_ROM_ENABLE);
    void* address = nullptr;
    area_id area = map_physical_memory(name, (void*)(uintptr_t)card->pci.rom_base_pci, card->pci.rom_size,
                                       B_ANY_KERNEL_ADDRESS, B_READ_AREA, &address);
    if (area >= 0) {
      const uint8_t* bytes = (const uint8_t*)address;
      if (bytes[0] == ROM_SIGNATURE_0 && bytes[1] == ROM_SIGNATURE_1) {
        *rom = bytes;
        *size = card->pci.rom_size;
        return area;
      }
      delete_area(area);  // not a BIOS image: read the legacy range instead
    }
  }
  void* address = nullptr;
  area_id area = map_physical_memory(name, (void*)(uintptr_t)LEGACY_VIDEO_BIOS, LEGACY_VIDEO_BIOS_SIZE,
                                     B_ANY_KERNEL_ADDRESS, B_READ_AREA, &address);
  *rom = (const uint8_t*)address;
  *size = LEGACY_VIDEO_BIOS_SIZE;
  return area;
}

status_t map_device(card_info* card)
{
  shared_block* si = card->shared;
  char name[B_OS_NAME_LENGTH];
  void* regs = nullptr;
  void* fb = nullptr;
  const uint8_t* rom = nullptr;
  uint32_t rom_size = 0;
  uint32_t copied;
  uint32_t shadow;
  area_id rom_area;
  status_t result;

  uint32_t command = read_config(card, PCI_COMMAND, 2);
  command = (command | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER) & ~PCI_COMMAND_IO;
  write_config(card, PCI_COMMAND, 2, command);

  si->regs_user_rw = 0;
  format_card_name(card, " regs", name, sizeof(name));
  // The accelerant may clone the registers, but not read or write them
  // from its own team: regs_user_rw says so.
  card->regs_area_id = map_physical_memory(name, (void*)(uintptr_t)card->pci.base_registers_pci[0],
                                           card->pci.base_register_sizes[0], B_ANY_KERNEL_ADDRESS,
                                           B_USER_CLONEABLE_AREA, &regs);
  card->reg_base = card->regs_area_id >= 0 ? (volatile uint32_t*)regs : nullptr;
  si->regs_area_id = card->regs_area_id;
  si->regs_kernel_addr = (uint32_t)(uintptr_t)card->reg_base;
  if (card->regs_area_id < 0)
    return card->regs_area_id;

  format_card_name(card, " rom", name, sizeof(name));
  // The shadow switch is held off while the ROM is read, so that the ROM
  // window shows the ROM itself.
  shadow = read_config(card, PCI_ROM_SHADOW, 4);
  write_config(card, PCI_ROM_SHADOW, 4, 0);

  rom_area = map_video_bios(card, name, &rom, &rom_size);
  if (rom_area < 0) {
    rom_decoding_off(card);
    write_config(card, PCI_ROM_SHADOW, 4, shadow);
    result = rom_area;
    goto unmap_registers;
  }

  // A ROM smaller than the copy is never read past its end: the copy holds
  // its bytes and zeros behind them, and the dump file the same 64 KiB.
  copied = rom_size < ROM_IMAGE_SIZE ? rom_size : ROM_IMAGE_SIZE;
  memcpy(si->rom_copy, rom, copied);
  memset(si->rom_copy + copied, 0, ROM_IMAGE_SIZE - copied);
  if (current_settings.dumprom)
    dumprom(si->rom_copy, ROM_IMAGE_SIZE, card->pci);

  rom_decoding_off(card);  // whatever it was before the open
  delete_area(rom_area);
  write_config(card, PCI_ROM_SHADOW, 4, shadow);

  format_card_name(card, " framebuffer", name, sizeof(name));
  card->fb_area_id = map_physical_memory(name, (void*)(uintptr_t)card->pci.base_registers_pci[1],
                                         card->pci.base_register_sizes[1], WC_BLOCK_ADDRESS,
                                         B_READ_AREA | B_WRITE_AREA, &fb);
  if (card->fb_area_id < 0) {
    card->fb_area_id = map_physical_memory(name, (void*)(uintptr_t)card->pci.base_registers_pci[1],
                                           card->pci.base_register_sizes[1], B_ANY_KERNEL_BLOCK_ADDRESS,
                                           B_READ_AREA | B_WRITE_AREA, &fb);
  }
  card->fb_base = card->fb_area_id >= 0 ? fb : nullptr;
  si->fb_area_id = card->fb_area_id;
  si->fb_kernel_addr = (uint32_t)(uintptr_t)card->fb_base;
  if (card->fb_area_id < 0) {
    result = card->fb_area_id;
    goto unmap_registers;
  }

  si->fb_phys_addr = card->pci.base_registers_pci[1];
  memcpy(&si->settings_copy, &current_settings, sizeof(settings_record));
  return card->fb_area_id;

unmap_registers:
  delete_area(card->regs_area_id);
  card->regs_area_id = -1;
  card->reg_base = nullptr;
  si->regs_area_id = -1;
  return result;
}

void unmap_device(card_info* card)
{
  shared_block* si = card->shared;

  // The status half is written back as read, which clears the status bits
  // that read 1; bus mastering keeps its value.
  uint32_t command = read_config(card, PCI_COMMAND, 4);
  write_config(card, PCI_COMMAND, 4, command & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY));

  if (card->regs_area_id >= 0)
    delete_area(card->regs_area_id);
  if (card->fb_area_id >= 0)
    delete_area(card->fb_area_id);
  card->regs_area_id = -1;
  card->fb_area_id = -1;
  card->fb_base = nullptr;
  card->reg_base = nullptr;
  si->regs_area_id = -1;
  si->fb_area_id = -1;
  si->fb_kernel_addr = 0;
}
