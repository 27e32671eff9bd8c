// The driver's one source of configuration: "zelk.settings", read once at
// load into current_settings. The driver uses accelerant, primary and
// dumprom itself; every other field is carried for the accelerant, which
// finds the whole record in each card's shared block.

#include "driver.h"

enum { SETTINGS_TEXT_MAX = 254 };  // longest text value taken

settings_record current_settings = {
    "zelk.accelerant",  // accelerant
    "none",             // primary: matches no card key
    0,                  // dumprom
    {0, 0, 0},
    0,  // logmask
    0,  // memory
    0,  // tv_output
    1,  // usebios
    1,  // hardcursor
    0,  // switchhead
    0,  // force_pci
    0,  // unhide_fw
    1,  // pgm_panel
    1,  // dma_acc
    0,  // vga_on_tv
    0,  // force_sync
    {0, 0, 0},
};

// A text of 1 to 254 characters replaces the field; an empty or longer one
// leaves it as it was.
static void read_text(void* handle, const char* key, char* field)
{
  const char* value = get_driver_parameter(handle, key, "", "");
  size_t length = strlen(value);
  if (length >= 1 && length <= SETTINGS_TEXT_MAX)
    memcpy(field, value, length + 1);
}

// A number is taken only when strtoul converts the whole text.
static void read_number(void* handle, const char* key, const char* default_text, uint32_t* field)
{
  const char* value = get_driver_parameter(handle, key, default_text, default_text);
  char* end;
  unsigned long number = strtoul(value, &end, 0);
  if (*end == '\0')
    *field = (uint32_t)number;
}

static void read_boolean(void* handle, const char* key, uint8_t* field)
{
  *field = get_driver_boolean_parameter(handle, key, false, false) ? 1 : 0;
}

void read_settings(void)
{
  void* handle = load_driver_settings(ZELK_SETTINGS_NAME);
  if (handle == nullptr)
    return;

  read_text(handle, "accelerant", current_settings.accelerant);
  read_text(handle, "primary", current_settings.primary);
  read_boolean(handle, "dumprom", &current_settings.dumprom);
  read_number(handle, "logmask", "0x00000000", &current_settings.logmask);
  read_number(handle, "memory", "0", &current_settings.memory);
  read_number(handle, "tv_output", "0", &current_settings.tv_output);
  read_boolean(handle, "hardcursor", &current_settings.hardcursor);
  read_boolean(handle, "usebios", &current_settings.usebios);
  read_boolean(handle, "switchhead", &current_settings.switchhead);
  read_boolean(handle, "force_pci", &current_settings.force_pci);
  read_boolean(handle, "unhide_fw", &current_settings.unhide_fw);
  read_boolean(handle, "pgm_panel", &current_settings.pgm_panel);
  read_boolean(handle, "dma_acc", &current_settings.dma_acc);
  read_boolean(handle, "vga_on_tv", &current_settings.vga_on_tv);
  read_boolean(handle, "force_sync", &current_settings.force_sync);

  unload_driver_settings(handle);  // nothing to do if the handle cannot be released
}
