// The one list of calls a user-space add-on such as an accelerant may import
// from the system's libraries: the descriptor, area, semaphore and time
// calls of the platform, with the platform's names and signatures, and the
// few C functions an accelerant uses. An accelerant includes platform/user.h;
// the simulator expands this list into the table that binds a user add-on's
// imports, so both sides agree on every signature.
#pragma once

#include "os_types.h"

// What get_area_info tells of an area.
struct area_info {
  area_id area;
  char name[B_OS_NAME_LENGTH];
  size_t size;
  uint32_t lock;
  uint32_t protection;
  team_id team;
  uint32_t ram_size;
  uint32_t copy_count;
  uint32_t in_count;
  uint32_t out_count;
  void* address;
};
static_assert(sizeof(area_info) == 72, "area_info");

// X(return type, name, parameter list)
#define ZELK_USER_SERVICES(X)                                                                                \
  X(int, open, (const char* path, int mode, ...))                                                            \
  X(int, close, (int fd))                                                                                    \
  X(int, ioctl, (int fd, unsigned long op, ...))                                                             \
  X(int*, _errnop, (void))                                                                                   \
  X(area_id, clone_area,                                                                                     \
    (const char* name, void** address, uint32_t address_spec, uint32_t protection, area_id source))          \
  X(status_t, delete_area, (area_id id))                                                                     \
  X(status_t, get_area_info, (area_id id, area_info * info))                                                 \
  X(status_t, acquire_sem, (sem_id id))                                                                      \
  X(status_t, acquire_sem_etc, (sem_id id, int32_t count, uint32_t flags, bigtime_t timeout))                \
  X(bigtime_t, system_time, (void))                                                                          \
  X(thread_id, find_thread, (const char* name))

// The C functions of the system's C library that the sample client uses.
// printf writes to the team's standard output: a line a client prints is
// shown under its card in zelk-host's report and on its track in the trace.
#define ZELK_USER_LIBC(X)                                                                                    \
  X(void*, memcpy, (void* to, const void* from, size_t size))                                                \
  X(void*, memset, (void* to, int value, size_t size))                                                       \
  X(int, memcmp, (const void* a, const void* b, size_t size))                                                \
  X(int, strcmp, (const char* a, const char* b))                                                             \
  X(size_t, strlen, (const char* text))                                                                      \
  X(size_t, strlcpy, (char* to, const char* from, size_t size))                                              \
  X(int, printf, (const char* format, ...))

#define ZELK_USER_CALLS(X) ZELK_USER_SERVICES(X) ZELK_USER_LIBC(X)
