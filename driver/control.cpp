// The control hook: the requests a client sends to an open card. The
// record's address and every address inside it come from the client's team,
// so the driver reaches them only through the kernel's user-memory copies:
// it reads the fields a request takes in, writes back only the fields the
// request gives out, and answers B_BAD_ADDRESS when a copy is refused. The
// kernel's own memory is never handed to the client or written for it.

#include "shared/control.h"
#include "driver.h"

enum : uint8_t {
  PCI_COMMAND_SIZE = 2,  // the command register alone, without the status above it
  // The base registers and the expansion ROM register: where the card's
  // memory windows and ROM lie.
  PCI_BASE_REGISTERS_FIRST = 0x10,
  PCI_BASE_REGISTERS_LAST = 0x27,
  PCI_ROM_BASE_LAST = 0x33,
};

// The command bits the driver keeps as it set them while the card is open:
// memory decoding and bus mastering from the first open on, I/O decoding
// only for the one access of a port request, under the lock.
enum : uint32_t {
  PCI_COMMAND_DECODING = PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER,
};

// The legacy VGA ports, the only ones the port requests reach: the
// monochrome range and the colour and common range.
enum : uint32_t {
  VGA_MONO_PORTS_FIRST = 0x3B0,
  VGA_MONO_PORTS_LAST = 0x3BB,
  VGA_PORTS_FIRST = 0x3C0,
  VGA_PORTS_LAST = 0x3DF,
};

// ---- Reaching the client's record -------------------------------------------

// The in field `field` of a record of type `type` at the client's `record`.
#define READ_IN(record, type, field, into)                                                                   \
  user_memcpy(&(into), (const uint8_t*)(record) + offsetof(type, field), sizeof(into))
// The out field `field` of that record.
#define WRITE_OUT(record, type, field, from)                                                                 \
  user_memcpy((uint8_t*)(record) + offsetof(type, field), &(from), sizeof(from))

// A text of the driver's, with its NUL and at most size bytes, into the
// client's buffer; the length user_strlcpy answers is of no use here.
static status_t copy_text_out(char* to, const char* text, size_t size)
{
  return user_strlcpy(to, text, size) < 0 ? B_BAD_ADDRESS : B_OK;
}

// ---- Requests on the card itself --------------------------------------------

static status_t get_shared_area(card_info* card, void* record)
{
  int32_t shared_area = card->shared_area_id;
  return WRITE_OUT(record, card_shared_area_request, shared_area, shared_area);
}

// The path goes to the client's buffer through the copy as well, never by a
// store to an address the client chose.
static status_t get_device_path(card_info* card, void* record)
{
  char* path_buffer;
  if (READ_IN(record, card_device_path_request, path_buffer, path_buffer) != B_OK)
    return B_BAD_ADDRESS;
  return copy_text_out(path_buffer, card->published_name, PUBLISHED_NAME_LENGTH);
}

static status_t set_vblank_interrupt(card_info* card, void* record)
{
  uint8_t head;
  uint8_t enable;
  if (READ_IN(record, card_vblank_request, head, head) != B_OK ||
      READ_IN(record, card_vblank_request, enable, enable) != B_OK)
    return B_BAD_ADDRESS;
  // The switch does not depend on an installed handler: the client may
  // poll the status itself.
  if (head == 0) {
    if (enable != 0)
      enable_vbi_crtc1(card->reg_base);
    else
      disable_vbi_crtc1(card->reg_base);
  } else {
    if (enable != 0)
      enable_vbi_crtc2(card->reg_base);
    else
      disable_vbi_crtc2(card->reg_base);
  }
  return B_OK;
}

// ---- Configuration space ----------------------------------------------------

// Offset and size are the low bytes of their fields; the PCI module gets
// them as they are, so a request can reach no device but the card.
static status_t read_pci_config_request(card_info* card, void* record)
{
  uint8_t offset;
  uint8_t size;
  if (READ_IN(record, card_pci_config_request, config_offset, offset) != B_OK ||
      READ_IN(record, card_pci_config_request, config_size, size) != B_OK)
    return B_BAD_ADDRESS;
  uint32_t config_value = read_card_config(card, offset, size);
  return WRITE_OUT(record, card_pci_config_request, config_value, config_value);
}

// Whether the bytes offset to offset + size - 1 of a write take in any of
// first to last.
static bool write_covers(uint32_t offset, uint32_t size, uint32_t first, uint32_t last)
{
  return size != 0 && offset <= last && offset + size - 1 >= first;
}

// The byte a write of size bytes of value at offset puts at at, which it
// covers: the value's byte at that place, zero past its four.
static uint32_t written_byte(uint32_t offset, uint32_t value, uint32_t at)
{
  uint32_t lane = at - offset;
  return lane < sizeof(value) ? (value >> (8 * lane)) & 0xFF : 0;
}

