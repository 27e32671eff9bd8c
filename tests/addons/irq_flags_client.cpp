// A client that breaks the one rule of irq_flags: it sets bit 31 in its
// clone of the shared block, which only the driver's interrupt handler may
// do, and so holds the handler off. On a card with an interrupt it switches
// head 1's vertical blanks on, waits for one blank while the handler still
// serves the card, sets the bit, then waits once more (in vain: the handler
// leaves the blank pending and the card's line asserted) and closes.
// Its own steps all succeed; what it causes is the simulator's to report.

#include "examples/accelerant/client.h"
#include "platform/user.h"
#include "shared/control.h"
#include "shared/shared_block.h"

namespace {

enum : uint8_t { HEAD_1 = 0 };

status_t failed(client_report* report, const char* step, status_t status)
{
  strlcpy(report->failed, step, sizeof(report->failed));
  return status;
}

status_t control(int fd, uint32_t op, void* record, size_t size)
{
  if (ioctl(fd, op, record, size) < 0)
    return errno;
  return B_OK;
}

status_t set_head_1(int fd, uint8_t enable)
{
  card_vblank_request request;
  memset(&request, 0, sizeof(request));
  request.magic = CARD_REQUEST_MAGIC;
  request.head = HEAD_1;
  request.enable = enable;
  return control(fd, CARD_SET_VBLANK_INTERRUPT, &request, sizeof(request));
}

uint16_t read16(const uint8_t* bytes) { return (uint16_t)(bytes[0] | (bytes[1] << 8)); }

// What the run's report shows of every card: the block's identity and
// mappings, and the ROM copy's header and checksum.
void read_block(int fd, const shared_block* block, client_report* report)
{
  report->vendor = block->card_vendor;
  report->device = block->card_device;
  report->revision = block->card_revision;
  report->bus = block->card_bus;
  report->slot = block->card_slot;
  report->function = block->card_function;
  report->regs_area_id = block->regs_area_id;
  report->fb_area_id = block->fb_area_id;
  report->cmd_raw_area_id = block->cmd_raw_area_id;
  report->cmd_area_id = block->cmd_area_id;
  report->regs_kernel_addr = block->regs_kernel_addr;
  report->fb_kernel_addr = block->fb_kernel_addr;
  report->fb_phys_addr = block->fb_phys_addr;
  report->cmd_kernel_addr = block->cmd_kernel_addr;
  report->cmd_phys_addr = block->cmd_phys_addr;
  report->irq_installed = block->irq_installed;
  report->vblank_sem_id = block->vblank_sem_id;

  client_rom_check* rom = &report->rom;
  const uint8_t* image = block->rom_copy;
  rom->signature = image[0] == 0x55 && image[1] == 0xAA;
  rom->size_blocks = image[2];
  uint32_t pcir = read16(image + 0x18);
  if (rom->signature && pcir + 8 <= ROM_IMAGE_SIZE && memcmp(image + pcir, "PCIR", 4) == 0) {
    rom->pcir_found = 1;
    rom->pcir_vendor = read16(image + pcir + 4);
    rom->pcir_device = read16(image + pcir + 6);
    rom->ids_match = rom->pcir_vendor == block->card_vendor && rom->pcir_device == block->card_device;
  }
  uint32_t length = (uint32_t)rom->size_blocks * 512;
  if (rom->signature && length != 0 && length <= ROM_IMAGE_SIZE) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; i++)
      sum = (uint8_t)(sum + image[i]);
    rom->checksum = sum == 0;
  }
  // The ROM register, read through the driver: none means the legacy copy.
  card_pci_config_request config;
  memset(&config, 0, sizeof(config));
  config.magic = CARD_REQUEST_MAGIC;
  config.config_offset = 0x30;
  config.config_size = 4;
  if (control(fd, CARD_READ_PCI_CONFIG, &config, sizeof(config)) == B_OK)
    rom->rom_register = config.config_value;
  rom->from_legacy = rom->rom_register == 0 || !rom->signature || !rom->ids_match;
}

