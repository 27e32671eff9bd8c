// A head's vertical-blank accuracy as a waiter saw it: the intervals between
// its successive wakes against the head's frame period, and the head's
// blanks that woke no wait. zelk-host run reports it per head; the stress
// test reports it for its measured card under load and without.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/pci/nv_registers.h"

namespace zelk_host {

struct Latencies {
  int64_t p50 = 0;
  int64_t p99 = 0;
  int64_t max = 0;
};

// The p50 and p99 (nearest rank) and the largest of values; none when empty.
std::optional<Latencies> ranks(std::vector<int64_t> values);

// One head's accuracy, its interrupt alone on: the intervals between
// successive wakes against the head's frame period.
struct HeadAccuracy {
  int head = 1;           // 1 or 2
  int64_t period_us = 0;  // 1e6 / the head's refresh rate, rounded to the microsecond
  uint32_t wakes = 0;
  uint32_t intervals = 0;                 // wakes - 1, the deviations ranked (0 below two wakes)
  std::optional<Latencies> deviation_us;  // |interval - period|, none below two wakes (max unused)
  // Blanks that woke no wait: the head's blanks after the settling wake up
  // to the last noted wake, less the noted wakes.
  uint64_t missed = 0;
  uint64_t blanks = 0;  // the head's blanks after the settling wake up to the last noted wake
};

// One head's accuracy from its noted wakes and the card's blanks: the
// deviation of each interval between successive wakes from period_us, and
// the head's blanks between the settling wake (settled) and the last wake
// that woke no wait.
HeadAccuracy head_accuracy(int head, double period_us, int64_t settled, const std::vector<int64_t>& wakes,
                           const std::vector<sim::VerticalBlank>& blanks);

// "20 wakes, interval deviation p50 3 us, p99 41 us, 0 blanks missed".
std::string accuracy_text(const HeadAccuracy& accuracy);

}  // namespace zelk_host
