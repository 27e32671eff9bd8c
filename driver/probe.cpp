// Card enumeration at load: every supported device on the PCI bus, up to
// eight, becomes a card named by its key "VVVV_DDDD_BBDDFF" and published
// as graphics/<key>, the primary card as graphics/-<key>.

#include "driver.h"

void format_card_key(const pci_info* pci, char* key, size_t size)
{
  snprintf(key, size, "%04X_%04X_%02X%02X%02X", pci->vendor_id, pci->device_id, pci->bus, pci->device,
           pci->function);
}

void probe_devices(void)
{
  uint32_t count = 0;
  int32_t index = 0;

  // The count is tested before every read: past the eighth card no further
  // device is read, and nothing is written beyond cards[7].
  while (count < MAX_CARDS) {
    card_info* card = &pd->cards[count];
    if (pci_bus->get_nth_pci_info(index, &card->pci) != B_OK)
      break;
    index++;
    if (!is_supported(card->pci.vendor_id, card->pci.device_id))
      continue;  // the next read overwrites this record

    char key[CARD_KEY_LENGTH + 1];
    format_card_key(&card->pci, key, sizeof(key));

    char name[CARD_KEY_LENGTH + 2];
    if (strcmp(key, current_settings.primary) == 0)
      snprintf(name, sizeof(name), "-%s", key);
    else
      snprintf(name, sizeof(name), "%s", key);

    snprintf(card->published_name, sizeof(card->published_name), "graphics/%s", name);
    pd->published_names[count] = card->published_name;
    card->open_count = 0;
    card->shared_area_id = -1;
    card->shared = nullptr;
    count++;
  }

  pd->card_count = count;
  pd->published_names[count] = nullptr;
}
