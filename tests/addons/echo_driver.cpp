// A driver with one node, "misc/echo", whose hooks log every call, so that
// tests can watch the device manager run a user team's open, control, read,
// write and close, and the close and free of what a team leaves open.

#include "platform/device_hooks.h"
#include "platform/kernel.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT const int32_t api_version = B_CUR_DRIVER_API_VERSION;
extern "C" {
__attribute__((visibility("default"))) char echo_log[1024];
__attribute__((visibility("default"))) team_id echo_opener_team;  // the team of the last open
// Semaphores a test may set: the close hook, and a request with op 3, each
// acquire theirs before they return, so a test can hold them there.
__attribute__((visibility("default"))) sem_id echo_close_gate = -1;
__attribute__((visibility("default"))) sem_id echo_request_gate = -1;
}  // one letter per hook call: o c f C r w

static const char* names[] = {"misc/echo", nullptr};
static int32_t cookie_storage = 0x5A5A;

static void log_call(char letter)
{
  size_t n = strlen(echo_log);
  if (n + 1 < sizeof(echo_log)) {
    echo_log[n] = letter;
    echo_log[n + 1] = '\0';
  }
}

static status_t echo_open(const char* name, uint32_t, void** cookie)
{
  if (strcmp(name, "misc/echo") != 0)
    return B_BAD_VALUE;
  log_call('o');
  thread_info info;
  if (get_thread_info(find_thread(nullptr), &info) == B_OK)
    echo_opener_team = info.team;
  *cookie = &cookie_storage;
  return B_OK;
}
static status_t echo_close(void* cookie)
{
  if (echo_close_gate >= 0)
    acquire_sem(echo_close_gate);
  log_call(cookie == &cookie_storage ? 'c' : '?');
  return B_OK;
}
static status_t echo_free(void* cookie)
{
  log_call(cookie == &cookie_storage ? 'f' : '?');
  return B_OK;
}
static status_t echo_control(void*, uint32_t op, void* data, size_t)
{
  log_call('C');
  if (op == 3 && echo_request_gate >= 0)
    return acquire_sem(echo_request_gate);
  if (op != 1)
    return B_DEV_INVALID_IOCTL;
  *(uint32_t*)data = 0xEC40;
  return B_OK;
}
static status_t echo_read(void*, platform_off_t position, void*, size_t* length)
{
  log_call('r');
  *length = (size_t)position;
  return B_OK;
}
static status_t echo_write(void*, platform_off_t, void*, size_t* length)
{
  log_call('w');
  *length = *length / 2;
  return B_OK;
}

static device_hooks hooks = {
    .open = echo_open,
    .close = echo_close,
    .free = echo_free,
    .control = echo_control,
    .read = echo_read,
    .write = echo_write,
    .select = nullptr,
    .deselect = nullptr,
    .readv = nullptr,
    .writev = nullptr,
};

EXPORT status_t init_hardware(void) { return B_OK; }
EXPORT status_t init_driver(void)
{
  echo_log[0] = '\0';
  return B_OK;
}
EXPORT void uninit_driver(void) {}
EXPORT const char** publish_devices(void) { return names; }
EXPORT device_hooks* find_device(const char* name) { return strcmp(name, names[0]) == 0 ? &hooks : nullptr; }
