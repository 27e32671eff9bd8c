// A 32-bit word as the tool's reports and traces print it: "0x" and eight
// upper-case digits, as the platform writes its statuses (0x8000A000).
#pragma once

#include <cstdint>
#include <string>

#include "sim/util/text.h"

namespace zelk_host {

inline std::string hex32(uint32_t value) { return "0x" + sim::hex_upper(value, 8); }

}  // namespace zelk_host
