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
  void release(uint64_t address, uint64_t size);

  // The region holding [address, address + size), or nullptr.
  const PhysicalRegion* region_of(uint64_t address, uint64_t size) const;

  // Writes bytes into device memory or RAM, as the device itself does
  // (a ROM showing another image); false when the range is not backed.
  bool store(uint64_t address, const void* bytes, uint64_t size);

  // Maps a page-aligned physical range; nullptr when it is not backed.
  void* map(uint64_t address, uint64_t size, bool writable) const;
  static void unmap(void* mapping, uint64_t size);

 private:
  explicit PhysicalMemory(PhysicalRegion ram);

  mutable std::mutex mutex_;
  PhysicalRegion ram_;
  std::vector<PhysicalRegion> devices_;
  std::map<uint64_t, uint64_t> ram_free_;  // offset -> size of each free run
};

}  // namespace sim
