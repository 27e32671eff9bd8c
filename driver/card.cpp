// The life of an opened card: the first open builds the shared block, the
// DMA command buffer and its aligned window, maps the card and sets up its
// vertical-blank semaphore and interrupt; later opens only count; the free
// that ends the last open takes everything down in reverse order.

#include "driver.h"

enum : uint32_t {
  DMA_BUFFER_SIZE = 0x200000,  // physically contiguous
  DMA_WINDOW_SIZE = 0x100000,  // the accelerant's window, aligned to its size
  DMA_WINDOW_ALIGN_MASK = 0xFFF00000,
  DMA_BUFFER_PROTECTION = B_READ_AREA | B_WRITE_AREA | B_USER_CLONEABLE_AREA,
};

// The integrated chipsets' memory word, read from the memory controller at
// 00:00.1: (value AND mask) shifted left, OR 0xF0000.
enum : uint16_t {
  NVIDIA_VENDOR_ID = 0x10DE,
  NFORCE_DEVICE_ID = 0x01A0,
  NFORCE2_DEVICE_ID = 0x01F0,
};

struct igp_memory_rule {
  uint16_t device_id;
  uint8_t offset;
  uint32_t mask;
  uint8_t shift;
};

static const igp_memory_rule igp_memory_rules[] = {
    {.device_id = NFORCE_DEVICE_ID, .offset = 0x7C, .mask = 0x7C0, .shift = 14},
    {.device_id = NFORCE2_DEVICE_ID, .offset = 0x84, .mask = 0x7F0, .shift = 16},
};

enum : uint32_t { IGP_MEMORY_BASE_BITS = 0xF0000 };

// The interrupt line is usable when a pin is wired and the firmware routed
// it to a line above the system's own (0 to 2) and not to 0xFF, "none".
static bool has_usable_interrupt(const card_info* card)
{
  return card->pci.interrupt_pin != 0 && card->pci.interrupt_line != 0xFF && card->pci.interrupt_line > 2;
}

static void write_igp_memory_word(card_info* card)
{
  if (card->pci.vendor_id != NVIDIA_VENDOR_ID)
    return;
  for (const igp_memory_rule& rule : igp_memory_rules) {
    if (rule.device_id != card->pci.device_id)
      continue;
    // The memory controller, not the card: the one configuration read of
    // another device.
    uint32_t value = pci_bus->read_pci_config(0, 0, 1, rule.offset, 4);
    card->shared->igp_memory_word = ((value & rule.mask) << rule.shift) | IGP_MEMORY_BASE_BITS;
  }
}

static card_info* find_card(const char* name)
{
  for (uint32_t i = 0; pd->published_names[i] != nullptr; i++) {
    if (strcmp(name, pd->published_names[i]) == 0)
      return &pd->cards[i];
  }
  return nullptr;
}

// ---- Each resource of the first open, given back --------------------------
//
// One routine per resource, called by a failed first open from the step that
// failed and by the last free, in the reverse order of creation. Each sets
// the ids it held to -1 and the addresses to 0; results of the deletions are
// not examined.

static void delete_vblank_sem(card_info* card)
{
  delete_sem(card->vblank_sem);
  card->vblank_sem = -1;
  card->shared->vblank_sem_id = -1;
}

// Both heads' interrupts off before the handler goes, and the handler gone
// before its semaphore. A card without a handler has no semaphore left:
// install_interrupt deleted it or never made one.
static void remove_interrupt(card_info* card)
{
  disable_vbi_all(card->reg_base);
  if (!card->irq_installed)
    return;
  remove_io_interrupt_handler(card->pci.interrupt_line, zelk_interrupt, card);
  card->irq_installed = false;
  delete_vblank_sem(card);
}

static void delete_window(card_info* card)
{
  delete_area(card->cmd_area_id);
  card->cmd_area_id = -1;
  card->cmd_base = nullptr;
  card->shared->cmd_area_id = -1;
  card->shared->cmd_kernel_addr = 0;
}

static void delete_dma_buffer(card_info* card)
{
  delete_area(card->cmd_raw_area_id);
  card->cmd_raw_area_id = -1;
  card->shared->cmd_raw_area_id = -1;
  card->shared->cmd_phys_addr = 0;
}

static void delete_shared_block(card_info* card)
{
  delete_area(card->shared_area_id);
  card->shared_area_id = -1;
  card->shared = nullptr;
}

