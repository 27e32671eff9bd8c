// Seeded random yields at the call boundaries, for stress runs. Each kernel
// call the add-on makes (sim/kernel/call.h) and each call a user team makes
// (sim/user/user_team.cpp) passes a yield point; while the points are on,
// one in `one_in` of them gives up the processor, and one in four of those
// sleeps up to `max_sleep_us` instead, so that the interleavings a host
// scheduler seldom produces (a close between two steps of an open, an
// interrupt in the middle of a request) come up.
//
// Off by default: a call then pays one relaxed atomic load.
//
// Every host thread draws from a generator of its own, seeded by the run's
// seed and the thread's stream: the number a thread gives itself with
// seed_this_thread() (a stress thread its index), or else the order in which
// it first reached a yield point. A thread that makes the same calls under
// the same seed and stream therefore yields at the same calls: a failing seed
// replays the same decisions, though the host still schedules the threads.
#pragma once

#include <atomic>
#include <cstdint>

namespace sim {

struct YieldOptions {
  uint64_t seed = 0;
  uint32_t one_in = 4;         // the share of calls that yield
  uint32_t max_sleep_us = 20;  // the longest sleep of one that sleeps
};

class YieldPoints {
 public:
  // Turns the points on for every thread, with fresh generators.
  static void enable(const YieldOptions& options);
  static void disable();
  static bool enabled() { return one_in_.load(std::memory_order_relaxed) != 0; }

  // The calling thread's stream, from now on (and until the next enable).
  static void seed_this_thread(uint64_t stream);

  // A yield point: a call boundary.
  static void at_call()
  {
    if (one_in_.load(std::memory_order_relaxed) != 0)
      maybe_yield();
  }

  // How many points yielded or slept since the last enable.
  static uint64_t yields();

 private:
  static void maybe_yield();

  static std::atomic<uint32_t> one_in_;
};

}  // namespace sim
