// A client to start from: it opens the card, reads its subsystem word from
// the configuration space, says what it read and closes. zelk-host shows
// the report's fields by what the client says it filled, and the lines it
// prints under the card.

#include "examples/accelerant/client.h"
#include "platform/user.h"
#include "shared/control.h"

namespace {

// The subsystem vendor and subsystem ids, one configuration word.
enum : uint16_t { PCI_SUBSYSTEM = 0x2C };

status_t read_config(int fd, uint16_t offset, uint8_t size, uint32_t* value)
{
  card_pci_config_request request;
  memset(&request, 0, sizeof(request));
  request.magic = CARD_REQUEST_MAGIC;
  request.config_offset = offset;
  request.config_size = size;
  if (ioctl(fd, CARD_READ_PCI_CONFIG, &request, sizeof(request)) < 0)
    return errno;
  *value = request.config_value;
  return B_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) status_t zelk_client_run(const client_request* request,
                                                                           client_report* report)
{
  memset(report, 0, sizeof(*report));
  report->signature_status = report->shared_area_status = report->path_status = B_NO_INIT;
  report->isa_status = report->agp_status = B_NO_INIT;
  report->clone = report->shared_area = report->vblank_sem_id = -1;

  int fd = open(request->path, O_RDWR);
  report->open_status = fd < 0 ? errno : B_OK;
  if (request->opened != nullptr)
    request->opened(request->opened_context);
  if (fd < 0) {
    strlcpy(report->failed, "open", sizeof(report->failed));
    return report->open_status;
  }
  report->config_offset = PCI_SUBSYSTEM;
  report->config_size = 4;
  report->config_status = read_config(fd, PCI_SUBSYSTEM, 4, &report->config_word0);
  if (report->config_status == B_OK)
    printf("subsystem %04x:%04x\n", (unsigned)(report->config_word0 & 0xFFFF),
           (unsigned)(report->config_word0 >> 16));
  report->close_status = close(fd) < 0 ? errno : B_OK;
  if (report->config_status != B_OK) {
    strlcpy(report->failed, "read the subsystem word", sizeof(report->failed));
    return report->config_status;
  }
  return report->close_status;
}
