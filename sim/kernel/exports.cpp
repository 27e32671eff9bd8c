// The kernel's export table: the calls an add-on may import, by name. Every
// service call is traced with its arguments and result, may be made to fail
// by fault injection, and checks what a real kernel would refuse or panic on.
// The C functions the kernel offers are passed through untraced; where the
// C library leaves a result undefined (memcpy over itself), a fault.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/kernel_calls.h"
#include "sim/kernel/call.h"
#include "sim/util/text.h"

namespace sim {
namespace {

// The team goes along with the calls that create or take something, so the kernel knows whose it
// is. Calls that release by id or address, such as free and delete_area, pass none.
int32_t caller_team() { return running_kernel().threads().current().team; }

// A semaphore that died with its team answers B_BAD_SEM_ID as any gone id
// does, and is no fault: a driver that handed it to a team cannot know when
// the team ended. Any other unknown id is one.
template <class C>
void unknown_semaphore(C& call, sem_id id)
{
  // Meant for use after a lookup has already failed: it decides only whether that failure is a
  // fault, and the caller still answers with the error status.
  if (!call.kernel().semaphores().died_with_team(id))
    call.fault("unknown semaphore");
}

}  // namespace

namespace kapi {

// ---- Modules ---------------------------------------------------------------

status_t get_module(const char* path, module_info** info)
{
  Call call("get_module", path);
  call.must_not_be_in_interrupt();
  // Injection comes before the module table is touched, so a call made to fail has taken nothing
  // and needs no put_module. The other calls that can be made to fail keep this order.
  if (auto s = call.injected())
    return call.done(*s);
  if (path == nullptr)
    return call.done(B_BAD_VALUE);
  return call.done(call.kernel().modules().get(path, info, caller_team()));
}

status_t put_module(const char* path)
{
  Call call("put_module", path);
  call.must_not_be_in_interrupt();
  // A null path is turned into an error here and so ends in the same fault as a put without a get.
  // There is no injection: like the other calls that give something back, from free to close, this
  // one fails only for a real reason.
  status_t status = path ? call.kernel().modules().put(path, caller_team()) : B_BAD_VALUE;
  if (status != B_OK)
    call.fault("put_module without get_module");
  return call.done(status);
}

// ---- Driver settings -------------------------------------------------------

void* load_driver_settings(const char* name)
{
  Call call("load_driver_settings", name);
  call.must_not_be_in_interrupt();
  // The caller gets a handle, not a status, so the injected status is dropped and null stands for
  // the failure. The type is spelled out because nullptr alone would not give done a void pointer.
  if (call.injected())
    return call.done<void*>(nullptr);
  return call.done(call.kernel().settings().load(name, caller_team()));
}

status_t unload_driver_settings(void* handle)
{
  Call call("unload_driver_settings", (const void*)handle);
  // A handle the settings do not know, for instance one already unloaded, is a fault as well as an
  // error.
  if (!call.kernel().settings().unload(handle)) {
    call.fault("unknown settings handle");
    return call.done(B_BAD_VALUE);
  }
  return call.done(B_OK);
}

const char* get_driver_parameter(void* handle, const char* key, const char* unknown_value,
                                 const char* no_arg_value)
{
  Call call("get_driver_parameter", (const void*)handle, key, unknown_value, no_arg_value);
  const DriverSettings* settings = call.kernel().settings().find(handle);
  if (settings == nullptr) {
    // A null handle is what a failed load_driver_settings returns, so asking with it is allowed
    // and quietly gives unknown_value. Any other handle that is not found gives the same answer
    // but is a fault.
    if (handle != nullptr)
      call.fault("unknown settings handle");
    return call.done(unknown_value);
  }
  // A null key is looked up as an empty name, so the settings never receive a null pointer.
  return call.done(settings->parameter(key ? key : "", unknown_value, no_arg_value));
}

bool get_driver_boolean_parameter(void* handle, const char* key, bool unknown_value, bool no_arg_value)
{
  Call call("get_driver_boolean_parameter", (const void*)handle, key, unknown_value, no_arg_value);
  const DriverSettings* settings = call.kernel().settings().find(handle);
  // Follows get_driver_parameter: a null handle gives the default quietly, an unknown one gives it
  // with a fault.
  if (settings == nullptr) {
    if (handle != nullptr)
      call.fault("unknown settings handle");
    return call.done(unknown_value);
  }
  return call.done(settings->boolean_parameter(key ? key : "", unknown_value, no_arg_value));
}

// ---- Heap --------------------------------------------------------------------

void* calloc(size_t count, size_t size)
{
  Call call("calloc", count, size);
  call.must_not_be_in_interrupt();
  if (call.injected())
    return call.done<void*>(nullptr);
  // The product would wrap without this test. With a 64-bit size_t, a count of 2^33 and a size of
  // 2^31 multiply to 2^64, which wraps to 0; SIZE_MAX / 2^31 is 2^33 - 1, the count exceeds it,
  // and the answer is null. A size of 0 skips the test, as it would divide by zero.
  if (size != 0 && count > SIZE_MAX / size)
    return call.done<void*>(nullptr);
  return call.done(call.kernel().heap().allocate(count * size, true, caller_team()));
}

void* malloc(size_t size)
{
  Call call("malloc", size);
  call.must_not_be_in_interrupt();
  if (call.injected())
    return call.done<void*>(nullptr);
  return call.done(call.kernel().heap().allocate(size, false, caller_team()));
}

void free(void* block)
{
  Call call("free", (const void*)block);
  call.must_not_be_in_interrupt();
  // Freeing null does nothing, as in C, though the call is still traced and still checked for
  // interrupt context.
  if (block != nullptr && !call.kernel().heap().release(block))
    call.fault("free of a block the heap did not allocate");
  call.done_void();
}

// ---- Areas -------------------------------------------------------------------

area_id create_area(const char* name, void** address, uint32_t address_spec, size_t size, uint32_t lock,
                    uint32_t protection)
{
  Call call("create_area", name, format::Hex{address_spec}, format::Hex{size}, lock, format::Hex{protection});
  call.must_not_be_in_interrupt();
  if (auto s = call.injected())
    return call.done(*s);
  return call.done(
      call.kernel().areas().create(name, address, address_spec, size, lock, protection, caller_team()));
}

status_t delete_area(area_id id)
{
  Call call("delete_area", id);
  call.must_not_be_in_interrupt();
  status_t status = call.kernel().areas().remove(id);
  // Any failure to remove is a fault, so deleting the same area twice is reported the second time.
  if (status != B_OK)
    call.fault("unknown area");
  return call.done(status);
}

status_t get_memory_map(const void* address, size_t size, physical_entry* table, int32_t count)
{
  Call call("get_memory_map", address, format::Hex{size}, count);
  if (auto s = call.injected())
    return call.done(*s);
  status_t status = call.kernel().areas().memory_map(address, size, table, count);
  // Only an address outside every area is a fault of the caller; other error statuses are passed
  // back without one.
  if (status == B_BAD_ADDRESS)
    call.fault("get_memory_map of an address no area maps");
  return call.done(status);
}

area_id map_physical_memory(const char* name, void* physical_address, size_t size, uint32_t address_spec,
                            uint32_t protection, void** mapped_address)
{
  Call call("map_physical_memory", name, (const void*)physical_address, format::Hex{size},
            format::Hex{address_spec}, format::Hex{protection});
  call.must_not_be_in_interrupt();
  if (auto s = call.injected())
    return call.done(*s);
  // The physical address arrives in a pointer type but is only a number here: it is converted and
  // not dereferenced.
  return call.done(call.kernel().areas().map_physical(name, reinterpret_cast<uintptr_t>(physical_address),
                                                      size, address_spec, protection, mapped_address,
                                                      caller_team()));
}

// ---- Semaphores --------------------------------------------------------------

sem_id create_sem(int32_t count, const char* name)
{
  Call call("create_sem", count, name);
  call.must_not_be_in_interrupt();
  if (auto s = call.injected())
    return call.done(*s);
  return call.done(call.kernel().semaphores().create(count, name, caller_team()));
}

status_t delete_sem(sem_id id)
{
  Call call("delete_sem", id);
  call.must_not_be_in_interrupt();
  status_t status = call.kernel().semaphores().remove(id);
  if (status != B_OK) {
    // Asked only once remove has failed. A semaphore that went with its team leaves a note saying
    // so, any other unknown id a fault, and the driver gets the error status in both cases.
    if (auto died = call.kernel().semaphores().died_with_team(id))
      call.kernel().fault_log().note("semaphore died with its team", "delete_sem(" + std::to_string(id) +
                                                                         "): " + *died +
                                                                         ", deleted when the team ended");
    else
      call.fault("unknown semaphore");
  }
  return call.done(status);
}

status_t acquire_sem_etc(sem_id id, int32_t count, uint32_t flags, bigtime_t timeout)
{
  Call call("acquire_sem_etc", id, count, format::Hex{flags}, timeout);
  bool timed = (flags & (B_RELATIVE_TIMEOUT | B_ABSOLUTE_TIMEOUT)) != 0;
  // Interrupt code may try a semaphore but not wait for it. A timeout flag with timeout 0 passes
  // without the check; the same flag with 1000 does not, nor does timeout 0 without a flag,
  // because the value is then ignored and the wait has no limit.
  if (!(timed && timeout <= 0))
    call.must_not_be_in_interrupt();
  if (auto s = call.injected())
    return call.done(*s);
  // Tested before the wait, so the fault covers an id that is already unknown when the call is
  // made. Whatever acquire answers later, such as for a semaphore deleted during the wait, is
  // returned without a fault.
  if (!call.kernel().semaphores().exists(id)) {
    unknown_semaphore(call, id);
    return call.done(B_BAD_SEM_ID);
  }
  // Left empty, it means a wait without a time limit, which is what acquire_sem passes too.
  std::optional<bigtime_t> wait;
  if (timed)
    wait = timeout;
  return call.done(call.kernel().semaphores().acquire(id, count, wait));
}

status_t acquire_sem(sem_id id)
{
  Call call("acquire_sem", id);
  // There is no timeout to make this a mere try, so it is refused in interrupt context without
  // exception.
  call.must_not_be_in_interrupt();
  if (auto s = call.injected())
    return call.done(*s);
  if (!call.kernel().semaphores().exists(id)) {
    unknown_semaphore(call, id);
    return call.done(B_BAD_SEM_ID);
  }
  return call.done(call.kernel().semaphores().acquire(id, 1, std::nullopt));
}

status_t release_sem_etc(sem_id id, int32_t count, uint32_t flags)
{
  Call call("release_sem_etc", id, count, format::Hex{flags});
  // In interrupt context only a release that does not reschedule is allowed.
  if (Threads::in_interrupt() && !(flags & B_DO_NOT_RESCHEDULE))
    call.fault("rescheduling call in interrupt context");
  if (auto s = call.injected())
    return call.done(*s);
  // The flags have done their work in the interrupt check and in the trace; the release itself
  // takes only the count.
  status_t status = call.kernel().semaphores().release(id, count);
  if (status == B_BAD_SEM_ID)
    unknown_semaphore(call, id);
  return call.done(status);
}

status_t release_sem(sem_id id)
{
  Call call("release_sem", id);
  // With no flags to pass B_DO_NOT_RESCHEDULE, this form has no variant allowed in interrupt
  // context; a handler has to use release_sem_etc.
  if (Threads::in_interrupt())
    call.fault("rescheduling call in interrupt context");
  status_t status = call.kernel().semaphores().release(id, 1);
  if (status == B_BAD_SEM_ID)
    unknown_semaphore(call, id);
  return call.done(status);
}

status_t get_sem_count(sem_id id, int32_t* count)
{
  Call call("get_sem_count", id);
  // No interrupt check comes first, since reading the count does not wait.
  if (auto s = call.injected())
    return call.done(*s);
  status_t status = call.kernel().semaphores().get_count(id, count);
  if (status == B_BAD_SEM_ID)
    unknown_semaphore(call, id);
  return call.done(status);
}

status_t set_sem_owner(sem_id id, team_id team)
{
  Call call("set_sem_owner", id, team);
  call.must_not_be_in_interrupt();
  // The team is checked before the semaphore, so when both are wrong the answer is B_BAD_TEAM_ID.
  // An unknown team is an error but no fault; an unknown semaphore is one unless it died with its
  // team.
  if (!call.kernel().threads().team_exists(team))
    return call.done(B_BAD_TEAM_ID);
  status_t status = call.kernel().semaphores().set_owner(id, team);
  if (status == B_BAD_SEM_ID)
    unknown_semaphore(call, id);
  return call.done(status);
}

// ---- Threads -----------------------------------------------------------------

thread_id find_thread(const char* name)
{
  Call call("find_thread", name);
  // A null name asks for the calling thread, the one lookup that succeeds here.
  if (name != nullptr)
    return call.done(B_NAME_NOT_FOUND);  // threads are only looked up as the caller
  return call.done(call.kernel().threads().current().id);
}

status_t get_thread_info(thread_id id, thread_info* info)
{
  Call call("get_thread_info", id);
  if (auto s = call.injected())
    return call.done(*s);
  // A null info is caught before it is dereferenced and gives the same status as an unknown
  // thread.
  if (info == nullptr || !call.kernel().threads().info(id, *info))
    return call.done(B_BAD_THREAD_ID);
  return call.done(B_OK);
}

// ---- Interrupts --------------------------------------------------------------

status_t install_io_interrupt_handler(int32_t irq, interrupt_handler handler, void* data, uint32_t flags)
{
  Call call("install_io_interrupt_handler", irq, (const void*)handler, (const void*)data, flags);
  call.must_not_be_in_interrupt();
  if (auto s = call.injected())
    return call.done(*s);
  // The caller's team is recorded with the handler, while the removal below goes by irq, handler
  // and data.
  return call.done(call.kernel().interrupts().install(irq, handler, data, flags, caller_team()));
}

status_t remove_io_interrupt_handler(int32_t irq, interrupt_handler handler, void* data)
{
  Call call("remove_io_interrupt_handler", irq, (const void*)handler, (const void*)data);
  call.must_not_be_in_interrupt();
  // All three values are passed on, so a driver has to remove with the same irq, handler and data
  // it installed with; a mismatch that is not found is a fault.
  status_t status = call.kernel().interrupts().remove(irq, handler, data);
  if (status != B_OK)
    call.fault("remove of an interrupt handler not installed");
  return call.done(status);
}

// ---- Atomics -----------------------------------------------------------------

int32_t atomic_add(volatile int32_t* value, int32_t add)
{
  Call call("atomic_add", (const void*)value, add);
  // Returns the value from before the addition: adding -1 to 5 returns 5 and leaves 4. A driver
  // counting users down has therefore dropped the last one when the result is 1.
  return call.done(__atomic_fetch_add(value, add, __ATOMIC_SEQ_CST));
}

int32_t atomic_or(volatile int32_t* value, int32_t bits)
{
  Call call("atomic_or", (const void*)value, format::Hex{(uint32_t)bits});
  // The old value is returned: or-ing 0x4 into 0x1 returns 0x1 and leaves 0x5, so the caller can
  // tell whether the bit was set before.
  return call.done(__atomic_fetch_or(value, bits, __ATOMIC_SEQ_CST));
}

int32_t atomic_and(volatile int32_t* value, int32_t bits)
{
  Call call("atomic_and", (const void*)value, format::Hex{(uint32_t)bits});
  // The old value again: and-ing 0x5 with 0x4 returns 0x5 and leaves 0x4.
  return call.done(__atomic_fetch_and(value, bits, __ATOMIC_SEQ_CST));
}

// ---- User memory -------------------------------------------------------------

// A client's address that fails the check is the client's error, answered
// with B_BAD_ADDRESS; it is no fault of the driver that asks.
status_t user_memcpy(void* to, const void* from, size_t size)
{
  Call call("user_memcpy", (const void*)to, from, format::Hex{size});
  if (auto s = call.injected())
    return call.done(*s);
  // The copy is judged for the team of the calling thread, so the same address may pass for one
  // team and fail for another.
  team_id team = call.kernel().threads().current().team;
  return call.done(call.kernel().user_memory().copy(to, from, size, team) ? B_OK : B_BAD_ADDRESS);
}

platform_ssize_t user_strlcpy(char* to, const char* from, size_t size)
{
  Call call("user_strlcpy", (const void*)to, (const void*)from, format::Hex{size});
  if (auto s = call.injected())
    return call.done(*s);
  team_id team = call.kernel().threads().current().team;
  auto length = call.kernel().user_memory().string_copy(to, from, size, team);
  // One signed result carries both outcomes: the length on success, the error code when the string
  // could not be copied.
  return call.done(length ? static_cast<platform_ssize_t>(*length) : B_BAD_ADDRESS);
}

// ---- Files -------------------------------------------------------------------

int open(const char* path, int mode, ...)
{
  uint32_t permissions = 0;
  // The third argument is read only when the file may be created. Without that flag the caller
  // need not pass it, and reading an argument that was not passed is undefined, so the permissions
  // stay 0.
  if (mode & PLATFORM_O_CREAT) {
    va_list list;
    va_start(list, mode);
    permissions = va_arg(list, uint32_t);
    va_end(list);
  }
  // Comes after the argument is read so that the trace can show the permissions.
  Call call("open", path, format::Hex{(uint32_t)mode}, format::Hex{permissions});
  call.must_not_be_in_interrupt();
  if (auto s = call.injected())
    return call.done(*s);
  return call.done(call.kernel().files().open(path, mode, permissions, caller_team()));
}

platform_ssize_t write(int fd, const void* buffer, size_t size)
{
  Call call("write", fd, buffer, size);
  call.must_not_be_in_interrupt();
  if (auto s = call.injected())
    return call.done(*s);
  ssize_t written = call.kernel().files().write(fd, buffer, size);
  // Only a descriptor that is not open is a fault; other write errors go back to the driver as
  // they are.
  if (written == B_FILE_ERROR)
    call.fault("write to a descriptor not open");
  return call.done((platform_ssize_t)written);
}

int close(int fd)
{
  Call call("close", fd);
  call.must_not_be_in_interrupt();
  status_t status = call.kernel().files().close(fd);
  // Closing the same descriptor twice lands here the second time.
  if (status != B_OK)
    call.fault("close of a descriptor not open");
  return call.done(status);
}

// ---- The C functions the kernel offers ---------------------------------------

// The kernel's memcpy copies forwards in whatever steps suit it: ranges that
// overlap come out corrupted on a machine. The copy is made as memmove makes
// it, so that the report, not a corruption, is what follows.
void* memcpy(void* to, const void* from, size_t size)
{
  auto first = reinterpret_cast<uintptr_t>(to);
  auto source = reinterpret_cast<uintptr_t>(from);
  // Each range must start before the other ends. Copying 0x10 bytes from 0x108 to 0x100 overlaps,
  // as 0x100 < 0x118 and 0x108 < 0x110; with 8 bytes the ranges only touch, since 0x108 < 0x108 is
  // false. Equal addresses count as an overlap.
  if (size != 0 && first < source + size && source < first + size)
    running_kernel().fault_log().report(
        "overlapping memcpy", "memcpy(" + format::args((const void*)to, from, format::Hex{size}) + ")");
  return std::memmove(to, from, size);
}
// The std:: in these wrappers is needed: inside kapi the bare name would find the wrapper itself
// and recurse without end.
void* memset(void* to, int value, size_t size) { return std::memset(to, value, size); }
int strcmp(const char* a, const char* b) { return std::strcmp(a, b); }
size_t strlen(const char* text) { return std::strlen(text); }
// As in C, no terminator is written when the text fills the buffer: copying "abcd" with size 4
// stores just the four letters.
char* strncpy(char* to, const char* from, size_t size) { return std::strncpy(to, from, size); }
unsigned long strtoul(const char* text, char** end, int base) { return std::strtoul(text, end, base); }

// strlcpy is not in the C++ standard library, so the simulator's own bounded copy does the work.
size_t strlcpy(char* to, const char* from, size_t size) { return bounded_copy(to, from, size); }

int snprintf(char* to, size_t size, const char* format, ...)
{
  va_list list;
  va_start(list, format);
  // n is the length the whole text needs, not what was stored: printing 12345 into 4 bytes stores
  // "123" with its terminator and returns 5. A result of size or more means the text was cut.
  int n = std::vsnprintf(to, size, format, list);
  va_end(list);
  return n;
}

}  // namespace kapi

namespace {

// The table is built once, at the first call, and is only read afterwards, so the addresses handed
// out stay the same for the whole run.
const std::map<std::string, void*>& export_table()
{
  // Each entry is cast through the signature of the one list, so a service
  // whose signature drifts from what the add-on declares fails to compile.
  static const std::map<std::string, void*> table = {
#define ZELK_EXPORT_ENTRY(ret, name, params)                                                                 \
  {#name, reinterpret_cast<void*>(static_cast<ret(*) params>(&kapi::name))},
      ZELK_KERNEL_CALLS(ZELK_EXPORT_ENTRY)
#undef ZELK_EXPORT_ENTRY
  };
  return table;
}

}  // namespace

void* Kernel::kernel_export(const std::string& name)
{
  auto it = export_table().find(name);
  // Null tells the caller that the kernel has no such export. DeviceManager::load passes this
  // lookup to the loader to resolve the add-on's imports.
  return it == export_table().end() ? nullptr : it->second;
}

std::vector<std::string> Kernel::kernel_export_names()
{
  // The map keeps its keys ordered, so the names come out sorted and not in the order of the call
  // list.
  std::vector<std::string> names;
  for (const auto& [name, address] : export_table())
    names.push_back(name);
  return names;
}

}  // namespace sim
