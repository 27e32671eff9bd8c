#include "sim/util/scratch_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace sim {

ScratchFolder::ScratchFolder(const std::string& prefix)
{
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec)
    base = "/tmp";
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr)
    throw std::runtime_error("cannot make a scratch folder " + pattern + ": " + std::strerror(errno));
  path_ = buffer.data();
}

ScratchFolder::~ScratchFolder()
{
  std::error_code ec;  // a destructor cannot report; a leftover folder in /tmp harms nothing
  std::filesystem::remove_all(path_, ec);
}

}  // namespace sim
