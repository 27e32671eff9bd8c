// The one list of the kernel's exported calls that an add-on may import:
// the kernel services and the few C functions the kernel offers.
// A client's buffers are reached only through the kernel's user-memory
// copies: user_memcpy answers B_OK, or B_BAD_ADDRESS when a range cannot be
// reached (a real kernel may have copied part of it by then); user_strlcpy
// copies at most size bytes, the NUL included, and answers the length of
// the text at from, or B_BAD_ADDRESS.
// The driver expands it into declarations (kernel.h); the simulated kernel
// expands it into its export table, so both sides agree on every signature.
#pragma once

#include "device_hooks.h"
#include "modules.h"
#include "os_types.h"

typedef int32_t platform_ssize_t;

// X(return type, name, parameter list)
#define ZELK_KERNEL_SERVICES(X)                                                                              \
  X(status_t, get_module, (const char* path, module_info** info))                                            \
  X(status_t, put_module, (const char* path))                                                                \
  X(void*, load_driver_settings, (const char* name))                                                         \
  X(status_t, unload_driver_settings, (void* handle))                                                        \
  X(const char*, get_driver_parameter,                                                                       \
    (void* handle, const char* key, const char* unknown_value, const char* no_arg_value))                    \
  X(bool, get_driver_boolean_parameter,                                                                      \
    (void* handle, const char* key, bool unknown_value, bool no_arg_value))                                  \
  X(void*, calloc, (size_t count, size_t size))                                                              \
  X(void*, malloc, (size_t size))                                                                            \
  X(void, free, (void* block))                                                                               \
  X(area_id, create_area,                                                                                    \
    (const char* name, void** address, uint32_t address_spec, size_t size, uint32_t lock,                    \
     uint32_t protection))                                                                                   \
  X(status_t, delete_area, (area_id id))                                                                     \
  X(status_t, get_memory_map, (const void* address, size_t size, physical_entry* table, int32_t count))      \
  X(area_id, map_physical_memory,                                                                            \
    (const char* name, void* physical_address, size_t size, uint32_t address_spec, uint32_t protection,      \
     void** mapped_address))                                                                                 \
  X(sem_id, create_sem, (int32_t count, const char* name))                                                   \
  X(status_t, delete_sem, (sem_id id))                                                                       \
  X(status_t, acquire_sem, (sem_id id))                                                                      \
  X(status_t, acquire_sem_etc, (sem_id id, int32_t count, uint32_t flags, bigtime_t timeout))                \
  X(status_t, release_sem, (sem_id id))                                                                      \
  X(status_t, release_sem_etc, (sem_id id, int32_t count, uint32_t flags))                                   \
  X(status_t, get_sem_count, (sem_id id, int32_t * count))                                                   \
  X(status_t, set_sem_owner, (sem_id id, team_id team))                                                      \
  X(thread_id, find_thread, (const char* name))                                                              \
  X(status_t, get_thread_info, (thread_id id, thread_info * info))                                           \
  X(status_t, install_io_interrupt_handler,                                                                  \
    (int32_t irq, interrupt_handler handler, void* data, uint32_t flags))                                    \
  X(status_t, remove_io_interrupt_handler, (int32_t irq, interrupt_handler handler, void* data))             \
  X(int32_t, atomic_add, (volatile int32_t * value, int32_t add))                                            \
  X(int32_t, atomic_or, (volatile int32_t * value, int32_t bits))                                            \
  X(int32_t, atomic_and, (volatile int32_t * value, int32_t bits))                                           \
  X(status_t, user_memcpy, (void* to, const void* from, size_t size))                                        \
  X(platform_ssize_t, user_strlcpy, (char* to, const char* from, size_t size))                               \
  X(int, open, (const char* path, int mode, ...))                                                            \
  X(platform_ssize_t, write, (int fd, const void* buffer, size_t size))                                      \
  X(int, close, (int fd))

// The C functions the kernel offers to add-ons.
#define ZELK_KERNEL_LIBC(X)                                                                                  \
  X(void*, memcpy, (void* to, const void* from, size_t size))                                                \
  X(void*, memset, (void* to, int value, size_t size))                                                       \
  X(int, strcmp, (const char* a, const char* b))                                                             \
  X(size_t, strlen, (const char* text))                                                                      \
  X(size_t, strlcpy, (char* to, const char* from, size_t size))                                              \
  X(char*, strncpy, (char* to, const char* from, size_t size))                                               \
  X(int, snprintf, (char* to, size_t size, const char* format, ...))                                         \
  X(unsigned long, strtoul, (const char* text, char** end, int base))

#define ZELK_KERNEL_CALLS(X) ZELK_KERNEL_SERVICES(X) ZELK_KERNEL_LIBC(X)
