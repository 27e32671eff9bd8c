/*
 * Keeps the table of a kernel's areas and the host mappings behind them. Creating, mapping
 * physical memory and cloning each build an Area around a new mapping and pass it to add, which
 * has guard set access rights and traps before the area enters the maps. areas_ by id and
 * by_address_ by first address change together under mutex_, and removal empties both before it
 * disposes of the mapping. Lookups hand out copies made under that lock, while plain_range expects
 * its caller to hold it.
 */
#include "sim/kernel/areas.h"

#include <sys/mman.h>

#include "sim/kernel/faults.h"
#include "sim/kernel/objects.h"
#include "sim/kernel/physical_memory.h"
#include "sim/trap/page_faults.h"
#include "sim/util/text.h"

namespace sim {
namespace {

constexpr uint32_t kAddressSpecMask = 0x0000FFFF;

bool valid_address_spec(uint32_t address_spec)
{
  switch (address_spec & kAddressSpecMask) {
    case B_ANY_ADDRESS:
    case B_ANY_KERNEL_ADDRESS:
    case B_ANY_KERNEL_BLOCK_ADDRESS:
    case B_CLONE_ADDRESS:
      return true;
    default:
      return false;  // exact and base addresses are not simulated
  }
}

// An area at a kernel address belongs to the kernel team, whichever
// team's thread made it.
team_id owner_of(uint32_t address_spec, team_id team)
{
  uint32_t placement = address_spec & kAddressSpecMask;  // without the memory type flags
  return placement == B_ANY_KERNEL_ADDRESS || placement == B_ANY_KERNEL_BLOCK_ADDRESS ? kKernelTeam : team;
}

// Cuts a long name so that it and its terminating null fit in B_OS_NAME_LENGTH bytes.
std::string area_name(const char* name)
{
  return name ? std::string(name).substr(0, B_OS_NAME_LENGTH - 1) : "unnamed area";
}

// Readable but not writable: B_READ_AREA without B_WRITE_AREA. An area with
// neither bit is one only the kernel touches, and the kernel writes it.
bool read_only(uint32_t protection)
{
  return (protection & B_READ_AREA) != 0 && (protection & B_WRITE_AREA) == 0;
}

}  // namespace

// Takes no lock, so no other thread may still use the table. Each mapping goes before its RAM is
// released, so that no view is left of pages the allocator may hand out again.
Areas::~Areas()
{
  for (auto& [id, area] : areas_) {
    unmap(area);
    if (area.owns_ram)
      memory_.release(area.info.physical, area.mapped_size);
  }
}

void Areas::unmap(Area& area)
{
  // The trap goes first: it must not outlive the address range it guards, which the host may reuse
  // once it is unmapped.
  if (area.trap >= 0)
    PageFaults::remove(area.trap);
  area.trap = -1;
  PhysicalMemory::unmap(area.mapping, area.mapped_size);
}

// Picks one of three treatments: a register aperture gets no rights and a trap into the device, a
// read-only area gets read rights and a watch, and any other area stays as mapped. On failure
// area.trap is still -1 and the mapping still exists; add cleans up.
status_t Areas::guard(Area& area)
{
  // Rounds down to the page the mapping starts at: with 4 KiB pages, 0xFD001234 gives 0xFD001000.
  uint64_t page = area.info.physical & ~uint64_t(kPageSize - 1);
  // A clone arrives with its source's aperture already filled in, and a created area is RAM, so
  // only physical mappings are looked up.
  if (!area.aperture && apertures_ && area.info.kind == AreaKind::physical)
    area.aperture = apertures_(page, area.mapped_size);
  if (area.aperture) {
    // No access rights: every load and store reaches the device's model.
    if (area.read_write && mprotect(area.mapping, area.mapped_size, PROT_NONE) != 0)
      return B_NO_MEMORY;
    // The last argument is the device offset of the mapping's first byte: a page at 0xFD100000 in
    // an aperture based at 0xFD000000 gives 0x100000.
    auto trap = PageFaults::trap_registers(area.mapping, area.mapped_size, *area.aperture->device,
                                           uint32_t(page - area.aperture->base));
    if (!trap)
      return B_NO_MEMORY;
    area.trap = *trap;
    return B_OK;
  }
  if (!read_only(area.info.protection))
    return B_OK;
  // map_physical has already asked for the final rights and cleared read_write; create and clone
  // map read-write and are narrowed here.
  if (area.read_write && mprotect(area.mapping, area.mapped_size, PROT_READ) != 0)
    return B_NO_MEMORY;
  // The handler outlives this call and the Area object, which add moves into the table, so it
  // captures copies of these locals rather than the area itself.
  Faults* faults = &faults_;
  std::string name = area.info.name;
  char* start = static_cast<char*>(area.info.address);
  char* mapping = static_cast<char*>(area.mapping);
  // The trap counts from the start of the mapping, the report from the area's first byte. For an
  // area that starts 0x234 into its page, a store at mapping offset 0x240 is reported at 0xC.
  auto trap = PageFaults::watch_read_only(area.mapping, area.mapped_size, [=](uint32_t offset) {
    faults->report("store into a read-only area",
                   "area \"" + name + "\" at offset " + hex0x(uint32_t(mapping + offset - start)));
  });
  if (!trap)
    return B_NO_MEMORY;
  area.trap = *trap;
  return B_OK;
}

// Takes over the mapping, and the RAM if the area owns it: when guard fails both are given back
// here, so callers need no cleanup of their own. The error status is then returned in place of an
// id.
area_id Areas::add(Area area)
{
  if (status_t status = guard(area); status != B_OK) {
    unmap(area);
    if (area.owns_ram)
      memory_.release(area.info.physical, area.mapped_size);
    return status;
  }
  // Locked only now that the guard is in place, so no lookup can find an area whose rights are not
  // yet set.
  std::lock_guard lock(mutex_);
  area.info.id = next_id_++;
  objects_.add(ObjectKind::area, area.info.id, area.info.name, area.info.team);
  area_id id = area.info.id;
  by_address_[reinterpret_cast<uintptr_t>(area.info.address)] = id;
  areas_[id] = std::move(area);
  return id;
}

// Sizes must be whole pages here, unlike in map_physical. The area owns the RAM it allocates, and
// the pages are mapped writable first, whatever protection asks; guard narrows that.
area_id Areas::create(const char* name, void** address, uint32_t address_spec, size_t size, uint32_t lock,
                      uint32_t protection, team_id team)
{
  if (address == nullptr || size == 0 || size % kPageSize != 0 || !valid_address_spec(address_spec) ||
      lock > B_LOMEM)
    return B_BAD_VALUE;
  auto physical = memory_.allocate(size);
  if (!physical)
    return B_NO_MEMORY;
  void* mapping = memory_.map(*physical, size, true);
  if (mapping == nullptr) {
    // No Area owns the pages yet, so they must be released by hand.
    memory_.release(*physical, size);
    return B_NO_MEMORY;
  }
  Area area{{-1, area_name(name), mapping, (uint32_t)size, address_spec, lock, protection,
             owner_of(address_spec, team), *physical, AreaKind::created, -1},
            mapping,
            (uint32_t)size,
            true,
            -1,
            std::nullopt};
  *address = mapping;
  return add(std::move(area));
}

// Maps whole pages around the range but records the exact start and size asked for. The area does
// not own the memory, so removing it releases no RAM.
area_id Areas::map_physical(const char* name, uint64_t physical, size_t size, uint32_t address_spec,
                            uint32_t protection, void** address, team_id team)
{
  if (address == nullptr || size == 0 || !valid_address_spec(address_spec))
    return B_BAD_VALUE;
  uint64_t page = physical & ~uint64_t(kPageSize - 1);
  uint64_t offset = physical - page;
  // With 4 KiB pages, 0x20 bytes at 0xFD000FF0 have offset 0xFF0; 0xFF0 + 0x20 + 0xFFF is 0x200F,
  // which rounds down to 0x2000, the two pages the range touches.
  uint64_t mapped = (offset + size + kPageSize - 1) & ~uint64_t(kPageSize - 1);
  // Mapped at once with the rights guard gives it.
  std::optional<RegisterAperture> aperture;
  if (apertures_)
    aperture = apertures_(page, mapped);
  const auto access = aperture                ? PhysicalMemory::Access::none
                      : read_only(protection) ? PhysicalMemory::Access::read
                                              : PhysicalMemory::Access::read_write;
  void* mapping = memory_.map(page, mapped, access);
  if (mapping == nullptr)
    return B_BAD_ADDRESS;
  void* start = static_cast<char*>(mapping) + offset;
  // The last member is false when the mapping already has reduced rights, which tells guard to
  // skip mprotect.
  Area area{{-1, area_name(name), start, (uint32_t)size, address_spec, B_FULL_LOCK, protection,
             owner_of(address_spec, team), physical, AreaKind::physical, -1},
            mapping,
            (uint32_t)mapped,
            false,
            -1,
            aperture,
            access == PhysicalMemory::Access::read_write};
  *address = start;
  return add(std::move(area));
}

// Maps the source's physical pages a second time, so a store through one view shows in the other.
// Size, lock and physical address come from the source, protection from the caller.
area_id Areas::clone(const char* name, void** address, uint32_t address_spec, uint32_t protection,
                     area_id source, team_id team)
{
  if (address == nullptr || !valid_address_spec(address_spec))
    return B_BAD_VALUE;
  // Copied so that the lock need not be held while the new mapping is made and guarded; add takes
  // the same non-recursive mutex.
  std::optional<Area> from;
  {
    std::lock_guard lock(mutex_);
    auto it = areas_.find(source);
    if (it == areas_.end())
      return B_BAD_VALUE;
    from = it->second;
  }
  // A user team may clone a kernel area only when its creator allowed it.
  if (from->info.team == kKernelTeam && team != kKernelTeam &&
      (from->info.protection & B_USER_CLONEABLE_AREA) == 0)
    return B_NOT_ALLOWED;
  uint64_t page = from->info.physical & ~uint64_t(kPageSize - 1);
  void* mapping = memory_.map(page, from->mapped_size, true);
  if (mapping == nullptr)
    return B_NO_MEMORY;
  // Repeats the source's offset within its first page, so both views start at the same physical
  // byte.
  char* start = static_cast<char*>(mapping) + (from->info.physical - page);
  // The aperture must be handed over here because guard looks one up only for physical areas;
  // without it a clone of registers would be treated as plain memory.
  Area area{{-1, area_name(name), start, from->info.size, address_spec, from->info.lock, protection, team,
             from->info.physical, AreaKind::clone, source},
            mapping,
            from->mapped_size,
            false,
            -1,
            from->aperture};
  *address = start;
  return add(std::move(area));
}

// Disposes of the mapping in one of three ways: untrapped RAM is released through its mapping,
// memory the area does not own is given back for reuse, and trapped RAM is unmapped and released.
status_t Areas::remove(area_id id)
{
  Area area;
  {
    // Waits for any with_plain_range callback to finish. Once the entry is erased no lookup can
    // return the area, so the rest runs without the lock.
    std::lock_guard lock(mutex_);
    auto it = areas_.find(id);
    if (it == areas_.end())
      return B_BAD_VALUE;
    area = it->second;
    by_address_.erase(reinterpret_cast<uintptr_t>(area.info.address));
    areas_.erase(it);
    objects_.remove(ObjectKind::area, id);
  }
  // RAM mapped writable is zeroed through the area's own mapping, which
  // keeps its pages in memory for the next area; a read-only mapping is not
  // written, and its pages are punched out.
  if (area.owns_ram && area.trap < 0) {
    memory_.release_mapped(area.info.physical, area.mapped_size, area.mapping);
    return B_OK;
  }
  // A mapping of memory the area does not own is kept for the next of the
  // same range, unless a read-only watch refused a store into it: that put
  // a private page in it.
  if (!area.owns_ram) {
    // Noted before the trap is cleared, since it decides the rights passed to give_back.
    const bool watched = area.trap >= 0 && !area.aperture;
    const bool replaced = area.trap >= 0 && PageFaults::remove(area.trap);
    area.trap = -1;
    if (replaced) {
      PhysicalMemory::unmap(area.mapping, area.mapped_size);
      return B_OK;
    }
    // Names the mapping by the page-aligned range it was made for and by the rights it has now:
    // none for registers, read if watched, otherwise read-write.
    memory_.give_back(area.info.physical & ~uint64_t(kPageSize - 1), area.mapped_size, area.mapping,
                      area.aperture ? PhysicalMemory::Access::none
                      : watched     ? PhysicalMemory::Access::read
                                    : PhysicalMemory::Access::read_write);
    return B_OK;
  }
  // What gets here is RAM the area owns under a trap.
  unmap(area);
  if (area.owns_ram)
    memory_.release(area.info.physical, area.mapped_size);
  return B_OK;
}

// One entry describes the range, because an area's pages are physically contiguous. Only the first
// byte has to lie in an area; a longer range is cut at the area's end. In an area of 0x3000 bytes,
// 0x1000 bytes asked for at offset 0x2800 yield an entry of 0x800.
status_t Areas::memory_map(const void* address, size_t size, physical_entry* table, int32_t count) const
{
  if (table == nullptr || count < 1)
    return B_BAD_VALUE;
  auto area = area_at(address, 1);
  if (!area)
    return B_BAD_ADDRESS;
  uint32_t offset = (uint32_t)(static_cast<const char*>(address) - static_cast<char*>(area->address));
  uint32_t left = area->size - offset;
  table[0].address = (phys_addr_t)(area->physical + offset);
  table[0].size = size < left ? (uint32_t)size : left;
  // A zero entry ends the list when the table has room for one.
  if (count > 1) {
    table[1].address = 0;
    table[1].size = 0;
  }
  return B_OK;
}

std::optional<AreaInfo> Areas::info(area_id id) const
{
  std::lock_guard lock(mutex_);
  auto it = areas_.find(id);
  if (it == areas_.end())
    return std::nullopt;
  return it->second.info;
}

// Names need not be unique: the match with the lowest id wins, as the map is ordered by id.
std::optional<AreaInfo> Areas::find_by_name(const std::string& name) const
{
  std::lock_guard lock(mutex_);
  for (const auto& [id, area] : areas_)
    if (area.info.name == name)
      return area.info;
  return std::nullopt;
}

std::vector<AreaInfo> Areas::all() const
{
  std::lock_guard lock(mutex_);
  std::vector<AreaInfo> out;
  for (const auto& [id, area] : areas_)
    out.push_back(area.info);
  return out;
}

// Returns ids rather than holding the lock, so a caller can go on to remove each area, which locks
// the mutex itself.
std::vector<area_id> Areas::owned_by(team_id team) const
{
  std::lock_guard lock(mutex_);
  std::vector<area_id> out;
  for (const auto& [id, area] : areas_)
    if (area.info.team == team)
      out.push_back(id);
  return out;
}

// pick runs with the lock held and must not call back into Areas, or it would deadlock.
std::optional<AreaInfo> Areas::meeting(uintptr_t start, uintptr_t end,
                                       const std::function<bool(const AreaInfo&)>& pick) const
{
  if (end <= start)
    return std::nullopt;  // an empty range meets nothing
  std::lock_guard lock(mutex_);
  // Areas do not overlap: of those starting at or before start, only the
  // last can reach into the range.
  auto it = by_address_.upper_bound(start);
  // For [0x1800, 0x3800) with areas of 0x1000 bytes at 0x1000 and 0x3000, upper_bound finds 0x3000
  // and the step back reaches 0x1000, which ends at 0x2000 and so meets the range.
  if (it != by_address_.begin())
    --it;
  for (; it != by_address_.end() && it->first < end; ++it) {
    const AreaInfo& info = areas_.at(it->second).info;
    if (it->first + info.size > start && pick(info))
      return info;
  }
  return std::nullopt;
}

size_t Areas::plain_range(const void* address, size_t size, team_id team, Access access) const
{
  auto start = reinterpret_cast<uintptr_t>(address);
  // Keeps start + size below from wrapping round. An empty range gets 0, which the caller reads as
  // a refusal.
  if (size == 0 || size > UINTPTR_MAX - start)
    return 0;
  auto it = by_address_.upper_bound(start);
  if (it == by_address_.begin())
    return 0;
  --it;
  const Area& area = areas_.at(it->second);
  uintptr_t end = it->first + area.info.size;
  if (area.info.team != team || start + size > end || area.aperture)
    return 0;
  uint32_t needed = access == Access::read ? B_READ_AREA : B_WRITE_AREA;
  // Apertures are already ruled out, so a trap here is a read-only watch, under which a direct
  // write would fault.
  if ((area.info.protection & needed) == 0 || (access == Access::write && area.trap >= 0))
    return 0;
  // Counts to the area's end, not just size: 0x100 bytes at 0x10800 in an area of 0x3000 bytes at
  // 0x10000 give 0x2800.
  return end - start;
}

std::optional<AreaInfo> Areas::area_at(const void* address, size_t size) const
{
  std::lock_guard lock(mutex_);
  auto p = reinterpret_cast<uintptr_t>(address);
  for (const auto& [id, area] : areas_) {
    auto start = reinterpret_cast<uintptr_t>(area.info.address);
    // The last test rejects a range that wraps past the top of the address space, whose small end
    // would pass the test before it.
    if (p >= start && p + size <= start + area.info.size && p + size >= p)
      return area.info;
  }
  return std::nullopt;
}

}  // namespace sim
