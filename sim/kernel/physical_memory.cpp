#include "sim/kernel/physical_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace sim {
namespace {

Result<int> make_memory_file(const std::string& name, uint64_t size)
{
  int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0)
    return fail("cannot back simulated memory " + name);
  if (ftruncate64(fd, (off64_t)size) != 0) {
    close(fd);
    return fail("cannot back simulated memory " + name);
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<PhysicalMemory>> PhysicalMemory::create(uint64_t ram_base, uint64_t ram_size)
{
  int fd = TRY(make_memory_file("zelk ram", ram_size));
  return std::unique_ptr<PhysicalMemory>(new PhysicalMemory({"ram", ram_base, ram_size, fd, true}));
}

PhysicalMemory::PhysicalMemory(PhysicalRegion ram) : ram_(std::move(ram)) { ram_free_[0] = ram_.size; }

PhysicalMemory::~PhysicalMemory()
{
  close(ram_.fd);
  for (auto& r : devices_)
    close(r.fd);
}

Status PhysicalMemory::add_device_region(const std::string& name, uint64_t base, uint64_t size)
{
  std::lock_guard lock(mutex_);
  auto overlaps = [&](const PhysicalRegion& r) { return base < r.base + r.size && r.base < base + size; };
  if (size == 0)
    return fail(name + " is empty");
  if (overlaps(ram_))
    return fail(name + " overlaps RAM");
  for (auto& r : devices_)
    if (overlaps(r))
      return fail(name + " overlaps " + r.name);
  int fd = TRY(make_memory_file(name, size));
  devices_.push_back({name, base, size, fd, false});
  return {};
}

std::optional<uint64_t> PhysicalMemory::allocate(uint64_t size, uint64_t alignment)
{
  std::lock_guard lock(mutex_);
  size = (size + kPageSize - 1) & ~uint64_t(kPageSize - 1);
  for (auto it = ram_free_.begin(); it != ram_free_.end(); ++it) {
    uint64_t start = it->first, run = it->second;
    uint64_t physical = ram_.base + start;
    uint64_t aligned = (physical + alignment - 1) / alignment * alignment;
    uint64_t skip = aligned - physical;
    if (skip + size > run)
      continue;
    ram_free_.erase(it);
    if (skip)
      ram_free_[start] = skip;
    if (skip + size < run)
      ram_free_[start + skip + size] = run - skip - size;
    return aligned;
  }
  return std::nullopt;
}

void PhysicalMemory::release(uint64_t address, uint64_t size)
{
  std::lock_guard lock(mutex_);
  size = (size + kPageSize - 1) & ~uint64_t(kPageSize - 1);
  uint64_t offset = address - ram_.base;
  // Freed pages read as zero when they are handed out again.
  fallocate64(ram_.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off64_t)offset, (off64_t)size);
  auto [it, inserted] = ram_free_.emplace(offset, size);
  if (!inserted)
    return;
  auto next = std::next(it);
  if (next != ram_free_.end() && it->first + it->second == next->first) {
    it->second += next->second;
    ram_free_.erase(next);
  }
  if (it != ram_free_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second == it->first) {
      prev->second += it->second;
      ram_free_.erase(it);
    }
  }
}

const PhysicalRegion* PhysicalMemory::region_of(uint64_t address, uint64_t size) const
{
  std::lock_guard lock(mutex_);
  auto holds = [&](const PhysicalRegion& r) {
    return address >= r.base && address + size <= r.base + r.size;
  };
  if (holds(ram_))
    return &ram_;
  for (auto& r : devices_)
    if (holds(r))
      return &r;
  return nullptr;
}

bool PhysicalMemory::store(uint64_t address, const void* bytes, uint64_t size)
{
  const PhysicalRegion* region = region_of(address, size);
  if (region == nullptr)
    return false;
  const char* from = static_cast<const char*>(bytes);
  off64_t at = (off64_t)(address - region->base);
  while (size > 0) {
    ssize_t n = pwrite64(region->fd, from, size, at);
    if (n <= 0)
      return false;
    from += n;
    at += n;
    size -= (uint64_t)n;
  }
  return true;
}

void* PhysicalMemory::map(uint64_t address, uint64_t size, bool writable) const
{
  const PhysicalRegion* region = region_of(address, size);
  if (region == nullptr || size == 0)
    return nullptr;
  int protection = PROT_READ | (writable ? PROT_WRITE : 0);
  void* mapping =
      mmap64(nullptr, size, protection, MAP_SHARED, region->fd, (off64_t)(address - region->base));
  return mapping == MAP_FAILED ? nullptr : mapping;
}

void PhysicalMemory::unmap(void* mapping, uint64_t size) { munmap(mapping, size); }

}  // namespace sim
