// The driver's one source of configuration: "zelk.settings", read once at
// load into current_settings. The driver uses accelerant, primary and
// dumprom itself; every other field is carried for the accelerant, which
// finds the whole record in each card's shared block.

#include "driver.h"

enum { SETTINGS_TEXT_MAX = 254 };  // longest text value taken

settings_record current_settings = {
    .accelerant = "zelk.accelerant",
    .primary = "none",  // matches no card key
    .dumprom = 0,
    .reserved1 = {},
    .logmask = 0,
    .memory = 0,
    .tv_output = 0,
    .usebios = 1,
    .hardcursor = 1,
    .switchhead = 0,
    .force_pci = 0,
    .unhide_fw = 0,
    .pgm_panel = 1,
    .dma_acc = 1,
    .vga_on_tv = 0,
    .force_sync = 0,
    .reserved2 = {},
};

// One key of the file, the field it sets and how its value is read.
enum key_kind { KEY_TEXT, KEY_NUMBER, KEY_BOOL };

struct settings_key {
  const char* key;
  key_kind kind;
  void* field;         // char[256], uint32_t or uint8_t, by kind
  const char* absent;  // the text of a text or number whose key is absent
};

// In the order the file is asked for them.
static const settings_key settings_keys[] = {
    {.key = "accelerant", .kind = KEY_TEXT, .field = current_settings.accelerant, .absent = ""},
    {.key = "primary", .kind = KEY_TEXT, .field = current_settings.primary, .absent = ""},
    {.key = "dumprom", .kind = KEY_BOOL, .field = &current_settings.dumprom, .absent = nullptr},
    {.key = "logmask", .kind = KEY_NUMBER, .field = &current_settings.logmask, .absent = "0x00000000"},
    {.key = "memory", .kind = KEY_NUMBER, .field = &current_settings.memory, .absent = "0"},
    {.key = "tv_output", .kind = KEY_NUMBER, .field = &current_settings.tv_output, .absent = "0"},
    {.key = "hardcursor", .kind = KEY_BOOL, .field = &current_settings.hardcursor, .absent = nullptr},
    {.key = "usebios", .kind = KEY_BOOL, .field = &current_settings.usebios, .absent = nullptr},
    {.key = "switchhead", .kind = KEY_BOOL, .field = &current_settings.switchhead, .absent = nullptr},
    {.key = "force_pci", .kind = KEY_BOOL, .field = &current_settings.force_pci, .absent = nullptr},
    {.key = "unhide_fw", .kind = KEY_BOOL, .field = &current_settings.unhide_fw, .absent = nullptr},
    {.key = "pgm_panel", .kind = KEY_BOOL, .field = &current_settings.pgm_panel, .absent = nullptr},
    {.key = "dma_acc", .kind = KEY_BOOL, .field = &current_settings.dma_acc, .absent = nullptr},
    {.key = "vga_on_tv", .kind = KEY_BOOL, .field = &current_settings.vga_on_tv, .absent = nullptr},
    {.key = "force_sync", .kind = KEY_BOOL, .field = &current_settings.force_sync, .absent = nullptr},
};

// A text of 1 to 254 characters replaces the field; an empty or longer one
// leaves it as it was.
static void read_text(void* handle, const char* key, const char* absent, char* field)
{
  const char* value = get_driver_parameter(handle, key, absent, absent);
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

  for (const settings_key* k = settings_keys;
       k < settings_keys + sizeof(settings_keys) / sizeof(settings_keys[0]); k++) {
    switch (k->kind) {
      case KEY_TEXT:
        read_text(handle, k->key, k->absent, (char*)k->field);
        break;
      case KEY_NUMBER:
        read_number(handle, k->key, k->absent, (uint32_t*)k->field);
        break;
      case KEY_BOOL:
        read_boolean(handle, k->key, (uint8_t*)k->field);
        break;
    }
  }

  unload_driver_settings(handle);  // nothing to do if the handle cannot be released
}