// A write that would move the card's windows or ROM, or switch its
// decoding or bus mastering, under the open driver: every later register
// access and the handler would then miss the card, and the handler would
// take the all-ones it reads for a pending blank. I/O decoding is the port
// requests' to switch, under the lock. The three bits lie in the command
// register's low byte, compared with what it holds now.
static bool write_moves_the_card(const card_info* card, uint32_t offset, uint32_t size, uint32_t value)
{
  if (write_covers(offset, size, PCI_BASE_REGISTERS_FIRST, PCI_BASE_REGISTERS_LAST) ||
      write_covers(offset, size, PCI_ROM_BASE, PCI_ROM_BASE_LAST))
    return true;
  if (!write_covers(offset, size, PCI_COMMAND, PCI_COMMAND))
    return false;
  uint32_t command = read_card_config(card, PCI_COMMAND, PCI_COMMAND_SIZE);
  return ((written_byte(offset, value, PCI_COMMAND) ^ command) & PCI_COMMAND_DECODING) != 0;
}

// Requests come only on an open card, so the write is always checked.
static status_t write_pci_config_request(card_info* card, void* record)
{
  uint8_t offset;
  uint8_t size;
  uint32_t config_value;
  if (READ_IN(record, card_pci_config_request, config_offset, offset) != B_OK ||
      READ_IN(record, card_pci_config_request, config_size, size) != B_OK ||
      READ_IN(record, card_pci_config_request, config_value, config_value) != B_OK)
    return B_BAD_ADDRESS;
  if (write_moves_the_card(card, offset, size, config_value))
    return B_NOT_ALLOWED;
  write_card_config(card, offset, size, config_value);
  return B_OK;
}

// ---- AGP --------------------------------------------------------------------

// The module fills a record in kernel memory; the client gets a copy.
static status_t query_agp(card_info*, void* record)
{
  uint8_t agp_found = 0;
  uint8_t agp_present = 0;
  if (WRITE_OUT(record, card_agp_query_request, agp_found, agp_found) != B_OK ||
      WRITE_OUT(record, card_agp_query_request, agp_present, agp_present) != B_OK)
    return B_BAD_ADDRESS;
  if (agp_bus == nullptr)
    return B_OK;

  agp_present = 1;
  uint8_t agp_index;
  if (WRITE_OUT(record, card_agp_query_request, agp_present, agp_present) != B_OK ||
      READ_IN(record, card_agp_query_request, agp_index, agp_index) != B_OK)
    return B_BAD_ADDRESS;
  agp_info info;
  memset(&info, 0, sizeof(info));
  // Any status but B_OK only means that no such device exists.
  if (agp_bus->agp_info_at(agp_index, &info) != B_OK)
    return B_OK;
  agp_found = 1;
  if (WRITE_OUT(record, card_agp_query_request, agp_info, info) != B_OK ||
      WRITE_OUT(record, card_agp_query_request, agp_found, agp_found) != B_OK)
    return B_BAD_ADDRESS;
  return B_OK;
}

// The module sets the command word in kernel memory; the client reads back
// what it left there.
static status_t agp_command(card_info*, void* record)
{
  uint8_t agp_present = agp_bus != nullptr ? 1 : 0;
  uint32_t command = 0;
  if (WRITE_OUT(record, card_agp_command_request, agp_present, agp_present) != B_OK)
    return B_BAD_ADDRESS;
  if (agp_bus != nullptr) {
    if (READ_IN(record, card_agp_command_request, agp_command, command) != B_OK)
      return B_BAD_ADDRESS;
    agp_bus->agp_set_command(&command);  // nothing to examine
  }
  return WRITE_OUT(record, card_agp_command_request, agp_command, command);
}

// ---- I/O ports --------------------------------------------------------------

static void set_io_decoding(const card_info* card, bool on)
{
  uint16_t command = (uint16_t)read_card_config(card, PCI_COMMAND, PCI_COMMAND_SIZE);
  write_card_config(card, PCI_COMMAND, PCI_COMMAND_SIZE,
                    on ? command | PCI_COMMAND_IO : command & ~PCI_COMMAND_IO);
}

