/*
 * Keeps live objects in one vector, in the order they were added, and finds them by a linear scan
 * for kind and key. Each registry method holds mutex_ for its whole run and calls no other
 * service, so a service may enter while holding its own lock.
 */
#include "sim/kernel/objects.h"

#include <algorithm>

namespace sim {

const char* to_string(ObjectKind kind)
{
  switch (kind) {
    case ObjectKind::area:
      return "area";
    case ObjectKind::semaphore:
      return "semaphore";
    case ObjectKind::heap_block:
      return "heap block";
    case ObjectKind::module:
      return "module";
    case ObjectKind::interrupt_handler:
      return "interrupt handler";
    case ObjectKind::file:
      return "file";
    case ObjectKind::settings:
      return "settings handle";
  }
  // Reached only for a value outside the enumeration.
  return "object";
}

std::string to_string(const KernelObject& object)
{
  return std::string(to_string(object.kind)) + " " + object.name;
}

void ObjectRegistry::add(ObjectKind kind, uint64_t key, std::string name, int32_t owner)
{
  std::lock_guard lock(mutex_);
  // Duplicates are accepted: two references to one module are two entries with the same kind and
  // key.
  objects_.push_back({kind, key, std::move(name), owner});
}

bool ObjectRegistry::remove(ObjectKind kind, uint64_t key)
{
  std::lock_guard lock(mutex_);
  auto it = std::find_if(objects_.begin(), objects_.end(),
                         [&](const KernelObject& o) { return o.kind == kind && o.key == key; });
  if (it == objects_.end())
    return false;
  // Only the earliest match goes, so of three entries for one module two remain.
  objects_.erase(it);
  return true;
}

bool ObjectRegistry::set_owner(ObjectKind kind, uint64_t key, int32_t owner)
{
  std::lock_guard lock(mutex_);
  for (auto& o : objects_) {
    if (o.kind == kind && o.key == key) {
      o.owner = owner;
      return true;
    }
  }
  return false;
}

bool ObjectRegistry::contains(ObjectKind kind, uint64_t key) const
{
  std::lock_guard lock(mutex_);
  return std::any_of(objects_.begin(), objects_.end(),
                     [&](const KernelObject& o) { return o.kind == kind && o.key == key; });
}

std::vector<KernelObject> ObjectRegistry::owned_by(int32_t owner) const
{
  std::lock_guard lock(mutex_);
  // The list is a copy, so a caller can remove objects while walking it.
  std::vector<KernelObject> out;
  for (const auto& o : objects_)
    if (o.owner == owner)
      out.push_back(o);
  return out;
}

}  // namespace sim