// Sets up the vertical-blank semaphore and the handler. A card that cannot
// have them still opens, without vertical-blank interrupts.
static void install_interrupt(card_info* card)
{
  shared_block* si = card->shared;

  disable_vbi_all(card->reg_base);
  si->irq_installed = 0;
  card->irq_installed = false;

  card->vblank_sem = create_sem(0, card->published_name);
  si->vblank_sem_id = card->vblank_sem;
  if (card->vblank_sem < 0)
    return;

  // The semaphore belongs to the opening team, whose threads wait on it.
  // Nothing is done when the team cannot be found: the record then names
  // no team, and the kernel refuses the new owner.
  thread_info thread;
  thread.team = -1;
  get_thread_info(find_thread(nullptr), &thread);
  set_sem_owner(card->vblank_sem, thread.team);

  if (has_usable_interrupt(card) &&
      install_io_interrupt_handler(card->pci.interrupt_line, zelk_interrupt, card, 0) == B_OK) {
    card->irq_installed = true;
    si->irq_installed = 1;
    return;
  }
  delete_vblank_sem(card);
}

// ---- The first open ---------------------------------------------------------

static status_t first_open(card_info* card)
{
  char name[B_OS_NAME_LENGTH];
  void* address = nullptr;
  void* buffer = nullptr;
  void* window = nullptr;
  physical_entry entry;
  shared_block* si;
  status_t result;

  card->regs_area_id = -1;
  card->fb_area_id = -1;
  card->fb_base = nullptr;
  card->cmd_raw_area_id = -1;
  card->cmd_area_id = -1;
  card->cmd_base = nullptr;
  card->vblank_sem = -1;
  card->irq_installed = false;

  format_card_name(card, " shared", name, sizeof(name));
  card->shared_area_id = create_area(name, &address, B_ANY_KERNEL_ADDRESS, SHARED_BLOCK_SIZE, B_FULL_LOCK,
                                     B_USER_CLONEABLE_AREA);
  if (card->shared_area_id < 0)
    return card->shared_area_id;
  card->shared = (shared_block*)address;  // zero-filled
  si = card->shared;

  card->cmd_raw_area_id = create_area("ZELK DMA cmd buffer", &buffer, B_ANY_KERNEL_ADDRESS, DMA_BUFFER_SIZE,
                                      B_CONTIGUOUS, DMA_BUFFER_PROTECTION);
  si->cmd_raw_area_id = card->cmd_raw_area_id;
  if (card->cmd_raw_area_id < 0) {
    result = card->cmd_raw_area_id;
    goto undo_shared;
  }

  // The buffer is contiguous: its first page gives its physical start.
  result = get_memory_map(buffer, B_PAGE_SIZE, &entry, 1);
  if (result != B_OK)
    goto undo_buffer;
  si->cmd_phys_addr = (entry.address + (DMA_WINDOW_SIZE - 1)) & DMA_WINDOW_ALIGN_MASK;

  card->cmd_area_id =
      map_write_combined("ZELK aligned DMA cmd buffer", si->cmd_phys_addr, DMA_WINDOW_SIZE, &window);
  card->cmd_base = card->cmd_area_id >= 0 ? window : nullptr;
  si->cmd_area_id = card->cmd_area_id;
  si->cmd_kernel_addr = (uint32_t)(uintptr_t)card->cmd_base;
  if (card->cmd_area_id < 0) {
    result = card->cmd_area_id;
    goto undo_buffer;
  }

  si->card_vendor = card->pci.vendor_id;
  si->card_device = card->pci.device_id;
  si->card_revision = card->pci.revision;
  si->card_bus = card->pci.bus;
  si->card_slot = card->pci.device;
  si->card_function = card->pci.function;
  si->client_flag = 0;
  si->crtc2_present = 0;
  write_igp_memory_word(card);

  result = map_device(card);
  if (result < 0)
    goto undo_window;  // map_device has undone its own mappings

  install_interrupt(card);
  return B_OK;

undo_window:
  delete_window(card);
undo_buffer:
  delete_dma_buffer(card);
undo_shared:
  delete_shared_block(card);
  return result;
}

// The free that ends the last open: the first open's steps undone in
// reverse order, each object by the id the driver kept for itself.
static void last_free(card_info* card)
{
  remove_interrupt(card);
  unmap_device(card);
  delete_window(card);
  delete_dma_buffer(card);
  delete_shared_block(card);
}

// Open modes are not examined: every open gets the whole card.
status_t open_hook(const char* name, uint32_t, void** cookie)
{
  // The list of names is fixed after init_driver: no lock is needed.
  card_info* card = find_card(name);
  if (card == nullptr)
    return B_ERROR;  // not one of ours: no card is touched

  status_t result = B_OK;
  benaphore_lock(&pd->kernel);
  if (card->open_count == 0)
    result = first_open(card);
  if (result == B_OK) {
    card->open_count++;
    *cookie = card;
  }
  benaphore_unlock(&pd->kernel);
  return result;
}

status_t free_hook(void* cookie)
{
  card_info* card = (card_info*)cookie;
  benaphore_lock(&pd->kernel);
  if (card->open_count <= 1)
    last_free(card);
  card->open_count--;
  benaphore_unlock(&pd->kernel);
  return B_OK;
}