// The card decodes I/O space only for the one access, and no other card of
// the driver's does meanwhile: a card no one has opened still decodes as
// the firmware left it (the boot card does), and would answer the same
// ports. Those cards get their decoding back afterwards, in reverse order.
// Devices the driver does not serve are not touched. Every command register
// is read anew before it is written, so a change another party made to its
// other bits survives. The driver-wide lock keeps opens, frees and other
// port requests out meanwhile.
static uint16_t isa_access(card_info* card, bool write, uint16_t port, uint8_t width, uint16_t value)
{
  bool silenced[MAX_CARDS];
  benaphore_lock(&pd->kernel);
  for (uint32_t i = 0; i < pd->card_count; i++) {
    card_info* other = &pd->cards[i];
    silenced[i] = false;
    if (other == card)
      continue;
    uint16_t command = (uint16_t)read_card_config(other, PCI_COMMAND, PCI_COMMAND_SIZE);
    if ((command & PCI_COMMAND_IO) == 0)
      continue;
    write_card_config(other, PCI_COMMAND, PCI_COMMAND_SIZE, command & ~PCI_COMMAND_IO);
    silenced[i] = true;
  }
  set_io_decoding(card, true);

  if (write) {
    if (width == 1)
      isa_bus->write_io_8(port, (uint8_t)value);
    else
      isa_bus->write_io_16(port, value);
  } else {
    if (width == 1)
      value = isa_bus->read_io_8(port) & 0xFF;
    else
      value = isa_bus->read_io_16(port);
  }

  set_io_decoding(card, false);
  for (uint32_t i = pd->card_count; i-- > 0;) {
    if (silenced[i])
      set_io_decoding(&pd->cards[i], true);
  }
  benaphore_unlock(&pd->kernel);
  return value;
}

static bool is_vga_port(uint32_t port)
{
  return (port >= VGA_MONO_PORTS_FIRST && port <= VGA_MONO_PORTS_LAST) ||
         (port >= VGA_PORTS_FIRST && port <= VGA_PORTS_LAST);
}

// The record is read whole before the lock is taken and written after it is
// released, so a refused copy never leaves a card decoding I/O space. The
// requests exist for the card's VGA registers: an access of which any byte
// lies outside the VGA ports (the configuration mechanism, reset control,
// the keyboard controller, the interrupt controllers, the clock) is
// refused before anything is touched.
static status_t isa_request(card_info* card, void* record, bool write)
{
  uint16_t io_port;
  uint8_t io_width;
  uint16_t io_value = 0;
  if (READ_IN(record, card_isa_io_request, io_port, io_port) != B_OK ||
      READ_IN(record, card_isa_io_request, io_width, io_width) != B_OK)
    return B_BAD_ADDRESS;
  uint32_t last_port = (uint32_t)io_port + (io_width == 1 ? 0 : 1);
  if (!is_vga_port(io_port) || !is_vga_port(last_port))
    return B_NOT_ALLOWED;
  // An 8-bit write sends the low byte alone, so only that byte is read.
  if (write && io_width == 1) {
    uint8_t low;
    if (READ_IN(record, card_isa_io_request, io_value, low) != B_OK)
      return B_BAD_ADDRESS;
    io_value = low;
  } else if (write && READ_IN(record, card_isa_io_request, io_value, io_value) != B_OK) {
    return B_BAD_ADDRESS;
  }

  io_value = isa_access(card, write, io_port, io_width, io_value);
  if (!write && WRITE_OUT(record, card_isa_io_request, io_value, io_value) != B_OK)
    return B_BAD_ADDRESS;
  return B_OK;
}

// ---- Dispatch ---------------------------------------------------------------

// The length argument is not used: every record has its fixed layout.
status_t control_hook(void* cookie, uint32_t op, void* buffer, size_t)
{
  card_info* card = (card_info*)cookie;

  if (op == B_GET_ACCELERANT_SIGNATURE)
    return copy_text_out((char*)buffer, current_settings.accelerant, sizeof(current_settings.accelerant));

  if (op < CARD_GET_SHARED_AREA || op > CARD_ISA_READ)
    return B_DEV_INVALID_IOCTL;

  // A record without the magic word is refused before anything is touched.
  uint32_t magic;
  if (user_memcpy(&magic, buffer, sizeof(magic)) != B_OK)
    return B_BAD_ADDRESS;
  if (magic != CARD_REQUEST_MAGIC)
    return B_DEV_INVALID_IOCTL;

  switch (op) {
    case CARD_GET_SHARED_AREA:
      return get_shared_area(card, buffer);
    case CARD_READ_PCI_CONFIG:
      return read_pci_config_request(card, buffer);
    case CARD_WRITE_PCI_CONFIG:
      return write_pci_config_request(card, buffer);
    case CARD_GET_DEVICE_PATH:
      return get_device_path(card, buffer);
    case CARD_SET_VBLANK_INTERRUPT:
      return set_vblank_interrupt(card, buffer);
    case CARD_QUERY_AGP:
      return query_agp(card, buffer);
    case CARD_AGP_COMMAND:
      return agp_command(card, buffer);
    case CARD_ISA_WRITE:
      return isa_request(card, buffer, true);
    default:  // CARD_ISA_READ, the last code of the range
      return isa_request(card, buffer, false);
  }
}
