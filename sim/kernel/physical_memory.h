// The machine's simulated physical memory: RAM at a base that a test may
// choose, and the memory regions of devices (base address registers). Each
// region is backed by its own sparse memory file, so two mappings of one
// physical range alias each other as on a machine, and a 128 MiB
// framebuffer costs nothing until it is touched.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_types.h"
#include "sim/util/error.h"

namespace sim {

constexpr uint32_t kPageSize = 4096;

struct PhysicalRegion {
  std::string name;
  uint64_t base;
  uint64_t size;
  int fd;  // memory file backing the region
  bool ram;
  // A small device region (a ROM window) is stored into through a mapping
  // of its own, kept for the region's life; others through the file.
  void* store_view = nullptr;
};

class PhysicalMemory {
 public:
  // RAM of ram_size bytes at ram_base; fails when the host cannot back it.
  static Result<std::unique_ptr<PhysicalMemory>> create(uint64_t ram_base, uint64_t ram_size);
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory&) = delete;
  PhysicalMemory& operator=(const PhysicalMemory&) = delete;

  uint64_t ram_base() const { return ram_.base; }

  // Adds device memory; refused when it is empty or overlaps another region.
  Status add_device_region(const std::string& name, uint64_t base, uint64_t size);

  // Allocates physically contiguous, zeroed RAM.
  std::optional<uint64_t> allocate(uint64_t size, uint64_t alignment = kPageSize);
  // Gives RAM back; its pages read as zero when they are handed out again.
  void release(uint64_t address, uint64_t size);
  // The same for RAM that mapping, a writable mapping of exactly the range,
  // still maps: the pages the memory file holds are zeroed through it and
  // stay in memory, so that the next mapping of them is made with its pages
  // in place instead of faulting each in anew; the rest are punched out.
  // The mapping is given back (give_back) before the range is free again.
  void release_mapped(uint64_t address, uint64_t size, void* mapping);

  // The region holding [address, address + size), or nullptr.
  const PhysicalRegion* region_of(uint64_t address, uint64_t size) const;

  // Writes bytes into device memory or RAM, as the device itself does
  // (a ROM showing another image); false when the range is not backed.
  bool store(uint64_t address, const void* bytes, uint64_t size);

  // Maps a page-aligned physical range; nullptr when it is not backed. A
  // range of RAM whose pages release_mapped kept in memory is mapped with
  // them in place; a mapping given back for exactly that range is used again.
  enum class Access { none, read, read_write };
  void* map(uint64_t address, uint64_t size, Access access);
  void* map(uint64_t address, uint64_t size, bool writable)
  {
    return map(address, size, writable ? Access::read_write : Access::read);
  }
  // Gives back a mapping map made of [address, address + size). It loses
  // every access right at once (a stale access faults as one to an address
  // nothing maps does) and is kept for the next map of exactly that range,
  // which then costs one mprotect instead of an mmap, and its munmap is
  // saved. A mapping whose pages were replaced (a refused store's private
  // copy) must be unmapped instead.
  // access is what the mapping allows now.
  void give_back(uint64_t address, uint64_t size, void* mapping, Access access);
  static void unmap(void* mapping, uint64_t size);

 private:
  explicit PhysicalMemory(PhysicalRegion ram);
  // Puts [offset, offset + size) of RAM back on the free list; mutex_ held.
  void add_free(uint64_t offset, uint64_t size);
  // Whether every page of [offset, offset + size) of RAM was kept in memory.
  bool kept(uint64_t offset, uint64_t size) const;

  mutable std::mutex mutex_;
  PhysicalRegion ram_;
  std::vector<PhysicalRegion> devices_;
  std::map<uint64_t, uint64_t> ram_free_;  // offset -> size of each free run
  // Per page of RAM: kept in memory, zeroed, by release_mapped, and not
  // punched out since. Only a hint for map: the pages read the same either way.
  std::vector<bool> ram_kept_;
  // Mappings given back, without access rights, the oldest first; each
  // maps exactly [address, address + size).
  struct Spare {
    uint64_t address;
    uint64_t size;
    void* mapping;
  };
  std::vector<Spare> spares_;
};

}  // namespace sim
