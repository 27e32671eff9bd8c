// Where the host tool finds zelk.driver: the --driver option, else the
// ZELK_DRIVER environment variable, else the driver of the build the tool
// came from, else zelk.driver beside the tool itself.
#pragma once

#include <optional>
#include <string>

#include "sim/util/error.h"

namespace zelk_host {

// The driver file, or an error saying where the tool looked. A file named
// by the option or the variable must exist: the tool does not run another
// driver than the one it was told to.
sim::Result<std::string> find_driver(const std::optional<std::string>& option);

}  // namespace zelk_host
