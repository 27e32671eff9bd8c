// The kernel's one registry of live objects: every area, semaphore, heap
// block, module reference, interrupt handler, open file and settings handle,
// with the team that owns it. Leak reports are read from here.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

enum class ObjectKind { area, semaphore, heap_block, module, interrupt_handler, file, settings };

const char* to_string(ObjectKind kind);

// The kernel team: the add-on's objects belong to it.
constexpr int32_t kKernelTeam = 1;

struct KernelObject {
  ObjectKind kind;
  uint64_t key;  // id, address or handle: unique within its kind
  std::string name;
  int32_t owner;  // team id
};

// "semaphore ZELK pd->kernel benaphore": the kind, then the name.
std::string to_string(const KernelObject& object);

class ObjectRegistry {
 public:
  void add(ObjectKind kind, uint64_t key, std::string name, int32_t owner);
  // Returns false when no such object is registered.
  bool remove(ObjectKind kind, uint64_t key);
  bool set_owner(ObjectKind kind, uint64_t key, int32_t owner);
  bool contains(ObjectKind kind, uint64_t key) const;
  std::vector<KernelObject> owned_by(int32_t owner) const;

 private:
  mutable std::mutex mutex_;
  std::vector<KernelObject> objects_;
};

}  // namespace sim
