#include "sim/kernel/user_memory.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/areas.h"
#include "sim/kernel/heap.h"
#include "sim/kernel/objects.h"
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

// A whole range of the client's, read before anything is written.
Status read_user(std::vector<uint8_t>& out, const void* from, size_t size)
{
  out.resize(size);
  if (size != 0 && !host_read(out.data(), from, size))
    return fail("user range " + range_text(from, size) + " is not mapped readable");
  return {};
}

// Every page of the range must be mapped writable before the first byte is
// written, so that a range running into a hole is refused whole.
Status write_user(void* to, const uint8_t* from, size_t size)
{
  if (size == 0)
    return {};
  std::vector<uint8_t> probe(size);
  if (!host_read(probe.data(), to, size) || !host_write(to, from, size))
    return fail("user range " + range_text(to, size) + " is not mapped writable");
  return {};
}

// The text at a client's address up to its NUL, read a page at a time so
// that a text ending just before a hole is still read.
Result<std::string> read_user_text(const char* from)
{
  constexpr uintptr_t kPage = 4096;
  std::string text;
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

}  // namespace

UserMemory::KernelEntry::KernelEntry() : saved_(kernel_stack_top)
{
  // The driver's frames lie below this guard on the stack, the client's
  // above it. An entry inside an entry keeps the outer mark.
  if (kernel_stack_top == 0)
    kernel_stack_top = reinterpret_cast<uintptr_t>(this);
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
    uintptr_t here = reinterpret_cast<uintptr_t>(&start);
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

Status UserMemory::check_range(const void* address, size_t size, team_id team) const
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
  if (heap_.overlaps(address, size))
    return fail("user range " + range_text(address, size) + " lies in the kernel heap");
  if (is_kernel_memory(address, size))
    return fail("user range " + range_text(address, size) + " lies in the kernel's own memory");
  return {};
}

Status UserMemory::copy(void* to, const void* from, size_t size, team_id team) const
{
  bool to_kernel = is_kernel_memory(to, size);
  bool from_kernel = is_kernel_memory(from, size);
  if (to_kernel && from_kernel)
    return fail("copy of " + range_text(from, size) + " to " + hex0x(reinterpret_cast<uintptr_t>(to)) +
                " has no user side");
  if (!from_kernel)
    TRY(check_range(from, size, team));
  if (!to_kernel)
    TRY(check_range(to, size, team));
  if (size == 0)
    return {};

  std::vector<uint8_t> staged;
  if (from_kernel)
    staged.assign(static_cast<const uint8_t*>(from), static_cast<const uint8_t*>(from) + size);
  else
    TRY(read_user(staged, from, size));
  if (to_kernel) {
    std::memcpy(to, staged.data(), size);
    return {};
  }
  return write_user(to, staged.data(), size);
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
    auto read = read_user_text(from);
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
  TRY(write_user(to, bytes.data(), bytes.size()));
  return text.size();
}

}  // namespace sim
