// The kernel's file calls for add-ons. "/boot" is a folder the host or test
// chose; paths outside it, or that climb out of it with "..", are refused.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/os_types.h"

namespace sim {

class ObjectRegistry;

class Files {
 public:
  Files(ObjectRegistry& objects, std::filesystem::path boot_root)
      : objects_(objects), boot_root_(std::move(boot_root))
  {}
  ~Files();

  // The host path of a platform path, or empty when it is not below /boot.
  std::filesystem::path host_path(const std::string& path) const;

  int open(const char* path, int mode, uint32_t permissions, int owner);
  ssize_t write(int fd, const void* buffer, size_t size);
  status_t close(int fd);

 private:
  struct OpenFile {
    int host_fd;
    std::string path;
  };
  ObjectRegistry& objects_;
  std::filesystem::path boot_root_;
  mutable std::mutex mutex_;
  std::map<int, OpenFile> files_;
  int next_fd_ = 3;
};

}  // namespace sim
