#include "sim/kernel/clock.h"

#include <chrono>

namespace sim {

int64_t system_time()
{
  using namespace std::chrono;
  static const steady_clock::time_point epoch = steady_clock::now();
  return duration_cast<microseconds>(steady_clock::now() - epoch).count();
}

}  // namespace sim
