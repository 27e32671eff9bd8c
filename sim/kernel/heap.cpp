/*
 * Hands out host memory and records each block by address with the size asked for, in a map of its
 * own and in the object registry. The map decides what release() may free and lets overlaps()
 * search by address.
 */
#include "sim/kernel/heap.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "sim/kernel/objects.h"

namespace sim {

Heap::~Heap()
{
  for (auto& [block, size] : blocks_)
    std::free(block);
}

void* Heap::allocate(size_t size, bool zeroed, int owner)
{
  // A size of 0 still takes one byte, so that null means failure alone.
  void* block = zeroed ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
  if (block == nullptr)
    return nullptr;
  std::lock_guard lock(mutex_);
  blocks_[block] = size;
  objects_.add(ObjectKind::heap_block, reinterpret_cast<uintptr_t>(block), std::to_string(size) + " bytes",
               owner);
  return block;
}

bool Heap::release(void* block)
{
  std::lock_guard lock(mutex_);
  // Null, a pointer into a block's middle or a block already released is not in the map, so it
  // does not reach free().
  auto it = blocks_.find(block);
  if (it == blocks_.end())
    return false;
  blocks_.erase(it);
  objects_.remove(ObjectKind::heap_block, reinterpret_cast<uintptr_t>(block));
  std::free(block);
  return true;
}

bool Heap::overlaps(const void* address, size_t size) const
{
  auto start = reinterpret_cast<uintptr_t>(address);
  uintptr_t end = start + (size ? size : 1);
  std::lock_guard lock(mutex_);
  // Blocks never overlap one another, so only the last block starting
  // before the range's end can reach into it.
  auto it = blocks_.lower_bound(reinterpret_cast<void*>(end));
  if (it == blocks_.begin())
    return false;
  --it;
  auto block = reinterpret_cast<uintptr_t>(it->first);
  // A block at 0x1000 of 0x20 bytes ends at 0x1020, past a range starting at 0x1010, so they
  // touch; empty blocks and ranges count as one byte.
  return block + (it->second ? it->second : 1) > start;
}

size_t Heap::live_blocks() const
{
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

}  // namespace sim
