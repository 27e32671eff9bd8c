/*
 * Implements the functions a user add-on calls and the name lookup that connects an add-on to
 * them. A UserCallsBinding placed on a thread says which kernel and team its calls go to, so one
 * must be alive on the thread before an add-on's traced calls or find_thread run there. A traced
 * call builds a UserCall first, does its work through the team or the kernel, and returns through
 * done(), which writes the trace record. File-style calls also turn a negative status into -1 and
 * a per-thread error value. The plain memory and string functions and system_time need no binding
 * and leave no record.
 */
#include "sim/user/user_exports.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "platform/user_calls.h"
#include "sim/kernel/call_format.h"
#include "sim/kernel/clock.h"
#include "sim/kernel/kernel.h"
#include "sim/user/user_team.h"
#include "sim/util/text.h"

namespace sim {
namespace {

thread_local const UserCallsBinding* bound = nullptr;
// Holds the negative status itself, not a positive errno number. A successful call leaves the old
// value in place.
thread_local int thread_errno = 0;

// The team the calling thread runs for; a user add-on's call on a thread
// that runs for none cannot reach any team.
const UserCallsBinding& caller()
{
  if (bound == nullptr) {
    std::fprintf(stderr, "zelk sim: a user call was made on a thread bound to no user team\n");
    std::abort();
  }
  return *bound;
}

// One user call, traced as the kernel traces its own: its name is the
// kernel's name for it, "user." and the call. Its arguments go to the trace
// when the trace was on as the call began.
template <class... A>
class UserCall {
 public:
  // Pointer arguments are kept as pointers, so the text they point to must stay alive until
  // done(). bound_ is declared first because traced_ is initialised through it.
  UserCall(const char* name, const A&... a)
      : bound_(caller()), name_(name), args_(a...), start_(system_time_ns()),
        traced_(bound_.kernel().trace().enabled())
  {}
  // Hands the result back unchanged, so a call can end in one return statement. Tracing switched
  // off during the call drops the record; switched on during it, the record is written without
  // arguments.
  template <class T>
  T done(T result)
  {
    Trace& trace = bound_.kernel().trace();
    if (!trace.enabled())
      return result;
    CallRecord record;
    record.name = name_;
    if (traced_)
      std::apply([&record](const A&... a) { format::Recorded<A...>::store(record, a...); }, args_);
    record.result = (int64_t)result;
    record.start = start_;
    record.end = system_time_ns();
    record.thread = bound_.kernel().threads().current().id;
    trace.record(std::move(record));
    return result;
  }
  Kernel& kernel() { return bound_.kernel(); }
  UserTeam& team() { return bound_.team(); }

