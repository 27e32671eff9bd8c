// The sample accelerant client. Every step is what an accelerant's
// init_accelerant does before it touches a mode: the device node, the
// control requests, the shared block through a clone, and the card's
// vertical blanks through the semaphore the driver releases.

#include "examples/accelerant/client.h"

#include "platform/user.h"
#include "shared/control.h"
#include "shared/shared_block.h"

namespace {

// The ROM image header of the PC video BIOS.
enum : uint32_t {
  ROM_SIGNATURE_0 = 0x55,
  ROM_SIGNATURE_1 = 0xAA,
  ROM_SIZE_BYTE = 2,        // the image's length in 512-byte blocks
  ROM_PCIR_POINTER = 0x18,  // 16-bit offset of the PCI data structure
  ROM_BLOCK_SIZE = 512,
  PCIR_VENDOR = 4,
  PCIR_DEVICE = 6,
};

// Configuration space of the card.
enum : uint32_t {
  PCI_VENDOR_DEVICE = 0x00,
  PCI_ROM_BASE = 0x30,
};

// The VGA miscellaneous output register, read back at this port.
enum : uint16_t { VGA_MISC_OUTPUT_READ = 0x3CC };

// Head 1 and head 2 of CARD_SET_VBLANK_INTERRUPT.
enum : uint8_t { HEAD_1 = 0, HEAD_2 = 1 };

// A failed step: its name for the report, its status as the result.
status_t failed(client_report* report, const char* step, status_t status)
{
  strlcpy(report->failed, step, sizeof(report->failed));
  return status;
}

// ioctl answers -1 and leaves the driver's status in errno.
status_t control(int fd, uint32_t op, void* record, size_t size)
{
  if (ioctl(fd, op, record, size) < 0)
    return errno;
  return B_OK;
}

uint16_t read16(const uint8_t* bytes) { return (uint16_t)(bytes[0] | (bytes[1] << 8)); }

void check_rom(const shared_block* block, client_report* report)
{
  client_rom_check* rom = &report->rom;
  const uint8_t* image = block->rom_copy;
  rom->signature = image[0] == ROM_SIGNATURE_0 && image[1] == ROM_SIGNATURE_1;
  rom->size_blocks = image[ROM_SIZE_BYTE];
  if (!rom->signature)
    return;

  uint32_t pcir = read16(image + ROM_PCIR_POINTER);
  if (pcir + PCIR_DEVICE + 2 <= ROM_IMAGE_SIZE && memcmp(image + pcir, "PCIR", 4) == 0) {
    rom->pcir_found = 1;
    rom->pcir_vendor = read16(image + pcir + PCIR_VENDOR);
    rom->pcir_device = read16(image + pcir + PCIR_DEVICE);
    rom->ids_match = rom->pcir_vendor == block->card_vendor && rom->pcir_device == block->card_device;
  }

  uint32_t length = (uint32_t)rom->size_blocks * ROM_BLOCK_SIZE;
  if (length != 0 && length <= ROM_IMAGE_SIZE) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; i++)
      sum = (uint8_t)(sum + image[i]);
    rom->checksum = sum == 0;
  }
}

// The driver copies the card's own ROM when the card has one that answers
// with a signature; without a ROM register, or when the image is not the
// card's, the copy came from the legacy range at 0xC0000.
void judge_rom_source(client_report* report)
{
  client_rom_check* rom = &report->rom;
  rom->from_legacy = rom->rom_register == 0 || !rom->signature || !rom->ids_match;
}

status_t read_config(int fd, uint8_t offset, uint8_t size, uint32_t* value)
{
  card_pci_config_request request;
  memset(&request, 0, sizeof(request));
  request.magic = CARD_REQUEST_MAGIC;
  request.config_offset = offset;
  request.config_size = size;
  status_t status = control(fd, CARD_READ_PCI_CONFIG, &request, sizeof(request));
  *value = request.config_value;
  return status;
}

status_t set_vblank_interrupt(int fd, uint8_t head, uint8_t enable)
{
  card_vblank_request request;
  memset(&request, 0, sizeof(request));
  request.magic = CARD_REQUEST_MAGIC;
  request.head = head;
  request.enable = enable;
  return control(fd, CARD_SET_VBLANK_INTERRUPT, &request, sizeof(request));
}

// The steps of switching a head's vertical-blank interrupt, as the report names them.
const char* const ENABLE_STEP[CLIENT_HEADS] = {"enable head 1's vertical blanks",
                                               "enable head 2's vertical blanks"};
const char* const DISABLE_STEP[CLIENT_HEADS] = {"disable head 1's vertical blanks",
                                                "disable head 2's vertical blanks"};

