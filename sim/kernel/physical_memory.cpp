/*
 * Backs RAM and each device region with a memory file and hands out shared mappings of them. RAM
 * is allocated first-fit from a map of free runs, and release or release_mapped puts a range back
 * once its pages read as zero. Mappings given back wait without access rights in spares_, where
 * map looks before it makes a new one. The free runs, spares and kept-page flags are shared state
 * under mutex_, which is not recursive, so methods that take it are called only while it is free.
 */
#include "sim/kernel/physical_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

// Setting the length allocates no pages: the file starts as one hole that reads as zero. The
// descriptor is closed here if that fails, otherwise the caller owns it.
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

// Device regions up to this size get a mapping for store: a ROM window
// shows another image at each change of its decoding, and a copy through a
// mapping made once costs less than a write to the file each time.
constexpr uint64_t kStoreViewLimit = 1u << 20;

// Mappings given back and kept for reuse: at most this many, of at most
// this many bytes together (a 32-bit host's address space is small); the
// oldest go first.
constexpr size_t kSpares = 8;
constexpr uint64_t kSpareBytes = 128u << 20;

}  // namespace

Result<std::unique_ptr<PhysicalMemory>> PhysicalMemory::create(uint64_t ram_base, uint64_t ram_size)
{
  int fd = TRY(make_memory_file("zelk ram", ram_size));
  return std::unique_ptr<PhysicalMemory>(new PhysicalMemory({"ram", ram_base, ram_size, fd, true}));
}

// ram_kept_ is sized from ram_ and not from the parameter, which has been moved from by then; this
// relies on ram_ being declared first.
PhysicalMemory::PhysicalMemory(PhysicalRegion ram) : ram_(std::move(ram)), ram_kept_(ram_.size / kPageSize)
{
  // Free runs are keyed by offset from the RAM base, not by physical address, so all of RAM is one
  // run at 0.
  ram_free_[0] = ram_.size;
}

PhysicalMemory::~PhysicalMemory()
{
  for (const Spare& spare : spares_)
    munmap(spare.mapping, spare.size);
  close(ram_.fd);
  for (auto& r : devices_) {
    if (r.store_view != nullptr)
      munmap(r.store_view, r.size);
    close(r.fd);
  }
}

Status PhysicalMemory::add_device_region(const std::string& name, uint64_t base, uint64_t size)
{
  std::lock_guard lock(mutex_);
  // Ranges are half-open, so a region may start exactly where another ends: 0x1000 bytes at 0x1000
  // and a region at 0x2000 do not overlap.
  auto overlaps = [&](const PhysicalRegion& r) { return base < r.base + r.size && r.base < base + size; };
  if (size == 0)
    return fail(name + " is empty");
  if (overlaps(ram_))
    return fail(name + " overlaps RAM");
  for (auto& r : devices_)
    if (overlaps(r))
      return fail(name + " overlaps " + r.name);
  int fd = TRY(make_memory_file(name, size));
  void* view = nullptr;
  if (size <= kStoreViewLimit) {
    view = mmap64(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED)
      view = nullptr;  // stored through the file instead
  }
  devices_.push_back({name, base, size, fd, false, view});
  return {};
}

std::optional<uint64_t> PhysicalMemory::allocate(uint64_t size, uint64_t alignment)
{
  std::lock_guard lock(mutex_);
  // Rounds up to whole pages, so 5000 bytes take 8192. The release methods round the same way, so
  // they can be given the size that was asked for.
  size = (size + kPageSize - 1) & ~uint64_t(kPageSize - 1);
  for (auto it = ram_free_.begin(); it != ram_free_.end(); ++it) {
    uint64_t start = it->first, run = it->second;
    uint64_t physical = ram_.base + start;
    // The physical address is aligned, not the offset. With RAM at 0x100000, a run at offset
    // 0x1000 and an alignment of 0x10000, 0x101000 becomes 0x110000 and skip is 0xF000. Division
    // also serves alignments that are no power of two; zero is not allowed.
    uint64_t aligned = (physical + alignment - 1) / alignment * alignment;
    uint64_t skip = aligned - physical;
    if (skip + size > run)
      continue;
    // The run is replaced by what is left before and after the block, if anything. Its start and
    // length were copied out above because the erase ends the iterator.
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
  // The punched pages are no longer in memory, so map must not populate them on the strength of an
  // old flag.
  for (uint64_t page = offset / kPageSize; page < (offset + size) / kPageSize; page++)
    ram_kept_[page] = false;
  add_free(offset, size);
}

// The range still counts as allocated until add_free at the end, so the zeroing needs no lock: no
// other allocation can receive these pages meanwhile.
void PhysicalMemory::release_mapped(uint64_t address, uint64_t size, void* mapping)
{
  size = (size + kPageSize - 1) & ~uint64_t(kPageSize - 1);
  const uint64_t offset = address - ram_.base;
  const uint64_t first = offset / kPageSize, pages = size / kPageSize;
  // Which pages the memory file holds: those are zeroed where they are.
  // The others are holes, or pages the host swapped out, which the punch
  // drops. A page mincore cannot tell of is punched too.
  constexpr uint64_t kChunk = 1024;
  // One byte per page, so each mincore call covers at most 4 MiB and the buffer stays small on the
  // stack.
  unsigned char resident[kChunk];
  std::vector<bool> zeroed(pages);
  auto* bytes = static_cast<char*>(mapping);
  for (uint64_t at = 0; at < pages; at += kChunk) {
    uint64_t count = std::min(kChunk, pages - at);
    if (mincore(bytes + at * kPageSize, count * kPageSize, resident) != 0)
      continue;
    for (uint64_t i = 0; i < count; i++)
      if (resident[i] & 1) {
        // Must come before give_back, which takes away the write access used here.
        std::memset(bytes + (at + i) * kPageSize, 0, kPageSize);
        zeroed[at + i] = true;
      }
  }
  // Called before the lock is taken, since give_back locks mutex_ itself.
  give_back(address, size, mapping, Access::read_write);
  std::lock_guard lock(mutex_);
  // Each round takes a run of pages to punch, then a run of zeroed ones. For zeroed, hole, hole,
  // zeroed, the first round keeps page 0, and the second punches pages 1 and 2 in one call and
  // keeps page 3.
  for (uint64_t i = 0; i < pages;) {
    uint64_t run = i;
    while (run < pages && !zeroed[run])
      run++;
    if (run > i)
      fallocate64(ram_.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off64_t)(offset + i * kPageSize),
                  (off64_t)((run - i) * kPageSize));
    for (; i < run; i++)
      ram_kept_[first + i] = false;
    for (; i < pages && zeroed[i]; i++)
      ram_kept_[first + i] = true;
  }
  add_free(offset, size);
}

