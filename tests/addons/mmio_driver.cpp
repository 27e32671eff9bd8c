// A driver that touches a card's registers as a driver does, with volatile
// loads and stores through the kernel's mapping of base register 0, and
// offers interrupt handlers of several kinds, so that tests can watch the
// page-fault trap, the register model and the interrupt controller from the
// kernel's side.

#include "platform/device_hooks.h"
#include "platform/kernel.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT const int32_t api_version = B_CUR_DRIVER_API_VERSION;

static const char* no_names[] = {nullptr};

EXPORT status_t init_hardware(void) { return B_OK; }
EXPORT status_t init_driver(void) { return B_OK; }
EXPORT void uninit_driver(void) {}
EXPORT const char** publish_devices(void) { return no_names; }
EXPORT device_hooks* find_device(const char*) { return nullptr; }

// Up to two cards' apertures.
static volatile uint32_t* regs[2];
static area_id regs_area[2] = {-1, -1};

EXPORT area_id mmio_map(int card, uint32_t physical, uint32_t size)
{
  void* address = nullptr;
  regs_area[card] = map_physical_memory("mmio regs", (void*)physical, size, B_ANY_KERNEL_ADDRESS,
                                        B_USER_CLONEABLE_AREA, &address);
  regs[card] = (volatile uint32_t*)address;
  return regs_area[card];
}

EXPORT void mmio_unmap(int card)
{
  delete_area(regs_area[card]);
  regs_area[card] = -1;
}

// The forms a compiler emits: a load, a store of a register, a store of an
// immediate, and narrower loads and stores.
EXPORT uint32_t mmio_read(uint32_t offset) { return regs[0][offset / 4]; }
EXPORT void mmio_write(uint32_t offset, uint32_t value) { regs[0][offset / 4] = value; }
EXPORT void mmio_ack_crtc1(void) { regs[0][0x600100 / 4] = 1; }
EXPORT uint32_t mmio_read8(uint32_t offset) { return ((volatile uint8_t*)regs[0])[offset]; }
EXPORT int32_t mmio_read8_signed(uint32_t offset) { return ((volatile int8_t*)regs[0])[offset]; }
EXPORT uint32_t mmio_read16(uint32_t offset) { return ((volatile uint16_t*)regs[0])[offset / 2]; }
EXPORT void mmio_write8(uint32_t offset, uint8_t value) { ((volatile uint8_t*)regs[0])[offset] = value; }
EXPORT void mmio_write16(uint32_t offset, uint16_t value)
{
  ((volatile uint16_t*)regs[0])[offset / 2] = value;
}

// An instruction no compiler emits for a volatile access: the trap steps it.
EXPORT void mmio_or(uint32_t offset, uint32_t bits)
{
  __asm__ __volatile__("orl %1, %0" : "+m"(regs[0][offset / 4]) : "r"(bits) : "memory");
}

// count stores of 0, 1, ... to offset.
EXPORT void mmio_store_sequence(uint32_t offset, uint32_t count)
{
  for (uint32_t i = 0; i < count; i++)
    regs[0][offset / 4] = i;
}

// count increments of the word at offset, each one stepped instruction.
EXPORT void mmio_add_ones(uint32_t offset, uint32_t count)
{
  for (uint32_t i = 0; i < count; i++)
    __asm__ __volatile__("addl $1, %0" : "+m"(regs[0][offset / 4]) : : "memory");
}

// A load from an address nothing maps.
static volatile uint32_t* volatile nowhere = (volatile uint32_t*)0x00000010;
EXPORT uint32_t mmio_read_unmapped(void) { return *nowhere; }

// ---- Interrupt handlers ------------------------------------------------------

enum { kLog = 64 };
static char handler_log[kLog];
static int32_t log_length;
static thread_id handler_thread = -1;
static int32_t answer = B_HANDLED_INTERRUPT;
static int32_t blocking_call;

