// The kernel's clock, on the host's monotonic clock since the simulator
// started: system_time() in microseconds, as the platform's call answers it,
// and system_time_ns() in nanoseconds, which the records of the kernel's
// and the user side's calls keep, so that short calls keep their length.
// Traces, user teams and the card models' vertical blanks all read this one
// clock, so their times compare (system_time() is system_time_ns() / 1000).
#pragma once

#include <cstdint>

namespace sim {

int64_t system_time_ns();
int64_t system_time();

}  // namespace sim
