// Basic types, status codes and constants of the BeOS kernel interface.
// Shared by the driver and by the simulated kernel; declares no function.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef int32_t status_t;
typedef int32_t area_id;
typedef int32_t sem_id;
typedef int32_t thread_id;
typedef int32_t team_id;
typedef int64_t bigtime_t;
typedef int64_t platform_off_t;  // the platform's off_t: always 64 bits
typedef uint32_t phys_addr_t;

static_assert(sizeof(void*) == 4, "the platform is 32-bit i386");

// Status codes.
enum : status_t {
  B_OK = 0,
  B_ERROR = -1,
  B_GENERAL_ERROR_BASE = INT32_MIN,        // 0x80000000
  B_NO_MEMORY = B_GENERAL_ERROR_BASE + 0,  // 0x80000000
  B_IO_ERROR = B_GENERAL_ERROR_BASE + 1,
  B_PERMISSION_DENIED = B_GENERAL_ERROR_BASE + 2,
  B_BAD_INDEX = B_GENERAL_ERROR_BASE + 3,
  B_BAD_TYPE = B_GENERAL_ERROR_BASE + 4,
  B_BAD_VALUE = B_GENERAL_ERROR_BASE + 5,
  B_MISMATCHED_VALUES = B_GENERAL_ERROR_BASE + 6,
  B_NAME_NOT_FOUND = B_GENERAL_ERROR_BASE + 7,
  B_NAME_IN_USE = B_GENERAL_ERROR_BASE + 8,
  B_TIMED_OUT = B_GENERAL_ERROR_BASE + 9,
  B_INTERRUPTED = B_GENERAL_ERROR_BASE + 10,
  B_WOULD_BLOCK = B_GENERAL_ERROR_BASE + 11,
  B_CANCELED = B_GENERAL_ERROR_BASE + 12,
  B_NO_INIT = B_GENERAL_ERROR_BASE + 13,
  B_BUSY = B_GENERAL_ERROR_BASE + 14,
  B_NOT_ALLOWED = B_GENERAL_ERROR_BASE + 15,  // 0x8000000F

  B_OS_ERROR_BASE = B_GENERAL_ERROR_BASE + 0x1000,
  B_BAD_SEM_ID = B_OS_ERROR_BASE + 0,
  B_NO_MORE_SEMS = B_OS_ERROR_BASE + 1,
  B_BAD_THREAD_ID = B_OS_ERROR_BASE + 0x100,
  B_BAD_TEAM_ID = B_OS_ERROR_BASE + 0x103,
  B_BAD_ADDRESS = B_OS_ERROR_BASE + 0x301,
  B_NO_MORE_AREAS = B_OS_ERROR_BASE + 0x302,  // not used by the driver

  B_DEVICE_ERROR_BASE = B_GENERAL_ERROR_BASE + 0xA000,
  B_DEV_INVALID_IOCTL = B_DEVICE_ERROR_BASE + 0,  // 0x8000A000

  B_STORAGE_ERROR_BASE = B_GENERAL_ERROR_BASE + 0x6000,
  B_ENTRY_NOT_FOUND = B_STORAGE_ERROR_BASE + 3,
  B_FILE_ERROR = B_STORAGE_ERROR_BASE + 0,
};

static_assert(B_NOT_ALLOWED == (status_t)0x8000000F, "B_NOT_ALLOWED");
static_assert(B_DEV_INVALID_IOCTL == (status_t)0x8000A000, "B_DEV_INVALID_IOCTL");

// Names of kernel objects.
enum { B_OS_NAME_LENGTH = 32 };

enum : uint32_t { B_PAGE_SIZE = 4096 };

// Address specifications of create_area and map_physical_memory.
enum : uint32_t {
  B_ANY_ADDRESS = 0,
  B_EXACT_ADDRESS = 1,
  B_BASE_ADDRESS = 2,
  B_CLONE_ADDRESS = 3,
  B_ANY_KERNEL_ADDRESS = 4,
  B_ANY_KERNEL_BLOCK_ADDRESS = 5,
  // Memory type flag or-ed into an address spec: write combining.
  B_MTR_WC = 0x20000000,
};

// Lock kinds of an area.
enum : uint32_t {
  B_NO_LOCK = 0,
  B_LAZY_LOCK = 1,
  B_FULL_LOCK = 2,
  B_CONTIGUOUS = 3,
  B_LOMEM = 4,
};

// Protection bits of an area.
enum : uint32_t {
  B_READ_AREA = 0x1,
  B_WRITE_AREA = 0x2,
  B_KERNEL_READ_AREA = 0x10,
  B_KERNEL_WRITE_AREA = 0x20,
  B_USER_CLONEABLE_AREA = 0x100,
};

// Flags of release_sem_etc and acquire_sem_etc.
enum : uint32_t {
  B_CAN_INTERRUPT = 0x01,
  B_DO_NOT_RESCHEDULE = 0x02,
  B_CHECK_PERMISSION = 0x04,
  B_TIMEOUT = 0x08,
  B_RELATIVE_TIMEOUT = 0x08,
  B_ABSOLUTE_TIMEOUT = 0x10,
};

// Results of an interrupt handler.
enum : int32_t {
  B_UNHANDLED_INTERRUPT = 0,
  B_HANDLED_INTERRUPT = 1,
  B_INVOKE_SCHEDULER = 2,
};

typedef int32_t (*interrupt_handler)(void* data);

// One entry of get_memory_map.
struct physical_entry {
  phys_addr_t address;
  uint32_t size;
};
static_assert(sizeof(physical_entry) == 8, "physical_entry");

// Thread states and the record of get_thread_info.
struct thread_info {
  thread_id thread;
  team_id team;
  char name[B_OS_NAME_LENGTH];
  int32_t state;
  int32_t priority;
  sem_id sem;
  bigtime_t user_time;
  bigtime_t kernel_time;
  void* stack_base;
  void* stack_end;
};
static_assert(offsetof(thread_info, team) == 4, "thread_info.team");
static_assert(offsetof(thread_info, user_time) == 52, "thread_info.user_time");
static_assert(sizeof(thread_info) == 76, "thread_info");

// Open modes of the kernel's file calls, in the platform's values (the
// host's O_* constants are its own).
enum : int {
  PLATFORM_O_RDONLY = 0x0000,
  PLATFORM_O_WRONLY = 0x0001,
  PLATFORM_O_RDWR = 0x0002,
  PLATFORM_O_CREAT = 0x0200,
  PLATFORM_O_TRUNC = 0x0400,
};
