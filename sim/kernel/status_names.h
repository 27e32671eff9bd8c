// The platform's names of status codes, for traces and the host tool.
#pragma once

#include <string>

#include "platform/os_types.h"

namespace sim {

// "B_OK", "B_ERROR", "B_NO_MEMORY", ...; an unnamed code as its number.
std::string status_name(status_t status);

}  // namespace sim
