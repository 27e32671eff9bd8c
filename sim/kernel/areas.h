// Areas: named ranges of mapped memory owned by a team. Created areas take
// their pages from simulated RAM; physical mappings and clones map the same
// physical pages again, so every view of one range aliases the others.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_types.h"

namespace sim {

class Faults;
class MmioDevice;
class ObjectRegistry;
class PhysicalMemory;

// A range of physical addresses that a device answers with its registers.
struct RegisterAperture {
  MmioDevice* device = nullptr;
  uint64_t base = 0;  // physical address of the device's offset 0
};

enum class AreaKind { created, physical, clone };

struct AreaInfo {
  area_id id = -1;
  std::string name;
  void* address = nullptr;
  uint32_t size = 0;
  uint32_t address_spec = 0;  // address spec as asked, flags included
  uint32_t lock = 0;
  uint32_t protection = 0;
  team_id team = -1;
  uint64_t physical = 0;  // physical address of the first byte
  AreaKind kind = AreaKind::created;
  area_id source = -1;  // the cloned area
};

class Areas {
 public:
  // A store into a read-only area is reported to faults.
  Areas(ObjectRegistry& objects, PhysicalMemory& memory, Faults& faults)
      : objects_(objects), memory_(memory), faults_(faults)
  {}
  ~Areas();

  area_id create(const char* name, void** address, uint32_t address_spec, size_t size, uint32_t lock,
                 uint32_t protection, team_id team);
  // address need not be page-aligned: the mapping starts at its page and the
  // returned address points at the byte asked for.
  area_id map_physical(const char* name, uint64_t physical, size_t size, uint32_t address_spec,
                       uint32_t protection, void** address, team_id team);
  area_id clone(const char* name, void** address, uint32_t address_spec, uint32_t protection, area_id source,
                team_id team);
  status_t remove(area_id id);
  status_t memory_map(const void* address, size_t size, physical_entry* table, int32_t count) const;

  std::optional<AreaInfo> info(area_id id) const;
  std::optional<AreaInfo> find_by_name(const std::string& name) const;
  std::vector<AreaInfo> all() const;
  std::vector<area_id> owned_by(team_id team) const;
  // The first area by address that meets [start, end) and that pick
  // accepts; found through the areas ordered by address, none copied.
  std::optional<AreaInfo> meeting(uintptr_t start, uintptr_t end,
                                  const std::function<bool(const AreaInfo&)>& pick) const;
  // The area mapping [address, address + size), if one does.
  std::optional<AreaInfo> area_at(const void* address, size_t size) const;

  // What a direct access to a team's memory does with it.
  enum class Access { read, write };
  // Runs f(available) with the areas' lock held when [address, address +
  // size) lies whole in one area of team whose mapping the access reaches
  // as plain memory: the area's protection grants it, no register aperture
  // lies behind it, and a write finds no read-only mapping. available is the
  // number of bytes from address to the area's end. An area removed meanwhile
  // keeps its pages until f has returned. False, f not run, otherwise. f
  // touches nothing but that range and memory of its own.
  template <class F>
  bool with_plain_range(const void* address, size_t size, team_id team, Access access, F&& f) const
  {
    std::lock_guard lock(mutex_);
    size_t available = plain_range(address, size, team, access);
    if (available == 0)
      return false;
    f(available);
    return true;
  }

  // Register apertures: a mapping of [physical, physical + size) that one
  // lies in gets no access rights, and the page-fault trap routes every
  // access through it to the device. A clone of such an area is trapped too.
  using ApertureLookup = std::function<std::optional<RegisterAperture>(uint64_t physical, uint64_t size)>;
  void set_register_apertures(ApertureLookup lookup) { apertures_ = std::move(lookup); }

 private:
  struct Area {
    AreaInfo info;
    void* mapping;                             // page-aligned start of the mapping
    uint32_t mapped_size;                      // whole pages
    bool owns_ram;                             // the pages go back to RAM when the area goes
    int trap = -1;                             // the page-fault trap that guards the mapping
    std::optional<RegisterAperture> aperture;  // the device behind a register mapping
    bool read_write = true;                    // mapped with read and write rights, else as guard leaves it
  };
  area_id add(Area area);
  // Gives a new mapping the access rights its protection and kind call for.
  status_t guard(Area& area);
  void unmap(Area& area);
  // The bytes from address to the end of the plain area holding the range
  // (see with_plain_range), or 0; the lock is held.
  size_t plain_range(const void* address, size_t size, team_id team, Access access) const;

  ObjectRegistry& objects_;
  PhysicalMemory& memory_;
  Faults& faults_;
  mutable std::mutex mutex_;
  std::map<area_id, Area> areas_;
  std::map<uintptr_t, area_id> by_address_;  // each area by its first address
  area_id next_id_ = 1000;
  ApertureLookup apertures_;
};

}  // namespace sim
