// zelk.driver: the kernel half of the graphics driver for NVIDIA-based cards.
// The kernel knows the add-on by six exported symbols: api_version,
// init_hardware (devices.cpp), init_driver, uninit_driver, publish_devices
// and find_device. Every card is reached through graphics_device_hooks.

#include "driver.h"

EXPORT const int32_t api_version = B_CUR_DRIVER_API_VERSION;

driver_data* pd = nullptr;
pci_module_info* pci_bus = nullptr;
isa_module_info* isa_bus = nullptr;
agp_module_info* agp_bus = nullptr;  // null when the AGP module is absent

// ---- Device hooks ---------------------------------------------------------

// open_hook and free_hook are in card.cpp, control_hook in control.cpp.

// Closing does nothing of its own; the free that follows undoes the open.
static status_t close_hook(void*) { return B_OK; }

// All traffic with a card goes through control requests and the shared
// block: the node can be neither read nor written.
static status_t read_hook(void*, platform_off_t, void*, size_t* length)
{
  *length = 0;
  return B_NOT_ALLOWED;
}

static status_t write_hook(void*, platform_off_t, void*, size_t* length)
{
  *length = 0;
  return B_NOT_ALLOWED;
}

static device_hooks graphics_device_hooks = {
    .open = open_hook,
    .close = close_hook,
    .free = free_hook,
    .control = control_hook,
    .read = read_hook,
    .write = write_hook,
    .select = nullptr,
    .deselect = nullptr,
    .readv = nullptr,
    .writev = nullptr,
};

// ---- Entry points ---------------------------------------------------------

// The bus modules go back in the order they were acquired: PCI, ISA, then
// AGP when it is held.
static void put_bus_modules(void)
{
  put_module(B_PCI_MODULE_NAME);
  pci_bus = nullptr;
  if (isa_bus != nullptr) {
    put_module(B_ISA_MODULE_NAME);
    isa_bus = nullptr;
  }
  if (agp_bus != nullptr) {
    put_module(B_AGP_MODULE_NAME);
    agp_bus = nullptr;
  }
}

EXPORT status_t init_driver(void)
{
  // First: enumeration compares every card key with the primary setting.
  read_settings();

  if (get_module(B_PCI_MODULE_NAME, (module_info**)&pci_bus) != B_OK) {
    pci_bus = nullptr;
    return B_ERROR;
  }
  if (get_module(B_ISA_MODULE_NAME, (module_info**)&isa_bus) != B_OK) {
    isa_bus = nullptr;
    goto fail_modules;
  }
  if (get_module(B_AGP_MODULE_NAME, (module_info**)&agp_bus) != B_OK)
    agp_bus = nullptr;  // the driver runs without AGP

  pd = (driver_data*)calloc(1, sizeof(driver_data));
  if (pd == nullptr)
    goto fail_modules;

  pd->kernel.lock_count = 0;
  pd->kernel.lock_sem = create_sem(0, "ZELK pd->kernel benaphore");
  if (pd->kernel.lock_sem < 0)
    goto fail_record;  // without its lock no card could be opened safely

  probe_devices();
  return B_OK;

fail_record:
  free(pd);
  pd = nullptr;
fail_modules:
  put_bus_modules();
  return B_ERROR;
}

// Called only when no card is open: it touches no card resource.
EXPORT void uninit_driver(void)
{
  delete_sem(pd->kernel.lock_sem);  // nothing is left to do if it fails
  free(pd);
  pd = nullptr;
  put_bus_modules();
}

EXPORT const char** publish_devices(void) { return pd->published_names; }

EXPORT device_hooks* find_device(const char* name)
{
  for (const char** entry = pd->published_names; *entry != nullptr; entry++) {
    if (strcmp(name, *entry) == 0)
      return &graphics_device_hooks;
  }
  return nullptr;
}
