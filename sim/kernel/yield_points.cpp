/*
 * Decides at each call boundary whether the calling thread yields, sleeps or goes on. Settings are
 * shared atomics, while random state is per thread, so draws need no lock. Enabling publishes the
 * settings by bumping a generation; a thread that sees a new one reseeds itself before its next
 * draw.
 */
#include "sim/kernel/yield_points.h"

#include <chrono>
#include <thread>

namespace sim {
namespace {

std::atomic<uint64_t> seed{0};
std::atomic<uint32_t> max_sleep_us{1};
std::atomic<uint64_t> generation{0};          // bumped by each enable: threads reseed
std::atomic<uint64_t> next_stream{1u << 20};  // above any stress thread's index
std::atomic<uint64_t> yield_count{0};

// splitmix64: small, fast, and every seed gives a full-period stream.
uint64_t mix(uint64_t& state)
{
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct ThreadGenerator {
  uint64_t generation = 0;  // 0: not seeded yet
  uint64_t state = 0;
};

thread_local ThreadGenerator own;

void seed_generator(uint64_t stream)
{
  own.generation = generation.load(std::memory_order_acquire);
  // The odd multiplier spreads neighbouring stream numbers over all 64 bits, so streams 1 and 2
  // start far apart under one seed.
  own.state = seed.load(std::memory_order_relaxed) ^ (stream * 0xD1B54A32D192ED03ull);
  mix(own.state);
}

}  // namespace

std::atomic<uint32_t> YieldPoints::one_in_{0};

void YieldPoints::enable(const YieldOptions& options)
{
  seed.store(options.seed, std::memory_order_relaxed);
  // Zero becomes 1 because the value is later a divisor.
  max_sleep_us.store(options.max_sleep_us == 0 ? 1 : options.max_sleep_us, std::memory_order_relaxed);
  yield_count.store(0, std::memory_order_relaxed);
  next_stream.store(1u << 20, std::memory_order_relaxed);
  // The release pairs with the acquire loads of generation: a thread that sees the new number also
  // sees the seed stored above.
  generation.fetch_add(1, std::memory_order_release);
  one_in_.store(options.one_in == 0 ? 1 : options.one_in, std::memory_order_release);
}

void YieldPoints::disable() { one_in_.store(0, std::memory_order_release); }

void YieldPoints::seed_this_thread(uint64_t stream) { seed_generator(stream); }

uint64_t YieldPoints::yields() { return yield_count.load(std::memory_order_relaxed); }

void YieldPoints::maybe_yield()
{
  if (own.generation != generation.load(std::memory_order_acquire))
    seed_generator(next_stream.fetch_add(1, std::memory_order_relaxed));
  uint64_t r = mix(own.state);
  uint32_t one_in = one_in_.load(std::memory_order_relaxed);
  if (one_in == 0 || r % one_in != 0)
    return;
  yield_count.fetch_add(1, std::memory_order_relaxed);
  // Separate bits of one draw pick sleep or yield and the length: with a maximum of 20, the
  // remainder 0 to 19 gives 1 to 20 microseconds.
  if (((r >> 32) & 3) == 0)
    std::this_thread::sleep_for(
        std::chrono::microseconds(1 + (r >> 40) % max_sleep_us.load(std::memory_order_relaxed)));
  else
    std::this_thread::yield();
}

}  // namespace sim
