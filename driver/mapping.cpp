// A card's hardware for its accelerant: at the first open map_device turns
// on memory decoding and bus mastering, maps the register aperture and the
// framebuffer, copies 64 KiB of the video BIOS and the settings into the
// shared block; at the last free unmap_device turns decoding off and gives
// the two mappings back.

#include "driver.h"

// ---- Video BIOS ------------------------------------------------------------

enum : uint32_t {
  LEGACY_VIDEO_BIOS = 0xC0000,  // the boot card's BIOS image, as the PC maps it
  LEGACY_VIDEO_BIOS_SIZE = 0x10000,
  ROM_SIGNATURE_0 = 0x55,
  ROM_SIGNATURE_1 = 0xAA,
  // The 16-bit word of an image that gives the offset of its PCI data
  // structure: "PCIR", then the vendor and device ids the image is for.
  ROM_PCIR_POINTER = 0x18,
  PCIR_VENDOR = 4,
  PCIR_DEVICE = 6,
  PCIR_IDS_END = 8,
};

enum : uint32_t {
  WC_BLOCK_ADDRESS = B_ANY_KERNEL_BLOCK_ADDRESS | B_MTR_WC,
  CARD_MEMORY_PROTECTION = B_READ_AREA | B_WRITE_AREA,
};

void format_card_name(const card_info* card, const char* suffix, char* name, size_t size)
{
  char key[CARD_KEY_LENGTH + 1];
  format_card_key(&card->pci, key, sizeof(key));
  snprintf(name, size, "%s%s", key, suffix);
}

area_id map_write_combined(const char* name, uint32_t physical, uint32_t size, void** address)
{
  area_id area = map_physical_memory(name, (void*)(uintptr_t)physical, size, WC_BLOCK_ADDRESS,
                                     CARD_MEMORY_PROTECTION, address);
  if (area >= 0)
    return area;
  return map_physical_memory(name, (void*)(uintptr_t)physical, size, B_ANY_KERNEL_BLOCK_ADDRESS,
                             CARD_MEMORY_PROTECTION, address);
}

// After the ROM is read, or could not be: ROM decoding off, whatever it was
// before the open; the ROM area (when there is one) gone; the shadow switch
// given back the value it had.
static void end_rom_read(const card_info* card, area_id rom_area, uint32_t shadow)
{
  write_card_config(card, PCI_ROM_BASE, 4, read_card_config(card, PCI_ROM_BASE, 4) & ~PCI_ROM_ENABLE);
  if (rom_area >= 0)
    delete_area(rom_area);
  write_card_config(card, PCI_ROM_SHADOW, 4, shadow);
}

static uint16_t image_word(const uint8_t* image, uint32_t offset)
{
  return (uint16_t)(image[offset] | image[offset + 1] << 8);
}

// The legacy range holds the boot card's image, which for a secondary card
// is another card's BIOS. It is still this card's fallback: an integrated
// chipset has no ROM of its own and relies on it, and a BIOS may name
// another device id of the family it serves. So it is refused only when
// its PCI data structure names the ids of another device on the bus, and
// not this card's.
static bool names_another_device(const card_info* card, const uint8_t* image)
{
  static const char signature[] = "PCIR";
  uint32_t pcir = image_word(image, ROM_PCIR_POINTER);
  if (pcir + PCIR_IDS_END > LEGACY_VIDEO_BIOS_SIZE)
    return false;  // no data structure: nothing says whose image it is
  for (uint32_t i = 0; i < sizeof(signature) - 1; i++) {
    if (image[pcir + i] != (uint8_t)signature[i])
      return false;
  }
  uint16_t vendor = image_word(image, pcir + PCIR_VENDOR);
  uint16_t device = image_word(image, pcir + PCIR_DEVICE);
  if (vendor == card->pci.vendor_id && device == card->pci.device_id)
    return false;
  pci_info other;
  for (int32_t index = 0; pci_bus->get_nth_pci_info(index, &other) == B_OK; index++) {
    if (other.vendor_id == vendor && other.device_id == device)
      return true;
  }
  return false;
}