// Takes whatever releases the semaphore holds from blanks no wait took, so
// that a phase's first wait is for a blank of its own. Bounded: a semaphore
// still being released is not drained for ever.
enum : uint32_t { DRAIN_LIMIT = 64 };
void drain(sem_id sem)
{
  for (uint32_t i = 0; i < DRAIN_LIMIT; i++)
    if (acquire_sem_etc(sem, 1, B_RELATIVE_TIMEOUT, 0) != B_OK)
      return;
}

// One head's accuracy phase: only its interrupt on, a settling wait, then
// the waits whose wakes are noted, and the head off again.
status_t time_head(int fd, shared_block* block, const client_request* request, client_report* report,
                   uint8_t head)
{
  uint32_t wanted = request->accuracy_waits < CLIENT_MAX_ACCURACY_WAITS ? request->accuracy_waits
                                                                        : CLIENT_MAX_ACCURACY_WAITS;
  report->accuracy_waited[head] = wanted;
  // Head 1 alone: the handler is not told of head 2, whose status latches
  // every blank while its interrupt is off and would be served, waking this
  // waiter, each time another device on a shared line interrupts.
  uint8_t second_head = block->crtc2_present;
  if (head == HEAD_1)
    block->crtc2_present = 0;
  drain(block->vblank_sem_id);
  status_t status = set_vblank_interrupt(fd, head, 1);
  if (status != B_OK) {
    block->crtc2_present = second_head;
    return failed(report, ENABLE_STEP[head], status);
  }
  status = acquire_sem_etc(block->vblank_sem_id, 1, B_RELATIVE_TIMEOUT, request->wait_timeout);
  report->accuracy_start[head] = system_time();
  for (uint32_t i = 0; status == B_OK && i < wanted; i++) {
    status = acquire_sem_etc(block->vblank_sem_id, 1, B_RELATIVE_TIMEOUT, request->wait_timeout);
    if (status == B_OK) {
      report->accuracy_wakes[head][i] = system_time();
      report->accuracy_woken[head] = i + 1;
    }
  }
  status_t off = set_vblank_interrupt(fd, head, 0);
  block->crtc2_present = second_head;
  if (status != B_OK)
    return failed(report, "wait for a vertical blank of one head", status);
  if (off != B_OK)
    return failed(report, DISABLE_STEP[head], off);
  return B_OK;
}

// The accuracy phases, head after head; the first failure ends them.
status_t time_heads(int fd, shared_block* block, const client_request* request, client_report* report,
                    uint8_t heads)
{
  if (request->accuracy_waits == 0)
    return B_OK;
  for (uint8_t head = HEAD_1; head < heads; head++) {
    report->accuracy_heads = (uint8_t)(head + 1);
    report->accuracy_status[head] = time_head(fd, block, request, report, head);
    if (report->accuracy_status[head] != B_OK)
      return report->accuracy_status[head];
  }
  return B_OK;
}

// The card's vertical blanks, one wait at a time, as an accelerant's retrace
// wait does it. With a second head both heads' interrupts are on, and the
// driver releases the one semaphore for a blank of either.
status_t wait_for_vblanks(int fd, shared_block* block, const client_request* request, client_report* report)
{
  if (!block->irq_installed) {
    report->vblank_skipped = 1;
    return B_OK;
  }
  // The handler serves head 2 only once it is told the card has one, and
  // leaves a head-2 blank pending until then: set before head 2 is switched on.
  if (request->second_head)
    block->crtc2_present = 1;

  uint8_t heads = request->second_head ? 2 : 1;
  // From here on a blank may wake the client.
  report->wait_start = system_time();
  for (uint8_t head = HEAD_1; head < heads; head++) {
    status_t status = set_vblank_interrupt(fd, head, 1);
    report->enable_status[head] = status;
    if (status != B_OK) {
      // The heads switched on so far go off again.
      for (uint8_t on = head; on-- > HEAD_1;)
        report->disable_status[on] = set_vblank_interrupt(fd, on, 0);
      return failed(report, ENABLE_STEP[head], status);
    }
    report->heads = (uint8_t)(head + 1);
  }

  uint32_t wanted = request->vblanks < CLIENT_MAX_VBLANKS ? request->vblanks : CLIENT_MAX_VBLANKS;
  report->vblanks_waited = wanted;
  for (uint32_t i = 0; i < wanted; i++) {
    status_t status = acquire_sem_etc(block->vblank_sem_id, 1, B_RELATIVE_TIMEOUT, request->wait_timeout);
    if (status != B_OK) {
      report->wait_status = status;
      break;
    }
    report->wake_times[i] = system_time();
    report->vblanks_woken = i + 1;
  }
  report->wait_end = system_time();

  // Off in the reverse order; the first refusal is the one reported.
  status_t disable_failed = B_OK;
  uint8_t failed_head = HEAD_1;
  for (uint8_t head = heads; head-- > HEAD_1;) {
    report->disable_status[head] = set_vblank_interrupt(fd, head, 0);
    if (report->disable_status[head] != B_OK && disable_failed == B_OK) {
      disable_failed = report->disable_status[head];
      failed_head = head;
    }
  }
  if (report->wait_status != B_OK)
    return failed(report, "wait for a vertical blank", report->wait_status);
  if (disable_failed != B_OK)
    return failed(report, DISABLE_STEP[failed_head], disable_failed);
  return time_heads(fd, block, request, report, heads);
}

