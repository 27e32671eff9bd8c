#include "sim/kernel/user_memory.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/areas.h"
#include "sim/kernel/heap.h"
#include "sim/kernel/objects.h"
#include "sim/kernel/yield_points.h"
#include "sim/util/text.h"

namespace sim {
namespace {

// The top of the calling thread's kernel stack while it runs driver code
// for a client; 0 outside the driver.
thread_local uintptr_t kernel_stack_top = 0;

std::string range_text(const void* address, size_t size)
{
  return hex0x(reinterpret_cast<uintptr_t>(address)) + " (" + std::to_string(size) + " bytes)";
}

bool overlaps(uintptr_t start, uintptr_t end, uintptr_t other_start, uintptr_t other_end)
{
  return start < other_end && other_start < end;
}

// The host kernel's copy between two ranges of this process: it answers
// EFAULT for a page that is not mapped with the access it needs, and never
// raises a signal.
bool host_read(void* to, const void* from, size_t size)
{
  iovec local{to, size};
  iovec remote{const_cast<void*>(from), size};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool host_write(void* to, const void* from, size_t size)
{
  iovec local{const_cast<void*>(from), size};
  iovec remote{to, size};
  return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Every page of the range must be mapped writable before the first byte is
// written, so that a range running into a hole is refused whole.
bool host_write_whole(void* to, const void* from, size_t size)
{
  std::vector<uint8_t> probe(size);
  return host_read(probe.data(), to, size) && host_write(to, from, size);
}

// The calling thread's stack, found at its first direct copy.
thread_local uintptr_t thread_stack_base = 0;
thread_local uintptr_t thread_stack_top = 0;

uintptr_t stack_top()
{
  if (thread_stack_top != 0)
    return thread_stack_top;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0)
    return 0;
  void* base = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
    thread_stack_base = reinterpret_cast<uintptr_t>(base);
    thread_stack_top = thread_stack_base + size;
  }
  pthread_attr_destroy(&attributes);
  return thread_stack_top;
}

// Whether [start, start + size) lies whole in the client's frames of the
// calling thread: on its own stack, above the mark the device manager left.
// A mark that is not on that stack (a sanitizer may keep frames elsewhere)
// makes no range the client's frames.
bool in_client_frames(const void* address, size_t size)
{
  auto start = reinterpret_cast<uintptr_t>(address);
  if (kernel_stack_top == 0 || start < kernel_stack_top)
    return false;
  uintptr_t top = stack_top();
  if (kernel_stack_top < thread_stack_base || kernel_stack_top >= top)
    return false;
  return start < top && size <= top - start;
}

// Whether [start, start + size) lies whole in the driver's kernel stack:
// the calling thread's frames below the mark the device manager left.
bool on_kernel_stack(const void* address, size_t size)
{
  auto start = reinterpret_cast<uintptr_t>(address);
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return kernel_stack_top != 0 && start >= here && start < kernel_stack_top &&
         size <= kernel_stack_top - start;
}

// A direct copy of a client's range, made while the range is held. It is a
// yield point: in stress runs the range's deletion by another thread comes
// up while the copy holds it.
void copy_held(void* to, const void* from, size_t size)
{
  YieldPoints::at_call();
  std::memcpy(to, from, size);
}

// A buffer of the copy's own, on the stack when the copy is small.
class Staging {
 public:
  explicit Staging(size_t size)
  {
    if (size > sizeof(small_)) {
      large_.resize(size);
      data_ = large_.data();
    }
  }
  uint8_t* data() { return data_; }