 private:
  const UserCallsBinding& bound_;
  const char* name_;
  std::tuple<A...> args_;
  int64_t start_;
  bool traced_;
};

// Deduces the arguments by value, so an array would be held as a pointer to its first element.
template <class... A>
UserCall(const char*, A...) -> UserCall<A...>;

// The C library's convention: -1 and the status in errno.
int posix_result(int32_t status)
{
  if (status < 0) {
    thread_errno = status;
    return -1;
  }
  return status;
}

}  // namespace

namespace uapi {

int open(const char* path, int mode, ...)
{
  // Built before the null check, so that a refused call is traced too. The record shows -1, since
  // posix_result runs before done().
  UserCall call("user.open", path, mode);
  if (path == nullptr)
    return call.done(posix_result(B_BAD_ADDRESS));
  return call.done(posix_result(call.team().open(path, (uint32_t)mode)));
}

int close(int fd)
{
  UserCall call("user.close", fd);
  return call.done(posix_result(call.team().close(fd)));
}

int ioctl(int fd, unsigned long op, ...)
{
  va_list list;
  va_start(list, op);
  // Both variadic arguments are read on every call, so the caller must pass a pointer and then a
  // size_t.
  void* data = va_arg(list, void*);
  size_t length = va_arg(list, size_t);
  va_end(list);
  UserCall call("user.ioctl", fd, (uint32_t)op, (const void*)data, length);
  return call.done(posix_result(call.team().ioctl(fd, (uint32_t)op, data, length)));
}

int* _errnop() { return &thread_errno; }

area_id clone_area(const char* name, void** address, uint32_t address_spec, uint32_t protection,
                   area_id source)
{
  UserCall call("user.clone_area", name, format::Hex{address_spec}, format::Hex{protection}, source);
  if (name == nullptr || address == nullptr)
    return call.done(B_BAD_VALUE);
  return call.done(call.team().clone_area(name, address, address_spec, protection, source));
}

status_t delete_area(area_id id)
{
  UserCall call("user.delete_area", id);
  return call.done(call.team().delete_area(id));
}

status_t get_area_info(area_id id, area_info* info)
{
  UserCall call("user.get_area_info", id);
  if (info == nullptr)
    return call.done(B_BAD_VALUE);
  std::optional<AreaInfo> area = call.kernel().areas().info(id);
  if (!area)
    return call.done(B_BAD_VALUE);
  // Clears the fields not set below, so the add-on never reads leftovers of its own memory. On the
  // failures above, nothing is written to info.
  std::memset(info, 0, sizeof(*info));
  info->area = area->id;
  std::snprintf(info->name, sizeof(info->name), "%s", area->name.c_str());
  info->size = area->size;
  info->lock = area->lock;
  info->protection = area->protection;
  info->team = area->team;
  // Only an area of kind created reports its size as RAM; other kinds report 0.
  info->ram_size = area->kind == AreaKind::created ? area->size : 0;
  info->address = area->address;
  return call.done(B_OK);
}

status_t acquire_sem(sem_id id)
{
  UserCall call("user.acquire_sem", id);
  return call.done(call.team().acquire_sem(id));
}

status_t acquire_sem_etc(sem_id id, int32_t count, uint32_t flags, bigtime_t timeout)
{
  UserCall call("user.acquire_sem_etc", id, count, format::Hex{flags}, timeout);
  // The relative flag wins when both are set. A negative timeout becomes 0.
  if (flags & B_RELATIVE_TIMEOUT)
    return call.done(call.team().acquire_sem_etc(id, count, timeout < 0 ? 0 : timeout));
  if (flags & B_ABSOLUTE_TIMEOUT) {
    // A deadline becomes the time left: 1000 at time 400 waits 600, and at time 1500 the -500
    // becomes 0.
    bigtime_t left = timeout - system_time();
    return call.done(call.team().acquire_sem_etc(id, count, left < 0 ? 0 : left));
  }
  // No timeout: the wait lasts until the semaphore is released or deleted.
  return call.done(call.team().acquire_sem_etc(id, count, std::nullopt));
}

// The sim:: prefix matters: without it the function would call itself.
bigtime_t system_time() { return sim::system_time(); }

thread_id find_thread(const char* name)
{
  const UserCallsBinding& b = caller();
  if (name != nullptr)
    return B_NAME_NOT_FOUND;  // the client looks up only itself
  return b.kernel().threads().current().id;
}

void* memcpy(void* to, const void* from, size_t size) { return std::memcpy(to, from, size); }
void* memset(void* to, int value, size_t size) { return std::memset(to, value, size); }
int memcmp(const void* a, const void* b, size_t size) { return std::memcmp(a, b, size); }
int strcmp(const char* a, const char* b) { return std::strcmp(a, b); }
size_t strlen(const char* text) { return std::strlen(text); }

size_t strlcpy(char* to, const char* from, size_t size) { return bounded_copy(to, from, size); }

// What a client prints goes to the trace as one call with the text it
// printed, on the client's thread; the host shows it under the card.
int printf(const char* format, ...)
{
  if (format == nullptr) {
    UserCall call("user.printf", (const char*)nullptr);
    return call.done(posix_result(B_BAD_VALUE));
  }
  va_list list;
  va_start(list, format);
  va_list again;
  va_copy(again, list);
  // The first pass only measures, and it uses up list, so the second pass needs its own copy. For
  // "%d" with 42 the length is 2, and the second pass gets room for 3, the terminator falling on
  // the string's own closing null.
  int length = std::vsnprintf(nullptr, 0, format, list);
  va_end(list);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0)
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  // Built after formatting because the text is its argument; text outlives it. A negative length
  // from a formatting error is recorded with empty text and returned as it is.
  UserCall call("user.printf", text.c_str());
  return call.done(length);
}

}  // namespace uapi

// Remembers the binding it replaces, so bindings can nest on a thread. They must end in reverse
// order, on the thread that made them.
UserCallsBinding::UserCallsBinding(Kernel& kernel, UserTeam& team)
    : kernel_(kernel), team_(team), saved_(bound)
{
  bound = this;
}

UserCallsBinding::~UserCallsBinding() { bound = saved_; }

void* user_export(std::string_view name)
{
  // Filled once, at the first lookup, from the same list that names the calls, so a listed name
  // with no function in uapi does not compile. std::less<> lets find take a string_view without
  // building a string.
  static const std::map<std::string, void*, std::less<>> table = {
#define ZELK_USER_EXPORT_ENTRY(ret, name, params) {#name, reinterpret_cast<void*>(&uapi::name)},
      ZELK_USER_CALLS(ZELK_USER_EXPORT_ENTRY)
#undef ZELK_USER_EXPORT_ENTRY
  };
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

Result<std::unique_ptr<LoadedImage>> load_user_addon(const std::string& path)
{
  // Names are looked up in the user table alone; one that is not listed yields null.
  return load_image(path, [](std::string_view name) { return user_export(name); });
}

}  // namespace sim
