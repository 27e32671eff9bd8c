/*
 * Tries the places a driver can come from in order of precedence and returns the first that holds
 * a regular file. A path the user gave is final: a miss there ends the search with an error naming
 * its source, while a miss at the built-in path just moves on to the next place.
 */
#include "tools/driver_path.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifndef ZELK_DEFAULT_DRIVER
#error "ZELK_DEFAULT_DRIVER must name the driver the build makes"
#endif

namespace zelk_host {
namespace {

namespace fs = std::filesystem;

bool is_file(const fs::path& path)
{
  // The error_code overload keeps the check from throwing; a path that cannot be examined counts
  // as no file.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<fs::path> beside_executable()
{
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::nullopt;
  return self.parent_path() / "zelk.driver";
}

}  // namespace

sim::Result<std::string> find_driver(const std::optional<std::string>& option)
{
  if (option) {
    if (is_file(*option))
      return *option;
    return sim::fail("driver file " + *option + " (from --driver) not found");
  }
  // An empty ZELK_DRIVER counts as unset.
  if (const char* variable = std::getenv("ZELK_DRIVER"); variable && *variable) {
    if (is_file(variable))
      return std::string(variable);
    return sim::fail(std::string("driver file ") + variable + " (from ZELK_DRIVER) not found");
  }
  if (is_file(ZELK_DEFAULT_DRIVER))
    return std::string(ZELK_DEFAULT_DRIVER);
  std::optional<fs::path> beside = beside_executable();
  if (beside && is_file(*beside))
    return beside->string();
  return sim::fail(std::string("zelk.driver not found: looked for ") + ZELK_DEFAULT_DRIVER +
                   (beside ? " and " + beside->string() : std::string()) +
                   "; name it with --driver or ZELK_DRIVER");
}

}  // namespace zelk_host
