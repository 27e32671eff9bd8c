// The card's PCI configuration space: every access the driver makes to it,
// for its own steps and for the client's requests, goes through these two,
// so that none can reach another device.

#include "driver.h"

uint32_t read_card_config(const card_info* card, uint8_t offset, uint8_t size)
{
  return pci_bus->read_pci_config(card->pci.bus, card->pci.device, card->pci.function, offset, size);
}

void write_card_config(const card_info* card, uint8_t offset, uint8_t size, uint32_t value)
{
  pci_bus->write_pci_config(card->pci.bus, card->pci.device, card->pci.function, offset, size, value);
}
