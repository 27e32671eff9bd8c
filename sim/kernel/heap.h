// The kernel heap: every block an add-on allocates is accounted, so a block
// still allocated after unload, or a free of a block the heap never gave
// out, is reported.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>

namespace sim {

class ObjectRegistry;

class Heap {
 public:
  explicit Heap(ObjectRegistry& objects) : objects_(objects) {}
  ~Heap();

  void* allocate(size_t size, bool zeroed, int owner);
  // False when the block is not one the heap gave out (nothing is freed).
  bool release(void* block);
  // Whether [address, address + size) touches a block now allocated.
  bool overlaps(const void* address, size_t size) const;
  size_t live_blocks() const;

 private:
  ObjectRegistry& objects_;
  mutable std::mutex mutex_;
  std::map<void*, size_t> blocks_;
};

}  // namespace sim