static void note(char who)
{
  if (log_length < kLog)
    handler_log[log_length++] = who;
  handler_thread = find_thread(nullptr);
}

// Acknowledges head 1 of its card when it is pending, as a card's handler does.
static int32_t vblank_handler(void* data)
{
  int card = (int)(intptr_t)data;
  note(card == 0 ? 'a' : 'b');
  if ((regs[card][0x600100 / 4] & 1) == 0)
    return B_UNHANDLED_INTERRUPT;
  regs[card][0x600100 / 4] = 1;
  return answer;
}

// Claims nothing, ever.
static int32_t deaf_handler(void*)
{
  note('d');
  return B_UNHANDLED_INTERRUPT;
}

// Claims every interrupt and acknowledges nothing, as a handler held off
// from its card's registers would if it answered handled all the same.
static int32_t claiming_handler(void*)
{
  note('c');
  return B_HANDLED_INTERRUPT;
}

// Makes a call that may block, chosen by the test.
static int32_t blocking_handler(void*)
{
  note('x');
  void* address;
  switch (blocking_call) {
    case 0:
      create_sem(1, "in interrupt");
      break;
    case 1:
      delete_sem(424242);
      break;
    case 2:
      create_area("in interrupt", &address, B_ANY_KERNEL_ADDRESS, 4096, B_FULL_LOCK, 0);
      break;
    case 3:
      delete_area(424242);
      break;
    case 4:
      calloc(1, 16);
      break;
    case 5:
      free(nullptr);
      break;
    case 6:
      open("/boot/home/in-interrupt", PLATFORM_O_WRONLY | PLATFORM_O_CREAT, 0666);
      break;
    case 7:
      acquire_sem(424242);
      break;
  }
  return B_HANDLED_INTERRUPT;
}

static interrupt_handler handler_of(int kind)
{
  switch (kind) {
    case 0:
      return vblank_handler;
    case 1:
      return deaf_handler;
    case 3:
      return claiming_handler;
    default:
      return blocking_handler;
  }
}

EXPORT status_t mmio_install(int32_t irq, int kind, int card)
{
  return install_io_interrupt_handler(irq, handler_of(kind), (void*)(intptr_t)card, 0);
}

EXPORT status_t mmio_remove(int32_t irq, int kind, int card)
{
  return remove_io_interrupt_handler(irq, handler_of(kind), (void*)(intptr_t)card);
}

EXPORT void mmio_set_answer(int32_t result) { answer = result; }
EXPORT void mmio_set_blocking_call(int32_t which) { blocking_call = which; }
EXPORT const char* mmio_handler_log(void)
{
  handler_log[log_length < kLog ? log_length : kLog - 1] = 0;
  return handler_log;
}
EXPORT thread_id mmio_handler_thread(void) { return handler_thread; }

// ---- Read-only areas ---------------------------------------------------------

static volatile uint32_t* read_only;
static area_id read_only_area = -1;

EXPORT area_id mmio_create_read_only(void)
{
  void* address = nullptr;
  read_only_area = create_area("read-only area", &address, B_ANY_KERNEL_ADDRESS, 8192, B_FULL_LOCK,
                               B_READ_AREA | B_USER_CLONEABLE_AREA);
  read_only = (volatile uint32_t*)address;
  return read_only_area;
}

EXPORT area_id mmio_map_read_only(uint32_t physical, uint32_t size)
{
  void* address = nullptr;
  read_only_area = map_physical_memory("read-only mapping", (void*)physical, size, B_ANY_KERNEL_ADDRESS,
                                       B_READ_AREA, &address);
  read_only = (volatile uint32_t*)address;
  return read_only_area;
}

EXPORT void mmio_store_read_only(uint32_t offset, uint32_t value) { read_only[offset / 4] = value; }
EXPORT uint32_t mmio_load_read_only(uint32_t offset) { return read_only[offset / 4]; }
EXPORT void mmio_delete_read_only(void) { delete_area(read_only_area); }
