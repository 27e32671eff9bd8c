/*
 * A non-empty path_ marks the object that owns the folder: create() sets it, a move empties the
 * source, and the destructor removes only what is still owned.
 */
#include "sim/util/scratch_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace sim {

Result<ScratchFolder> ScratchFolder::create(const std::string& prefix)
{
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec)
    base = "/tmp";
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's, so it gets a writable, NUL-terminated copy;
  // pattern stays intact for the error text.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr)
    return fail("cannot make a scratch folder " + pattern + ": " + std::strerror(errno));
  return ScratchFolder(std::filesystem::path(buffer.data()));
}

ScratchFolder::~ScratchFolder()
{
  if (path_.empty())  // moved from
    return;
  std::error_code ec;  // a destructor cannot report; a leftover folder in /tmp harms nothing
  std::filesystem::remove_all(path_, ec);
}

}  // namespace sim