 private:
  uint8_t small_[256];
  uint8_t* data_ = small_;
  std::vector<uint8_t> large_;
};

}  // namespace

UserMemory::KernelEntry::KernelEntry() : saved_(kernel_stack_top)
{
  // The driver's frames lie below this guard on the stack, the client's
  // above it. An entry inside an entry keeps the outer mark.
  if (kernel_stack_top == 0)
    kernel_stack_top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

UserMemory::KernelEntry::~KernelEntry() { kernel_stack_top = saved_; }

void UserMemory::add_kernel_image(uintptr_t start, size_t size)
{
  std::lock_guard lock(images_mutex_);
  images_[start] = size;
}

void UserMemory::remove_kernel_image(uintptr_t start)
{
  std::lock_guard lock(images_mutex_);
  images_.erase(start);
}

bool UserMemory::is_kernel_memory(const void* address, size_t size) const
{
  auto start = reinterpret_cast<uintptr_t>(address);
  uintptr_t end = size > UINTPTR_MAX - start ? UINTPTR_MAX : start + size;
  if (size == 0)
    end = start + 1;
  if (kernel_stack_top != 0) {
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (overlaps(start, end, here, kernel_stack_top))
      return true;
  }
  {
    std::lock_guard lock(images_mutex_);
    for (const auto& [image, image_size] : images_) {
      if (overlaps(start, end, image, image + image_size))
        return true;
    }
  }
  if (areas_.meeting(start, end, [](const AreaInfo& area) { return area.team == kKernelTeam; }))
    return true;
  return heap_.overlaps(address, size == 0 ? 1 : size);
}

Status UserMemory::check_placement(const void* address, size_t size, team_id team) const
{
  auto start = reinterpret_cast<uintptr_t>(address);
  if (start < kLowestUserAddress)
    return fail("user address " + range_text(address, size) + " is null or low");
  if (size > UINTPTR_MAX - start)
    return fail("user range " + range_text(address, size) + " wraps around the address space");
  uintptr_t end = start + size;
  if (auto found = areas_.meeting(start, end, [team](const AreaInfo& area) { return area.team != team; })) {
    const AreaInfo& area = *found;
    if (area.team == kKernelTeam)
      return fail("user range " + range_text(address, size) + " lies in the kernel area \"" + area.name +
                  "\"");
    return fail("user range " + range_text(address, size) + " lies in the area \"" + area.name +
                "\" of team " + std::to_string(area.team));
  }
  return {};
}

Status UserMemory::check_range(const void* address, size_t size, team_id team) const
{
  TRY(check_placement(address, size, team));
  if (heap_.overlaps(address, size))
    return fail("user range " + range_text(address, size) + " lies in the kernel heap");
  if (is_kernel_memory(address, size))
    return fail("user range " + range_text(address, size) + " lies in the kernel's own memory");
  return {};
}

// The client's pages are touched directly only where nothing can take them
// away or change their access during the copy: the calling thread's own
// client frames, or an area of the team's held for the copy. Any other
// range goes through the host's cross-process copy, which refuses a page
// that is not mapped with the access needed.
bool UserMemory::read_client(void* to, const void* from, size_t size, team_id team) const
{
  if (in_client_frames(from, size)) {
    std::memcpy(to, from, size);
    return true;
  }
  if (areas_.with_plain_range(from, size, team, Areas::Access::read,
                              [&](size_t) { copy_held(to, from, size); }))
    return true;
  return host_read(to, from, size);
}

bool UserMemory::write_client(void* to, const void* from, size_t size, team_id team) const
{
  if (in_client_frames(to, size)) {
    std::memcpy(to, from, size);
    return true;
  }
  if (areas_.with_plain_range(to, size, team, Areas::Access::write,
                              [&](size_t) { copy_held(to, from, size); }))
    return true;
  return host_write_whole(to, from, size);
}

// The text at a client's address up to its NUL. Where it cannot be read
// directly it is read a page at a time, so that a text ending just before a
// hole is still read.
Result<std::string> UserMemory::read_client_text(const char* from, team_id team) const
{
  if (in_client_frames(from, 1)) {
    size_t room = stack_top() - reinterpret_cast<uintptr_t>(from);
    size_t length = strnlen(from, room);
    if (length < room)
      return std::string(from, length);
  }
  std::string text;
  bool whole = false;
  areas_.with_plain_range(from, 1, team, Areas::Access::read, [&](size_t room) {
    size_t length = strnlen(from, room);
    if (length < room) {
      text.assign(from, length);
      whole = true;
    }
  });
  if (whole)
    return text;

  constexpr uintptr_t kPage = 4096;
  text.clear();
  auto at = reinterpret_cast<uintptr_t>(from);
  for (;;) {
    size_t chunk = kPage - at % kPage;
    std::vector<char> bytes(chunk);
    if (!host_read(bytes.data(), reinterpret_cast<const void*>(at), chunk))
      return fail("user text at " + range_text(from, text.size() + chunk) + " is not mapped readable");
    size_t length = strnlen(bytes.data(), chunk);
    text.append(bytes.data(), length);
    if (length < chunk)
      return text;
    at += chunk;
  }
}

// The copy a driver makes most: between a record in its own stack frames
// and the client's record in the client's frames or in a plain area of the
// team's. Each side is told without a lookup of the kernel's memory: no
// heap block, loaded image or area lies in a thread's stack, and areas do
// not overlap, so a range in the client's frames or in an area of the team
// is neither kernel memory nor another team's. False, nothing written, for
// any other copy, which goes the general way.
bool UserMemory::copy_with_own_stack(void* to, const void* from, size_t size, team_id team) const
{
  bool from_stack = on_kernel_stack(from, size);
  if (from_stack == on_kernel_stack(to, size))
    return false;
  const void* user = from_stack ? to : from;
  if (reinterpret_cast<uintptr_t>(user) < kLowestUserAddress)
    return false;
  if (in_client_frames(user, size)) {
    std::memcpy(to, from, size);
    return true;
  }
  // The kernel's side is plain stack memory, so the copy may run under the
  // areas' lock.
  return areas_.with_plain_range(user, size, team, from_stack ? Areas::Access::write : Areas::Access::read,
                                 [&](size_t) { copy_held(to, from, size); });
}

Status UserMemory::copy(void* to, const void* from, size_t size, team_id team) const
{
  if (size != 0 && copy_with_own_stack(to, from, size, team))
    return {};
  bool to_kernel = is_kernel_memory(to, size);
  bool from_kernel = is_kernel_memory(from, size);
  if (to_kernel && from_kernel)
    return fail("copy of " + range_text(from, size) + " to " + hex0x(reinterpret_cast<uintptr_t>(to)) +
                " has no user side");
  // A side that is no kernel memory need only lie where the team's may.
  if (!from_kernel)
    TRY(check_placement(from, size, team));
  if (!to_kernel)
    TRY(check_placement(to, size, team));
  if (size == 0)
    return {};

  // The client's side is read whole before anything is written. The kernel's
  // side is touched outside the client's copies: it may be a trapped mapping.
  Staging staged(size);
  if (from_kernel)
    std::memcpy(staged.data(), from, size);
  else if (!read_client(staged.data(), from, size, team))
    return fail("user range " + range_text(from, size) + " is not mapped readable");
  if (to_kernel) {
    std::memcpy(to, staged.data(), size);
    return {};
  }
  if (!write_client(to, staged.data(), size, team))
    return fail("user range " + range_text(to, size) + " is not mapped writable");
  return {};
}

Result<size_t> UserMemory::string_copy(char* to, const char* from, size_t size, team_id team) const
{
  bool from_kernel = is_kernel_memory(from, 1);
  bool to_kernel = is_kernel_memory(to, size);
  if (to_kernel && from_kernel)
    return fail("string copy from " + hex0x(reinterpret_cast<uintptr_t>(from)) + " has no user side");

  std::string text;
  if (from_kernel) {
    text = from;
  } else {
    TRY(check_range(from, 1, team));
    auto read = read_client_text(from, team);
    if (!read)
      return unexpected(read.error());
    text = std::move(*read);
    TRY(check_range(from, text.size() + 1, team));
  }
  if (size == 0)
    return text.size();

  size_t kept = std::min(text.size(), size - 1);
  std::vector<uint8_t> bytes(text.begin(), text.begin() + kept);
  bytes.push_back(0);
  if (to_kernel) {
    std::memcpy(to, bytes.data(), bytes.size());
    return text.size();
  }
  TRY(check_range(to, bytes.size(), team));
  if (!write_client(to, bytes.data(), bytes.size(), team))
    return fail("user range " + range_text(to, bytes.size()) + " is not mapped writable");
  return text.size();
}

}  // namespace sim