status_t hold_off_handler(int fd, shared_block* block, const client_request* request, client_report* report)
{
  read_block(fd, block, report);
  if (!block->irq_installed) {
    report->vblank_skipped = 1;
    return B_OK;
  }
  report->wait_start = system_time();
  report->enable_status[HEAD_1] = set_head_1(fd, 1);
  if (report->enable_status[HEAD_1] != B_OK)
    return failed(report, "enable head 1's vertical blanks", report->enable_status[HEAD_1]);
  report->heads = 1;
  report->vblanks_waited = 2;

  // The handler serves the card: a blank wakes the client.
  status_t status = acquire_sem_etc(block->vblank_sem_id, 1, B_RELATIVE_TIMEOUT, request->wait_timeout);
  if (status == B_OK) {
    report->wake_times[0] = system_time();
    report->vblanks_woken = 1;
  }

  // The bit the handler keeps itself to one instance with, set from outside:
  // every later handler call answers unhandled and touches nothing. The wake
  // may come before the instance that released it has ended; that instance
  // clears the bit as it returns, so it is set again until it was clear.
  while (__atomic_fetch_or(&block->irq_flags, (int32_t)IRQ_FLAG_HANDLER_RUNNING, __ATOMIC_SEQ_CST) < 0) {
  }
  status_t held_off = B_OK;
  if (status == B_OK)
    held_off = acquire_sem_etc(block->vblank_sem_id, 1, B_RELATIVE_TIMEOUT, request->wait_timeout);
  report->wait_end = system_time();

  report->disable_status[HEAD_1] = set_head_1(fd, 0);
  if (status != B_OK) {
    report->wait_status = status;
    return failed(report, "wait for a vertical blank", status);
  }
  // Woken all the same: the handler was not held off.
  if (held_off != B_TIMED_OUT) {
    report->wait_status = held_off;
    return failed(report, "stay unwoken with the handler held off", held_off == B_OK ? B_ERROR : held_off);
  }
  if (report->disable_status[HEAD_1] != B_OK)
    return failed(report, "disable head 1's vertical blanks", report->disable_status[HEAD_1]);
  return B_OK;
}

status_t use_node(int fd, const client_request* request, client_report* report)
{
  card_shared_area_request shared;
  memset(&shared, 0, sizeof(shared));
  shared.magic = CARD_REQUEST_MAGIC;
  report->shared_area_status = control(fd, CARD_GET_SHARED_AREA, &shared, sizeof(shared));
  if (report->shared_area_status != B_OK)
    return failed(report, "get the shared area", report->shared_area_status);
  report->shared_area = shared.shared_area;
  area_info info;
  if (get_area_info(shared.shared_area, &info) == B_OK)
    strlcpy(report->shared_area_name, info.name, sizeof(report->shared_area_name));

  void* address = nullptr;
  report->clone = clone_area("irq flags client shared", &address, B_ANY_ADDRESS, B_READ_AREA | B_WRITE_AREA,
                             shared.shared_area);
  if (report->clone < 0)
    return failed(report, "clone the shared area", report->clone);
  status_t status = hold_off_handler(fd, (shared_block*)address, request, report);
  report->delete_clone_status = delete_area(report->clone);
  if (status == B_OK && report->delete_clone_status != B_OK)
    return failed(report, "delete the clone", report->delete_clone_status);
  return status;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) status_t zelk_client_run(const client_request* request,
                                                                           client_report* report)
{
  memset(report, 0, sizeof(*report));
  report->signature_status = report->shared_area_status = report->path_status = B_NO_INIT;
  report->config_status = report->isa_status = report->agp_status = B_NO_INIT;
  for (uint32_t head = 0; head < CLIENT_HEADS; head++)
    report->enable_status[head] = report->disable_status[head] = B_NO_INIT;
  report->close_status = B_NO_INIT;
  report->clone = -1;
  report->shared_area = -1;
  report->vblank_sem_id = -1;

  int fd = open(request->path, O_RDWR);
  if (fd < 0)
    report->open_status = errno;
  if (request->opened != nullptr)
    request->opened(request->opened_context);
  if (fd < 0)
    return failed(report, "open", report->open_status);
  status_t status = use_node(fd, request, report);
  report->close_status = close(fd) < 0 ? errno : B_OK;
  if (status == B_OK && report->close_status != B_OK)
    return failed(report, "close", report->close_status);
  return status;
}