// The card's expansion ROM when it decodes and carries the signature, else
// the legacy range; the area's id, or the legacy mapping's error. *rom is
// null when the legacy range holds another device's image: the card then
// has no image.
static area_id map_video_bios(const card_info* card, const char* name, const uint8_t** rom, uint32_t* size)
{
  uint32_t rom_register = read_card_config(card, PCI_ROM_BASE, 4);
  if (rom_register != 0) {
    write_card_config(card, PCI_ROM_BASE, 4, rom_register | PCI_ROM_ENABLE);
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
  if (area >= 0 && names_another_device(card, *rom))
    *rom = nullptr;
  return area;
}

// The two mappings that outlive map_device, each given back by one routine,
// on a failed open and at the last free alike. An id that is negative (a
// failed mapping, or none yet) is not deleted. regs_kernel_addr is left as
// it is: the block goes next.
static void unmap_registers(card_info* card)
{
  if (card->regs_area_id >= 0)
    delete_area(card->regs_area_id);
  card->regs_area_id = -1;
  card->reg_base = nullptr;
  card->shared->regs_area_id = -1;
}

static void unmap_framebuffer(card_info* card)
{
  if (card->fb_area_id >= 0)
    delete_area(card->fb_area_id);
  card->fb_area_id = -1;
  card->fb_base = nullptr;
  card->shared->fb_area_id = -1;
  card->shared->fb_kernel_addr = 0;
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

  uint32_t command = read_card_config(card, PCI_COMMAND, 2);
  command = (command | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER) & ~PCI_COMMAND_IO;
  write_card_config(card, PCI_COMMAND, 2, command);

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
  shadow = read_card_config(card, PCI_ROM_SHADOW, 4);
  write_card_config(card, PCI_ROM_SHADOW, 4, 0);

  rom_area = map_video_bios(card, name, &rom, &rom_size);
  if (rom_area < 0) {
    end_rom_read(card, rom_area, shadow);
    result = rom_area;
    goto undo_registers;
  }

  // A ROM smaller than the copy is never read past its end: the copy holds
  // its bytes and zeros behind them, and the dump file the same 64 KiB. A
  // card without an image keeps a copy of zeros, and no dump is written.
  copied = rom == nullptr ? 0 : rom_size < ROM_IMAGE_SIZE ? rom_size : ROM_IMAGE_SIZE;
  if (copied != 0)
    memcpy(si->rom_copy, rom, copied);
  memset(si->rom_copy + copied, 0, ROM_IMAGE_SIZE - copied);
  if (current_settings.dumprom && rom != nullptr)
    dumprom(si->rom_copy, ROM_IMAGE_SIZE, card->pci);

  end_rom_read(card, rom_area, shadow);

  format_card_name(card, " framebuffer", name, sizeof(name));
  card->fb_area_id =
      map_write_combined(name, card->pci.base_registers_pci[1], card->pci.base_register_sizes[1], &fb);
  card->fb_base = card->fb_area_id >= 0 ? fb : nullptr;
  si->fb_area_id = card->fb_area_id;
  si->fb_kernel_addr = (uint32_t)(uintptr_t)card->fb_base;
  if (card->fb_area_id < 0) {
    result = card->fb_area_id;
    goto undo_registers;
  }

  si->fb_phys_addr = card->pci.base_registers_pci[1];
  memcpy(&si->settings_copy, &current_settings, sizeof(settings_record));
  return card->fb_area_id;

undo_registers:
  unmap_registers(card);
  return result;
}

void unmap_device(card_info* card)
{
  // The status half is written back as read, which clears the status bits
  // that read 1; bus mastering keeps its value.
  uint32_t command = read_card_config(card, PCI_COMMAND, 4);
  write_card_config(card, PCI_COMMAND, 4, command & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY));

  unmap_registers(card);
  unmap_framebuffer(card);
}
