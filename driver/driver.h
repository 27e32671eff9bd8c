// Driver-wide state of zelk.driver: the driver record behind pd, the card
// records inside it, the benaphore that serialises card operations, and the
// bus modules. Everything else in the driver reaches the cards through here.
#pragma once

#include "platform/device_hooks.h"
#include "platform/kernel.h"
#include "platform/modules.h"
#include "shared/settings.h"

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

struct shared_block;  // the block shared with the accelerant

// One found card. Its address is the cookie of every hook of the card and
// the argument of its interrupt handler.
struct card_info {
  uint32_t open_count;
  area_id shared_area_id;
  shared_block* shared;
  volatile uint32_t* reg_base;
  pci_info pci;
  char published_name[PUBLISHED_NAME_LENGTH];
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
