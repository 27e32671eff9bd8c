// The kernel's clock: system_time(), microseconds since the simulator
// started, on the host's monotonic clock. Traces, user teams and the card
// models' vertical blanks all read this one clock, so their times compare.
#pragma once

#include <cstdint>

namespace sim {

int64_t system_time();

}  // namespace sim
