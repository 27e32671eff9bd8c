// A private folder under the system's temporary folder, made with mkdtemp
// and removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>

#include "sim/util/error.h"

namespace sim {

class ScratchFolder {
 public:
  // A new folder named prefix-XXXXXX, or an error saying why none could be made.
  static Result<ScratchFolder> create(const std::string& prefix);
  ~ScratchFolder();
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace sim
