// Kernel modules: a registry of named modules, each present or made absent
// by the machine, with a reference count per module so that a test sees
// what an add-on holds after any entry point.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/modules.h"

namespace sim {

class ObjectRegistry;

class Modules {
 public:
  explicit Modules(ObjectRegistry& objects) : objects_(objects) {}

  void add(const std::string& name, module_info* info);
  void set_present(const std::string& name, bool present);

  // B_NAME_NOT_FOUND for an unknown or absent module; *info is set only on success.
  status_t get(const std::string& name, module_info** info, int32_t holder);
  // B_BAD_VALUE when the holder does not hold the module.
  status_t put(const std::string& name, int32_t holder);

  int references(const std::string& name) const;
  std::vector<std::string> held() const;  // one entry per reference

 private:
  struct Module {
    module_info* info = nullptr;
    bool present = true;
    int references = 0;
  };
  ObjectRegistry& objects_;
  mutable std::mutex mutex_;
  std::map<std::string, Module> modules_;
};

}  // namespace sim
