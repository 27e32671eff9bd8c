// User memory as the kernel reaches it for a driver: user_memcpy and
// user_strlcpy, which answer a status instead of faulting.
//
// Of the two sides of a copy, one is the driver's own kernel memory: the
// kernel heap, an area of the kernel team, the add-on's loaded image, or the
// calling thread's kernel stack (the frames below the point where the device
// manager entered the driver). The other side is the client's and must be
// user memory of the calling thread's team: at or above the first 64 KiB
// (the null page and the low addresses a stray small integer makes stay
// unmapped), not wrapping, outside every kernel area and every area of
// another team, and mapped with the access the copy needs. A copy whose two
// sides are both kernel memory has no user side and is refused too. A client
// range is copied directly only where it stays mapped with the access the
// copy needs for the copy's whole length: in the calling thread's own client
// frames, or in a plain area of the team, held so that delete_area waits for
// the copy. Any other range goes through the host kernel's cross-process
// copy, so an unmapped or read-only page is refused by the host, never
// touched. A refused copy writes nothing on either side.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/os_types.h"
#include "sim/util/error.h"

namespace sim {

class Areas;
class Heap;

class UserMemory {
 public:
  static constexpr uintptr_t kLowestUserAddress = 0x10000;

  UserMemory(const Areas& areas, const Heap& heap) : areas_(areas), heap_(heap) {}

  // Copies size bytes from `from` to `to` for a thread of `team`; one side
  // is kernel memory, the other the team's user memory (both user memory
  // when neither is the kernel's). Nothing is written unless the whole copy
  // can be made.
  Status copy(void* to, const void* from, size_t size, team_id team) const;
  // strlcpy between the two sides: at most size bytes, the NUL included
  // (nothing written when size is 0); answers the length of the text at
  // from, or an error when a side cannot be reached.
  Result<size_t> string_copy(char* to, const char* from, size_t size, team_id team) const;

  // Whether [address, address + size) may be used as `team`'s user memory at
  // all (its mapping aside): not null or low, not wrapping, not the kernel's
  // own, not another team's area.
  Status check_range(const void* address, size_t size, team_id team) const;
  // Whether any byte of the range is the driver's own kernel memory.
  bool is_kernel_memory(const void* address, size_t size) const;

  // The add-on's loaded image is kernel memory while it is loaded.
  void add_kernel_image(uintptr_t start, size_t size);
  void remove_kernel_image(uintptr_t start);

  // Marks the calling thread's stack at the point where the device manager
  // enters the driver: the frames below it, while the guard lives, are the
  // driver's kernel stack; the frames above are the client's.
  class KernelEntry {
   public:
    KernelEntry();
    ~KernelEntry();
    KernelEntry(const KernelEntry&) = delete;
    KernelEntry& operator=(const KernelEntry&) = delete;

   private:
    uintptr_t saved_;
  };

 private:
  // check_range's part for a range already known to be no kernel memory:
  // not null or low, not wrapping, in no area of another team's.
  Status check_placement(const void* address, size_t size, team_id team) const;
  // The client's side of a copy, which its caller checked; the other side
  // is memory of the copy's own. False when a page is not mapped with the
  // access needed; nothing is written then.
  bool read_client(void* to, const void* from, size_t size, team_id team) const;
  bool write_client(void* to, const void* from, size_t size, team_id team) const;
  Result<std::string> read_client_text(const char* from, team_id team) const;
  bool copy_with_own_stack(void* to, const void* from, size_t size, team_id team) const;

  const Areas& areas_;
  const Heap& heap_;
  mutable std::mutex images_mutex_;
  std::map<uintptr_t, size_t> images_;  // start -> size
};

}  // namespace sim
