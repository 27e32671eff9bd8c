// The only file the driver writes: with dumprom on, a card's first open
// leaves the video BIOS image it read in /boot/home/zelk.<card key>.rom.
// A dump that cannot be written whole is no dump and leaves an empty file;
// the open goes on regardless.

#include "driver.h"

enum {
  ROM_DUMP_CHUNK = 32768,
  ROM_DUMP_PATH_LENGTH = 37,  // "/boot/home/zelk.VVVV_DDDD_BBDDFF.rom" and its NUL
  ROM_DUMP_MODE = 0666,
};

void dumprom(const void* rom, uint32_t size, pci_info pci)
{
  char key[CARD_KEY_LENGTH + 1];
  format_card_key(&pci, key, sizeof(key));
  char path[ROM_DUMP_PATH_LENGTH];
  snprintf(path, sizeof(path), "/boot/home/zelk.%s.rom", key);

  // Truncated, so that a longer dump from before leaves no stale tail
  // behind the new image.
  int fd = open(path, PLATFORM_O_WRONLY | PLATFORM_O_CREAT | PLATFORM_O_TRUNC, ROM_DUMP_MODE);
  if (fd < 0)
    return;
  for (uint32_t offset = 0; offset < size; offset += ROM_DUMP_CHUNK) {
    if (write(fd, (const uint8_t*)rom + offset, ROM_DUMP_CHUNK) != ROM_DUMP_CHUNK) {
      // A part of an image would pass for a whole one: the file is left
      // empty, opened once more truncated. Nothing more can be done if
      // that open fails too.
      close(fd);
      fd = open(path, PLATFORM_O_WRONLY | PLATFORM_O_TRUNC);
      if (fd >= 0)
        close(fd);
      return;
    }
  }
  close(fd);
}
