// load_driver_settings and its friends: settings files are read from the
// folder the host chose (the platform's kernel/drivers settings folder).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "sim/settings/driver_settings.h"

namespace sim {

class ObjectRegistry;

class SettingsService {
 public:
  SettingsService(ObjectRegistry& objects, std::filesystem::path folder)
      : objects_(objects), folder_(std::move(folder))
  {}

  // A handle, or nullptr when there is no such file.
  void* load(const char* name, int owner);
  bool unload(void* handle);
  const DriverSettings* find(void* handle) const;

 private:
  ObjectRegistry& objects_;
  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::map<void*, std::unique_ptr<DriverSettings>> handles_;
};

}  // namespace sim
