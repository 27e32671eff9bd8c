#include "sim/kernel/settings_service.h"

#include "sim/kernel/objects.h"

namespace sim {

void* SettingsService::load(const char* name, int owner)
{
  if (name == nullptr || *name == '\0' || folder_.empty())
    return nullptr;
  std::filesystem::path path(name);
  // A bare name is looked up in the settings folder; a name with a folder in
  // it must stay inside that folder.
  if (path.is_absolute() || path.has_parent_path())
    return nullptr;
  Result<DriverSettings> parsed = DriverSettings::parse_file((folder_ / path).string());
  if (!parsed)
    return nullptr;
  auto settings = std::make_unique<DriverSettings>(std::move(*parsed));
  std::lock_guard lock(mutex_);
  void* handle = settings.get();
  handles_[handle] = std::move(settings);
  objects_.add(ObjectKind::settings, reinterpret_cast<uintptr_t>(handle), name, owner);
  return handle;
}

bool SettingsService::unload(void* handle)
{
  std::lock_guard lock(mutex_);
  if (handles_.erase(handle) == 0)
    return false;
  objects_.remove(ObjectKind::settings, reinterpret_cast<uintptr_t>(handle));
  return true;
}

const DriverSettings* SettingsService::find(void* handle) const
{
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second.get();
}

}  // namespace sim
