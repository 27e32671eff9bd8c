/*
 * Hands out module pointers by name and counts the references held on each. A successful get adds
 * one reference and one registry object under the holder, and put takes one of each away, so both
 * change together under mutex_. The pointer and the presence flag are set independently, in either
 * order, and changing one leaves the other and the count alone.
 */
#include "sim/kernel/kernel_modules.h"

#include <functional>

#include "sim/kernel/objects.h"

namespace sim {
namespace {
uint64_t module_key(const std::string& name) { return std::hash<std::string>{}(name); }
}  // namespace

void Modules::add(const std::string& name, module_info* info)
{
  std::lock_guard lock(mutex_);
  modules_[name].info = info;
}

void Modules::set_present(const std::string& name, bool present)
{
  std::lock_guard lock(mutex_);
  modules_[name].present = present;
}

status_t Modules::get(const std::string& name, module_info** info, int32_t holder)
{
  std::lock_guard lock(mutex_);
  auto it = modules_.find(name);
  // An entry that set_present alone made has no info yet and counts as unknown. An absent name is
  // reported before a null info argument is.
  if (it == modules_.end() || !it->second.present || it->second.info == nullptr)
    return B_NAME_NOT_FOUND;
  if (info == nullptr)
    return B_BAD_VALUE;
  it->second.references++;
  objects_.add(ObjectKind::module, module_key(name), name, holder);
  *info = it->second.info;
  return B_OK;
}

status_t Modules::put(const std::string& name, int32_t holder)
{
  std::lock_guard lock(mutex_);
  auto it = modules_.find(name);
  if (it == modules_.end() || it->second.references == 0)
    return B_BAD_VALUE;
  // The count spans all holders, so the registry is asked whether this one has a reference.
  // Presence plays no part: a module made absent while held can still be put.
  bool held = false;
  for (const auto& o : objects_.owned_by(holder))
    held |= o.kind == ObjectKind::module && o.name == name;
  if (!held)
    return B_BAD_VALUE;
  it->second.references--;
  objects_.remove(ObjectKind::module, module_key(name));
  return B_OK;
}

int Modules::references(const std::string& name) const
{
  std::lock_guard lock(mutex_);
  auto it = modules_.find(name);
  return it == modules_.end() ? 0 : it->second.references;
}

std::vector<std::string> Modules::held() const
{
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [name, module] : modules_)
    for (int i = 0; i < module.references; i++)
      out.push_back(name);
  return out;
}

}  // namespace sim
