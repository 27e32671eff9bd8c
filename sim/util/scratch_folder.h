// A private folder under the system's temporary folder, made with mkdtemp
// and removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace sim {

class ScratchFolder {
 public:
  // Throws std::runtime_error when no folder can be made.
  explicit ScratchFolder(const std::string& prefix);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace sim