// Everything done on the clone of the shared block.
status_t use_card(int fd, shared_block* block, const client_request* request, client_report* report)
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
  check_rom(block, report);

  card_device_path_request path;
  memset(&path, 0, sizeof(path));
  path.magic = CARD_REQUEST_MAGIC;
  path.path_buffer = report->device_path;
  report->path_status = control(fd, CARD_GET_DEVICE_PATH, &path, sizeof(path));
  if (report->path_status != B_OK)
    return failed(report, "get the device path", report->path_status);

  report->config_offset = PCI_VENDOR_DEVICE;
  report->config_size = 4;
  report->config_status = read_config(fd, PCI_VENDOR_DEVICE, 4, &report->config_word0);
  if (report->config_status != B_OK)
    return failed(report, "read configuration word 0", report->config_status);
  status_t status = read_config(fd, PCI_ROM_BASE, 4, &report->rom.rom_register);
  if (status != B_OK)
    return failed(report, "read the ROM register", status);
  judge_rom_source(report);

  card_isa_io_request isa;
  memset(&isa, 0, sizeof(isa));
  isa.magic = CARD_REQUEST_MAGIC;
  isa.io_port = VGA_MISC_OUTPUT_READ;
  isa.io_width = 1;
  report->isa_status = control(fd, CARD_ISA_READ, &isa, sizeof(isa));
  report->misc_output = isa.io_value;
  if (report->isa_status != B_OK)
    return failed(report, "read the VGA miscellaneous output register", report->isa_status);

  card_agp_query_request agp;
  memset(&agp, 0, sizeof(agp));
  agp.magic = CARD_REQUEST_MAGIC;
  agp.agp_index = 0;
  report->agp_status = control(fd, CARD_QUERY_AGP, &agp, sizeof(agp));
  report->agp_present = agp.agp_present;
  report->agp_found = agp.agp_found;
  if (report->agp_status != B_OK)
    return failed(report, "query AGP", report->agp_status);

  return wait_for_vblanks(fd, block, request, report);
}

// With the card open: the accelerant's name, the shared block, the rest.
status_t use_node(int fd, const client_request* request, client_report* report)
{
  report->signature_status =
      control(fd, B_GET_ACCELERANT_SIGNATURE, report->accelerant, sizeof(report->accelerant));
  if (report->signature_status != B_OK)
    return failed(report, "ask the accelerant's name", report->signature_status);

  card_shared_area_request shared;
  memset(&shared, 0, sizeof(shared));
  shared.magic = CARD_REQUEST_MAGIC;
  report->shared_area_status = control(fd, CARD_GET_SHARED_AREA, &shared, sizeof(shared));
  if (report->shared_area_status != B_OK)
    return failed(report, "get the shared area", report->shared_area_status);
  report->shared_area = shared.shared_area;

  area_info info;
  status_t status = get_area_info(shared.shared_area, &info);
  if (status != B_OK)
    return failed(report, "ask for the shared area's name", status);
  strlcpy(report->shared_area_name, info.name, sizeof(report->shared_area_name));

  void* address = nullptr;
  report->clone = clone_area("zelk client shared", &address, B_ANY_ADDRESS, B_READ_AREA | B_WRITE_AREA,
                             shared.shared_area);
  if (report->clone < 0)
    return failed(report, "clone the shared area", report->clone);

  status = use_card(fd, (shared_block*)address, request, report);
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
  // A step not reached reads as not done.
  report->signature_status = report->shared_area_status = report->path_status = B_NO_INIT;
  report->config_status = report->isa_status = report->agp_status = B_NO_INIT;
  for (uint32_t head = 0; head < CLIENT_HEADS; head++)
    report->enable_status[head] = report->disable_status[head] = report->accuracy_status[head] = B_NO_INIT;
  report->close_status = B_NO_INIT;
  report->clone = -1;
  report->shared_area = -1;
  report->vblank_sem_id = -1;

  int fd = open(request->path, O_RDWR);
  if (fd < 0)
    report->open_status = errno;
  if (request->opened != nullptr)
    request->opened(request->opened_context);
  if (fd < 0) {
    return failed(report, "open", report->open_status);
  }
  status_t status = use_node(fd, request, report);
  report->close_status = close(fd) < 0 ? errno : B_OK;
  if (status == B_OK && report->close_status != B_OK)
    return failed(report, "close", report->close_status);
  return status;
}
