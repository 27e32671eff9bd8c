#include "sim/kernel/user_memory.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "sim/kernel/areas.h"
#include "sim/kernel/heap.h"
#include "sim/kernel/objects.h"
#include "sim/util/text.h"

namespace sim {
namespace {

std::string range_text(const void* address, size_t size)
{
  return hex0x(reinterpret_cast<uintptr_t>(address)) + " (" + std::to_string(size) + " bytes)";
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

}  // namespace

Status UserMemory::check_range(const void* address, size_t size) const
{
  auto start = reinterpret_cast<uintptr_t>(address);
  if (start < kLowestUserAddress)
    return fail("user address " + range_text(address, size) + " is null or low");
  if (size > UINTPTR_MAX - start)
    return fail("user range " + range_text(address, size) + " wraps around the address space");
  uintptr_t end = start + size;
  for (const AreaInfo& area : areas_.all()) {
    if (area.team != kKernelTeam)
      continue;
    auto area_start = reinterpret_cast<uintptr_t>(area.address);
    if (start < area_start + area.size && area_start < end)
      return fail("user range " + range_text(address, size) + " lies in the kernel area \"" + area.name +
                  "\"");
  }
  if (heap_.overlaps(address, size))
    return fail("user range " + range_text(address, size) + " lies in the kernel heap");
  return {};
}

Status UserMemory::copy_in(void* to, const void* from, size_t size) const
{
  TRY(check_range(from, size));
  if (size == 0)
    return {};
  if (to == nullptr)
    return fail("copy from user memory into a null buffer");
  std::vector<uint8_t> staged(size);
  if (!host_read(staged.data(), from, size))
    return fail("user range " + range_text(from, size) + " is not mapped readable");
  std::memcpy(to, staged.data(), size);
  return {};
}

Status UserMemory::copy_out(void* to, const void* from, size_t size) const
{
  TRY(check_range(to, size));
  if (size == 0)
    return {};
  if (from == nullptr)
    return fail("copy to user memory from a null buffer");
  // Every page of the range must be mapped before the first byte is written,
  // so that a range running into a hole is refused whole.
  std::vector<uint8_t> probe(size);
  if (!host_read(probe.data(), to, size) || !host_write(to, from, size))
    return fail("user range " + range_text(to, size) + " is not mapped writable");
  return {};
}

Status UserMemory::copy_string_out(char* to, const char* from, size_t size) const
{
  if (size == 0)
    return fail("string copy to user memory without room for its NUL");
  if (from == nullptr)
    return fail("string copy to user memory from a null text");
  size_t length = strnlen(from, size - 1);
  std::vector<char> text(from, from + length);
  text.push_back('\0');
  return copy_out(to, text.data(), text.size());
}

}  // namespace sim
