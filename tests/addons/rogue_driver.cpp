// A driver that does what a kernel refuses: it leaks everything it makes,
// and offers entry points that misuse kernel calls, so that tests can see
// the simulated kernel report each of them.

#include "platform/device_hooks.h"
#include "platform/kernel.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT const int32_t api_version = B_CUR_DRIVER_API_VERSION;

static const char* no_names[] = {nullptr};
static module_info* pci;
static module_info* isa;
static sem_id handler_sem = -1;
static status_t hardware_answer = B_OK;

// How often the kernel reached an entry point other than uninit_driver.
extern "C" {
__attribute__((visibility("default"))) int32_t rogue_entries = 0;
}

EXPORT void rogue_answer_init_hardware(status_t answer) { hardware_answer = answer; }

// Keeps a heap block, a semaphore and a module, whatever it answers.
EXPORT status_t init_hardware(void)
{
  rogue_entries++;
  malloc(16);
  create_sem(1, "hardware sem");
  get_module(B_ISA_MODULE_NAME, &isa);
  return hardware_answer;
}

// Takes one of everything and gives none of it back.
EXPORT status_t init_driver(void)
{
  rogue_entries++;
  void* address;
  get_module(B_PCI_MODULE_NAME, &pci);
  calloc(1, 64);
  create_sem(0, "rogue sem");
  create_area("rogue area", &address, B_ANY_KERNEL_ADDRESS, 4096, B_FULL_LOCK, 0);
  open("/boot/home/rogue.txt", PLATFORM_O_WRONLY | PLATFORM_O_CREAT, 0666);
  load_driver_settings("rogue.settings");
  return B_OK;
}

EXPORT void uninit_driver(void) {}

EXPORT const char** publish_devices(void)
{
  rogue_entries++;
  return no_names;
}

EXPORT device_hooks* find_device(const char*)
{
  rogue_entries++;
  return nullptr;
}

// A copy within one buffer, between the given offsets.
extern "C" {
__attribute__((visibility("default"))) char copy_buffer[64];
}
EXPORT void rogue_copy_within(uint32_t to, uint32_t from, size_t size)
{
  memcpy(copy_buffer + to, copy_buffer + from, size);
}

EXPORT void rogue_delete_unknown_area(void) { delete_area(424242); }
EXPORT void rogue_delete_unknown_sem(void) { delete_sem(424242); }
EXPORT void rogue_release_unknown_sem(void) { release_sem(424242); }
EXPORT void rogue_put_unheld_module(void) { put_module(B_ISA_MODULE_NAME); }
EXPORT void rogue_free_foreign_block(void) { free((void*)&handler_sem); }
EXPORT void rogue_close_unknown_file(void) { close(999); }

static int32_t blocking_handler(void*)
{
  acquire_sem(handler_sem);  // would block: never allowed in interrupt context
  return B_HANDLED_INTERRUPT;
}

static int32_t rescheduling_handler(void*)
{
  release_sem(handler_sem);  // a release that reschedules
  return B_HANDLED_INTERRUPT;
}

EXPORT status_t rogue_install_blocking_handler(int32_t irq)
{
  handler_sem = create_sem(5, "handler sem");
  return install_io_interrupt_handler(irq, blocking_handler, nullptr, 0);
}

EXPORT status_t rogue_install_rescheduling_handler(int32_t irq)
{
  handler_sem = create_sem(0, "handler sem");
  return install_io_interrupt_handler(irq, rescheduling_handler, nullptr, 0);
}

EXPORT void rogue_remove_handlers(int32_t irq)
{
  remove_io_interrupt_handler(irq, blocking_handler, nullptr);
  remove_io_interrupt_handler(irq, rescheduling_handler, nullptr);
  delete_sem(handler_sem);
}