void PhysicalMemory::give_back(uint64_t address, uint64_t size, void* mapping, Access access)
{
  size = (size + kPageSize - 1) & ~uint64_t(kPageSize - 1);
  // A mapping over the whole budget, or one whose rights cannot be taken away, is unmapped at
  // once. With Access::none the rights are already gone and the mprotect is saved.
  if (size > kSpareBytes || (access != Access::none && mprotect(mapping, size, PROT_NONE) != 0)) {
    unmap(mapping, size);
    return;
  }
  std::lock_guard lock(mutex_);
  // The new mapping is counted in, so the loop makes room before it is added. With spares of 96
  // and 32 MiB and a new one of 64, the total of 192 exceeds 128; dropping the older 96 leaves 96.
  uint64_t held = size;
  for (const Spare& spare : spares_)
    held += spare.size;
  while (!spares_.empty() && (spares_.size() == kSpares || held > kSpareBytes)) {
    held -= spares_.front().size;
    unmap(spares_.front().mapping, spares_.front().size);
    spares_.erase(spares_.begin());
  }
  spares_.push_back({address, size, mapping});
}

void PhysicalMemory::add_free(uint64_t offset, uint64_t size)
{
  auto [it, inserted] = ram_free_.emplace(offset, size);
  // A run that already starts at this offset is left as it is.
  if (!inserted)
    return;
  // Joins the following run first, then the preceding one, so neighbouring free runs never stay
  // split. With 4096 bytes free at 0 and at 8192, adding 4096 at 4096 leaves one run of 12288 at
  // 0.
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

bool PhysicalMemory::kept(uint64_t offset, uint64_t size) const
{
  std::lock_guard lock(mutex_);
  // The end is rounded up, so a partly covered last page counts too.
  for (uint64_t page = offset / kPageSize; page < (offset + size + kPageSize - 1) / kPageSize; page++)
    if (!ram_kept_[page])
      return false;
  return true;
}

// The range must lie inside one region; one that spans two neighbours gives nullptr. A device
// result points into devices_, so adding a region can invalidate it.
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
  if (region->store_view != nullptr) {
    std::memcpy(static_cast<char*>(region->store_view) + (address - region->base), from, size);
    return true;
  }
  off64_t at = (off64_t)(address - region->base);
  // pwrite may write less than asked, so the loop goes on from where it stopped. On failure the
  // bytes already written stay.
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

void* PhysicalMemory::map(uint64_t address, uint64_t size, Access access)
{
  const PhysicalRegion* region = region_of(address, size);
  if (region == nullptr || size == 0)
    return nullptr;
  const int protection = access == Access::none         ? PROT_NONE
                         : access == Access::read_write ? PROT_READ | PROT_WRITE
                                                        : PROT_READ;
  {
    void* spare = nullptr;
    {
      std::lock_guard lock(mutex_);
      // The size is compared unrounded while spares hold whole pages, so only a size that is a
      // multiple of the page size finds one.
      auto it = std::find_if(spares_.begin(), spares_.end(),
                             [&](const Spare& s) { return s.address == address && s.size == size; });
      if (it != spares_.end()) {
        spare = it->mapping;
        // Taken off the list under the lock, so two callers cannot get the same mapping.
        spares_.erase(it);
      }
    }
    if (spare != nullptr) {
      // A spare already has no access, so PROT_NONE needs no call. If the rights cannot be
      // restored, the spare is dropped and a new mapping is made below.
      if (protection == PROT_NONE || mprotect(spare, size, protection) == 0)
        return spare;
      unmap(spare, size);
    }
  }
  // Pages kept in memory are mapped in at once: one call instead of a fault
  // at each page's first touch.
  int flags = MAP_SHARED;
  // Populating a range with holes would make the host back pages nobody has touched, so one page
  // not kept is enough to leave it out.
  if (region->ram && kept(address - region->base, size))
    flags |= MAP_POPULATE;
  void* mapping = mmap64(nullptr, size, protection, flags, region->fd, (off64_t)(address - region->base));
  return mapping == MAP_FAILED ? nullptr : mapping;
}

void PhysicalMemory::unmap(void* mapping, uint64_t size) { munmap(mapping, size); }

}  // namespace sim
