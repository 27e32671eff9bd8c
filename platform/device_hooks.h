// The device hooks record through which the kernel calls a driver for every
// operation on one of its device nodes.
#pragma once

#include "os_types.h"

typedef status_t (*device_open_hook)(const char* name, uint32_t flags, void** cookie);
typedef status_t (*device_close_hook)(void* cookie);
typedef status_t (*device_free_hook)(void* cookie);
typedef status_t (*device_control_hook)(void* cookie, uint32_t op, void* data, size_t len);
typedef status_t (*device_io_hook)(void* cookie, platform_off_t position, void* data, size_t* len);
typedef status_t (*device_select_hook)(void* cookie, uint8_t event, uint32_t ref, void* sync);
typedef status_t (*device_deselect_hook)(void* cookie, uint8_t event, void* sync);
typedef status_t (*device_scatter_hook)(void* cookie, platform_off_t position, const void* vec, size_t count,
                                        size_t* len);

struct device_hooks {
  device_open_hook open;          // 0
  device_close_hook close;        // 4
  device_free_hook free;          // 8
  device_control_hook control;    // 12
  device_io_hook read;            // 16
  device_io_hook write;           // 20
  device_select_hook select;      // 24, optional
  device_deselect_hook deselect;  // 28, optional
  device_scatter_hook readv;      // 32, optional
  device_scatter_hook writev;     // 36, optional
};
static_assert(offsetof(device_hooks, control) == 12, "device_hooks.control");
static_assert(offsetof(device_hooks, write) == 20, "device_hooks.write");
static_assert(sizeof(device_hooks) == 40, "device_hooks");

// The version of the driver interface, exported by every driver as api_version.
enum { B_CUR_DRIVER_API_VERSION = 2 };

// Control codes below this one are the platform's; drivers start above it.
enum : uint32_t {
  B_GET_ACCELERANT_SIGNATURE = 8300,
  B_DEVICE_OP_CODES_END = 9999,
};
