// User memory as the kernel reaches it for a driver: the copies into and out
// of a client's buffers that answer a status instead of faulting. A range is
// user memory when it starts at or above the first 64 KiB (the null page and
// the low addresses a stray small integer makes stay unmapped), lies wholly
// outside the kernel's own memory (the areas of the kernel team and the
// blocks of the kernel heap), and is mapped with the access asked for. The
// copy itself goes through the host kernel's cross-process copy, so an
// unmapped or read-only page is refused by the host, never touched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/util/error.h"

namespace sim {

class Areas;
class Heap;

class UserMemory {
 public:
  static constexpr uintptr_t kLowestUserAddress = 0x10000;

  UserMemory(const Areas& areas, const Heap& heap) : areas_(areas), heap_(heap) {}

  // Copies size bytes from the client's range at from into the kernel's
  // buffer at to. Nothing is written to `to` unless the whole range is read.
  Status copy_in(void* to, const void* from, size_t size) const;
  // Copies size bytes from the kernel's buffer into the client's range at to.
  // The whole range is checked first, so a refused copy writes nothing.
  Status copy_out(void* to, const void* from, size_t size) const;
  // Copies the text at from, with its NUL, into the client's range at to,
  // writing at most size bytes: a longer text is cut and still ends in NUL.
  Status copy_string_out(char* to, const char* from, size_t size) const;

  // Whether [address, address + size) may be used as user memory at all:
  // not null or low, not wrapping, not the kernel's own.
  Status check_range(const void* address, size_t size) const;

 private:
  const Areas& areas_;
  const Heap& heap_;
};

}  // namespace sim
