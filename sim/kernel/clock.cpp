/*
 * Measures steady time from one epoch, fixed by the first reading.
 */
#include "sim/kernel/clock.h"

#include <chrono>

namespace sim {

int64_t system_time_ns()
{
  using namespace std::chrono;
  static const steady_clock::time_point epoch = steady_clock::now();
  return duration_cast<nanoseconds>(steady_clock::now() - epoch).count();
}

// Division drops the remainder: 1999 ns reads as 1.
int64_t system_time() { return system_time_ns() / 1000; }

}  // namespace sim
